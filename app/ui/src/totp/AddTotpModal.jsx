// The add dialog of a TOTP account: manual entry or an otpauth URI, then a current code that confirms
// the secret. An account that this dialog stored and that was never verified does not outlive it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { logFailure } from '../lib/log.js';
import { Dialog } from '../parts/Dialog.jsx';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { IconButton } from '../parts/IconButton.jsx';
import {
  accountKey,
  addTotpArguments,
  fieldsFromUri,
  manualEntryError,
  normaliseSecret,
  testCodeError,
  uriError,
} from '../lib/totp.js';

const Mode = Object.freeze({ manual: 'manual', uri: 'uri' });
const kSuccessCloseMs = 1500;
const kExists = 'This account already exists. Please use a different site or username.';
const kEmptyForm = {
  site: '',
  username: '',
  secret: '',
  issuer: '',
  account: '',
  algorithm: 'SHA1',
  digits: 6,
  period: 30,
};

function ManualForm({ form, adding, onField, onAdd }) {
  const field = (name, transform = (v) => v) => ({
    value: form[name],
    disabled: adding,
    onInput: (e) => onField(name, transform(e.currentTarget.value)),
  });
  return (
    <form
      noValidate
      class="form-section"
      onSubmit={(e) => {
        e.preventDefault();
        if (!adding) onAdd();
      }}
    >
      <div class="form-group">
        <label for="totp-site">Site/Domain *</label>
        <input id="totp-site" class="form-input" placeholder="example.com" data-autofocus {...field('site')} />
      </div>
      <div class="form-group">
        <label for="totp-username">Username/Email *</label>
        <input id="totp-username" class="form-input" placeholder="user@example.com" {...field('username')} />
      </div>
      <div class="form-group">
        <label for="totp-secret">Secret Key (Base32) *</label>
        <input
          id="totp-secret"
          type="password"
          autocomplete="off"
          class="form-input secret-input"
          placeholder="QF7LRM2XKD4WNA6Z"
          {...field('secret', normaliseSecret)}
        />
        <div class="input-hint">The Base32-encoded secret key from your service (e.g., QRST2345UVWX6723)</div>
      </div>
      <div class="form-row">
        <div class="form-group">
          <label for="totp-issuer">Issuer (optional)</label>
          <input id="totp-issuer" class="form-input" placeholder="Google, GitHub, etc." {...field('issuer')} />
        </div>
        <div class="form-group">
          <label for="totp-account">Account Name (optional)</label>
          <input id="totp-account" class="form-input" placeholder="user@example.com" {...field('account')} />
        </div>
      </div>
      <div class="advanced-section">
        <details>
          <summary>Advanced Options</summary>
          <div class="form-row">
            <div class="form-group">
              <label for="totp-algorithm">Algorithm</label>
              <select id="totp-algorithm" class="form-input" {...field('algorithm')}>
                <option value="SHA1">SHA1</option>
                <option value="SHA256">SHA256</option>
                <option value="SHA512">SHA512</option>
              </select>
            </div>
            <div class="form-group">
              <label for="totp-digits">Digits</label>
              <select id="totp-digits" class="form-input" {...field('digits', Number)}>
                <option value="6">6 digits</option>
                <option value="7">7 digits</option>
                <option value="8">8 digits</option>
              </select>
            </div>
            <div class="form-group">
              <label for="totp-period">Period (seconds)</label>
              <input id="totp-period" type="number" min="15" max="120" class="form-input" {...field('period')} />
            </div>
          </div>
        </details>
      </div>
      <button type="submit" class="btn-primary totp-add-submit" disabled={adding}>
        {adding ? 'Adding...' : 'Add Account'}
      </button>
    </form>
  );
}

function UriForm({ uri, parsing, onUri, onParse }) {
  return (
    <form
      noValidate
      class="form-section"
      onSubmit={(e) => {
        e.preventDefault();
        if (!parsing) onParse();
      }}
    >
      <div class="form-group">
        <label for="totp-uri">otpauth:// URI</label>
        <textarea
          id="totp-uri"
          class="form-input uri-textarea"
          rows={4}
          placeholder="otpauth://totp/Example:user@example.com?secret=QF7LRM2XKD4WNA6Z&issuer=Example"
          value={uri}
          disabled={parsing}
          onInput={(e) => onUri(e.currentTarget.value)}
        />
        <div class="input-hint">Paste the otpauth:// URI from your QR code or service</div>
      </div>
      <button type="submit" class="btn-primary" disabled={parsing}>
        {parsing ? 'Parsing...' : 'Parse URI'}
      </button>
    </form>
  );
}

function Messages({ error, success }) {
  return (
    <>
      <ErrorMessage>{error}</ErrorMessage>
      {success && (
        <div class="success-message" role="status">
          {success}
        </div>
      )}
    </>
  );
}

