// An error line that screen readers announce as it appears (role="alert"); `id` lets the field it
// is about point at it.
import { CircleAlert } from '../icons.js';

export function ErrorMessage({ id, class: className = 'error-message', icon = false, children }) {
  if (children === null || children === undefined || children === '' || children === false) return null;
  return (
    <div id={id} class={className} role="alert">
      {icon && <CircleAlert size={14} aria-hidden="true" />}
      {icon ? ' ' : null}
      {children}
    </div>
  );
}
