// The add dialog's forms: the manual entry, the otpauth URI, and the verify step's code. Each is a
// form, so Enter submits it.
import { useEffect, useRef } from 'preact/hooks';
import { normaliseSecret } from '../lib/totp.js';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';

export const Mode = Object.freeze({ manual: 'manual', uri: 'uri' });

export function ManualForm({ form, adding, onField, onAdd }) {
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

export function UriForm({ uri, parsing, onUri, onParse }) {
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

export function Messages({ error, success }) {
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

export function VerifyStep({ name, digits, code, verifying, error, success, onCode, onBack, onVerify }) {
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

/** The input step: the mode buttons, the messages and the form of the chosen mode. */
export function InputStep({ mode, onMode, form, uri, busy, error, success, onField, onUri, onAdd, onParse }) {
  return (
    <>
      <div class="mode-selector" role="group" aria-label="How to add the account">
        <button
          type="button"
          class={`mode-btn${mode === Mode.manual ? ' active' : ''}`}
          aria-pressed={mode === Mode.manual}
          onClick={() => onMode(Mode.manual)}
        >
          Manual Entry
        </button>
        <button
          type="button"
          class={`mode-btn${mode === Mode.uri ? ' active' : ''}`}
          aria-pressed={mode === Mode.uri}
          onClick={() => onMode(Mode.uri)}
        >
          Paste URI
        </button>
        <button type="button" class="mode-btn" disabled aria-description="QR code scanning coming soon">
          QR Code
        </button>
      </div>
      <Messages error={error} success={success} />
      {mode === Mode.manual ? (
        <ManualForm form={form} adding={busy} onField={onField} onAdd={onAdd} />
      ) : (
        <UriForm uri={uri} parsing={busy} onUri={onUri} onParse={onParse} />
      )}
    </>
  );
}
