// Stands in for a screen, view or dialog that a later version of the page brings, so that the
// shell's choice of what to show is visible (and testable) before it lands.
import { X } from './icons.js';

/** A labelled stand-in: `name` is the component it stands for, `title` what the user reads. */
export function Placeholder({ name, title }) {
  return (
    <div class="placeholder" data-placeholder={name}>
      <h2>{title}</h2>
      <p class="hint">Not available in this version yet.</p>
    </div>
  );
}

/** A full-window stand-in for a screen. */
export function PlaceholderScreen({ name, title }) {
  return (
    <div class="placeholder-screen">
      <Placeholder name={name} title={title} />
    </div>
  );
}

/** An overlay dialog's stand-in, with the close button that the real dialog has too. */
export function PlaceholderDialog({ name, title, onClose }) {
  return (
    <div class="modal-overlay">
      <div class="modal-content">
        <div class="modal-header">
          <h2>{title}</h2>
          <button type="button" class="btn-icon" title="Close" onClick={onClose}>
            <X size={14} />
          </button>
        </div>
        <Placeholder name={name} title={title} />
      </div>
    </div>
  );
}
