// The add dialog of a TOTP account: manual entry or an otpauth URI, then a current code that confirms
// the secret. An account that this dialog stored and that was never verified does not outlive it.
import { InputStep, VerifyStep } from './AddTotpForms.jsx';
import { useAddTotp } from './useAddTotp.js';
import { Dialog } from '../parts/Dialog.jsx';
import { IconButton } from '../parts/IconButton.jsx';

export function AddTotpModal({ onClose, onSuccess }) {
  const {
    mode,
    setMode,
    form,
    uri,
    setUri,
    busy,
    error,
    success,
    stored,
    verifying,
    testCode,
    setTestCode,
    onField,
    add,
    parse,
    verify,
    back,
  } = useAddTotp({ onClose, onSuccess });
  return (
    <Dialog
      labelId="add-totp-title"
      onClose={onClose}
      overlayClass="modal-overlay"
      boxClass="modal-content add-totp-modal"
    >
      <div class="modal-header">
        <h2 id="add-totp-title">Add TOTP Account</h2>
        <IconButton label="Close" class="btn-close" onClick={onClose}>
          <span aria-hidden="true">×</span>
        </IconButton>
      </div>
      {stored ? (
        <VerifyStep
          name={stored.issuer || stored.site}
          digits={stored.digits}
          code={testCode}
          verifying={verifying}
          error={error}
          success={success}
          onCode={setTestCode}
          onBack={back}
          onVerify={verify}
        />
      ) : (
        <InputStep
          mode={mode}
          onMode={setMode}
          form={form}
          uri={uri}
          busy={busy}
          error={error}
          success={success}
          onField={onField}
          onUri={setUri}
          onAdd={add}
          onParse={parse}
        />
      )}
    </Dialog>
  );
}