function VerifyStep({ name, digits, code, verifying, error, success, onCode, onBack, onVerify }) {
  const input = useRef(null);
  useEffect(() => input.current?.focus(), []);
  return (
    <form
      noValidate
      class="verify-section"
      onSubmit={(e) => {
        e.preventDefault();
        if (!verifying && code.length >= digits) onVerify();
      }}
    >
      <div class="verify-icon">✓</div>
      <h3>Verify Setup</h3>
      <p>
        Enter the current {digits}-digit code for <strong>{name}</strong>:
      </p>
      <Messages error={error} success={success} />
      <label class="visually-hidden" for="totp-test-code">
        Current code
      </label>
      <input
        ref={input}
        id="totp-test-code"
        class="form-input code-input"
        inputMode="numeric"
        autocomplete="one-time-code"
        placeholder={'0'.repeat(digits)}
        maxLength={digits}
        value={code}
        disabled={verifying}
        onInput={(e) => {
          const digitsOnly = e.currentTarget.value.replace(/\D/g, '').slice(0, digits);
          e.currentTarget.value = digitsOnly;
          onCode(digitsOnly);
        }}
      />
      <div class="verify-actions">
        <button type="button" class="btn-secondary" disabled={verifying} onClick={onBack}>
          ← Back
        </button>
        <button type="submit" class="btn-primary" disabled={verifying || code.length < digits}>
          {verifying ? 'Verifying...' : 'Verify & Save'}
        </button>
      </div>
    </form>
  );
}

export function AddTotpModal({ onClose, onSuccess }) {
  const [mode, setMode] = useState(Mode.manual);
  const [form, setForm] = useState(kEmptyForm);
  const [uri, setUri] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [success, setSuccess] = useState(null);
  // The account stored by this dialog and waiting for its code: { site, username, issuer, digits }.
  const [stored, setStored] = useState(null);
  const [verifying, setVerifying] = useState(false);
  const [testCode, setTestCode] = useState('');
  // Accounts this dialog stored, by card key, until one is verified; whatever is left goes on close.
  const unverified = useRef(new Map());
  const closeTimer = useRef(null);

  useEffect(() => {
    invoke('update_user_activity').catch(logFailure('update_user_activity'));
    const pending = unverified.current;
    return () => {
      clearTimeout(closeTimer.current);
      for (const { site, username } of pending.values()) {
        invoke('remove_totp_config', { site, username }).catch(logFailure('remove_totp_config'));
      }
    };
  }, []);

  const onField = (name, value) => setForm((f) => ({ ...f, [name]: value }));

  const add = async () => {
    const message = manualEntryError(form);
    if (message) {
      setError(message);
      return;
    }
    const args = addTotpArguments(form);
    const key = accountKey(args);
    setBusy(true);
    setError(null);
    try {
      if (unverified.current.has(key)) {
        // Stored by this dialog and never verified (the user came back to correct it): replaced.
        await invoke('remove_totp_config', { site: args.site, username: args.username });
        unverified.current.delete(key);
      } else if ((await invoke('has_totp_config', { site: args.site, username: args.username })) === true) {
        setError(kExists);
        return;
      }
      await invoke('add_totp_config', args);
      unverified.current.set(key, { site: args.site, username: args.username });
      setStored({ site: args.site, username: args.username, issuer: form.issuer.trim(), digits: args.digits });
      setSuccess('Account added! Please verify with a test code.');
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const parse = async () => {
    const message = uriError(uri);
    if (message) {
      setError(message);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const result = await invoke('parse_otpauth_uri', { uri: uri.trim() });
      setForm((f) => ({ ...f, ...fieldsFromUri(result?.config ?? {}) }));
      setSuccess('URI parsed successfully! Please enter site/username and verify.');
      setMode(Mode.manual);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const verify = async () => {
    const message = testCodeError(testCode);
    if (message) {
      setError(message);
      return;
    }
    setVerifying(true);
    setError(null);
    try {
      const result = await invoke('validate_totp_setup', {
        site: stored.site,
        username: stored.username,
        testCode: testCode.trim(),
      });
      if (result?.valid === true) {
        unverified.current.delete(accountKey(stored));
        setSuccess('✓ TOTP account verified and saved!');
        closeTimer.current = setTimeout(() => {
          onSuccess();
          onClose();
        }, kSuccessCloseMs);
      } else {
        setError('Invalid test code. Please check your authenticator app and try again.');
      }
    } catch (e) {
      setError(e);
    } finally {
      setVerifying(false);
    }
  };

  const back = () => {
    setStored(null);
    setTestCode('');
    setError(null);
    setSuccess(null);
  };

  return (
    <Dialog labelId="add-totp-title" onClose={onClose} overlayClass="modal-overlay" boxClass="modal-content add-totp-modal">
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
          <>
            <div class="mode-selector" role="group" aria-label="How to add the account">
              <button type="button" class={`mode-btn${mode === Mode.manual ? ' active' : ''}`} aria-pressed={mode === Mode.manual} onClick={() => setMode(Mode.manual)}>
                Manual Entry
              </button>
              <button type="button" class={`mode-btn${mode === Mode.uri ? ' active' : ''}`} aria-pressed={mode === Mode.uri} onClick={() => setMode(Mode.uri)}>
                Paste URI
              </button>
              <button type="button" class="mode-btn" disabled aria-description="QR code scanning coming soon">
                QR Code
              </button>
            </div>
            <Messages error={error} success={success} />
            {mode === Mode.manual ? (
              <ManualForm form={form} adding={busy} onField={onField} onAdd={add} />
            ) : (
              <UriForm uri={uri} parsing={busy} onUri={setUri} onParse={parse} />
            )}
          </>
        )}
    </Dialog>
  );
}
