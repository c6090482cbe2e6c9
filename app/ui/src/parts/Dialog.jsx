// A modal dialog: a backdrop and a box that is role="dialog", aria-modal and labelled by its title.
// Escape closes it, the focus goes in when it opens, stays inside while it is open and returns to
// its opener when it closes. Views give their own class names to the backdrop and the box.
import { useRef } from 'preact/hooks';
import { useFocusTrap } from './useFocusTrap.js';

/**
 * `labelId` is the id of the element that holds the title (the caller renders it); `onClose` closes
 * the dialog (Escape, and a click on the backdrop unless `closeOnBackdrop` is false); `canClose`
 * false keeps it open while something runs.
 */
export function Dialog({
  labelId,
  onClose,
  overlayClass,
  boxClass,
  closeOnBackdrop = true,
  canClose = true,
  children,
}) {
  const box = useRef(null);
  const close = canClose ? onClose : null;
  useFocusTrap(box, close);
  const onBackdrop = (event) => {
    if (closeOnBackdrop && close && event.target === event.currentTarget) close();
  };
  return (
    <div class={overlayClass} onClick={onBackdrop}>
      <div ref={box} class={boxClass} role="dialog" aria-modal="true" aria-labelledby={labelId} tabIndex={-1}>
        {children}
      </div>
    </div>
  );
}
