// The page's own confirmation: the question, Cancel, and a button that names the action. It takes
// the place of the web view's confirmation box, which ignores the theme and names no action.
import { Dialog } from './Dialog.jsx';

export function ConfirmDialog({ question, action, onConfirm, onCancel, busy = false }) {
  return (
    <Dialog
      labelId="confirm-question"
      onClose={onCancel}
      canClose={!busy}
      overlayClass="modal-overlay"
      boxClass="modal-content confirm-dialog"
    >
      <p id="confirm-question" class="confirm-question">
        {question}
      </p>
      <div class="confirm-actions">
        <button type="button" class="btn-secondary" data-autofocus disabled={busy} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" class="btn-danger" disabled={busy} onClick={onConfirm}>
          {action}
        </button>
      </div>
    </Dialog>
  );
}
