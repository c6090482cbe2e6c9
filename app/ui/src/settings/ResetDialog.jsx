// The reset to the initial state, confirmed in a dialog; a failure stays in the dialog.
import { useState } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { reloadPage } from '../lib/page.js';
import { Dialog } from '../parts/Dialog.jsx';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';

export function ResetDialog({ onClose }) {
  const [resetting, setResetting] = useState(false);
  const [error, setError] = useState(null);
  const reset = async () => {
    setResetting(true);
    setError(null);
    try {
      await invoke('reset_to_initialization');
      // The vault is erased: the page starts again from nothing, as after a first start.
      reloadPage();
      return;
    } catch (failure) {
      // The application is unchanged: the page stays where it is, the failure in the dialog.
      setError(`Failed to reset application. Error: ${failure}`);
    }
    setResetting(false);
  };
  return (
    <Dialog
      labelId="reset-title"
      onClose={onClose}
      canClose={!resetting}
      overlayClass="settings-dialog-layer reset-layer"
      boxClass="settings-dialog reset-dialog"
    >
      <h2 id="reset-title" style={{ color: 'var(--error-text)' }}>
        ⚠️ Reset to Initialization
      </h2>
      <p class="reset-warning">
        <strong style={{ color: 'var(--error-text)' }}>CRITICAL:</strong> If you enter <strong>different</strong> ISBN
        or page numbers, ALL your passwords will change permanently. Use "Forgot Password" on every site.
      </p>
      <p>
        Clears all metadata, usernames, PIN, passkeys, push registration, and signing key. Returns to passphrase setup.{' '}
        <strong>Cannot be undone.</strong>
      </p>
      <ErrorMessage>{error}</ErrorMessage>
      <div class="reset-actions">
        <button type="button" class="reset-confirm" disabled={resetting} onClick={reset}>
          {resetting ? 'Resetting...' : 'Yes, Reset Everything'}
        </button>
        <button type="button" class="settings-button" data-autofocus disabled={resetting} onClick={onClose}>
          Cancel
        </button>
      </div>
    </Dialog>
  );
}
