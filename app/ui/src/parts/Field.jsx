// A labelled field: the label bound to its input, an optional hint, and the field's own error
// beside it. `fieldProps` gives the input the attributes that tie it to them.
import { ErrorMessage } from './ErrorMessage.jsx';

const hintId = (id) => `${id}-hint`;
const errorId = (id) => `${id}-error`;

/** The input's id and the ids of its hint and error, for aria-describedby and aria-invalid. */
export function fieldProps(id, { hint, error } = {}) {
  const described = [hint ? hintId(id) : null, error ? errorId(id) : null].filter(Boolean).join(' ');
  return { id, 'aria-describedby': described || undefined, 'aria-invalid': error ? 'true' : undefined };
}

export function Field({ id, label, hint, error, class: className = 'form-group', hintClass = 'field-hint', children }) {
  return (
    <div class={className}>
      <label for={id}>{label}</label>
      {children}
      {hint && (
        <p id={hintId(id)} class={hintClass}>
          {hint}
        </p>
      )}
      <ErrorMessage id={errorId(id)} class="field-error">
        {error}
      </ErrorMessage>
    </div>
  );
}
