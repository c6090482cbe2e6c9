// The session-code gate inside the generator: the code the application made, typed back to go on.
import { useEffect, useRef } from 'preact/hooks';
import { Check, X } from '../icons.js';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { IconButton } from '../parts/IconButton.jsx';

export function TotpPrompt({ state, actions }) {
  const { prompt, codeInput, verifying, error } = state;
  const field = useRef(null);
  useEffect(() => field.current?.focus(), []);
  return (
    <form
      noValidate
      class="totp-validation"
      onSubmit={(e) => {
        e.preventDefault();
        if (codeInput.length === 6 && !verifying) actions.verify();
      }}
    >
      <div class="totp-display">
        <h3>{prompt.site}</h3>
        <div class="totp-username">{prompt.username}</div>
        <div class="totp-code">{prompt.code}</div>
        <label class="visually-hidden" for="totp-input">
          Enter the 6-digit TOTP code shown above
        </label>
        <input
          ref={field}
          id="totp-input"
          class="form-input totp-input"
          placeholder="000000"
          maxLength={6}
          inputMode="numeric"
          autocomplete="off"
          data-tooltip="Enter the 6-digit TOTP code shown above"
          disabled={verifying}
          value={codeInput}
          onInput={(e) => {
            const digits = e.currentTarget.value.replace(/[^0-9]/g, '').slice(0, 6);
            e.currentTarget.value = digits;
            actions.dispatch({ type: 'code-typed', digits });
          }}
        />
        <ErrorMessage icon>{error}</ErrorMessage>
        <div class="totp-actions">
          <IconButton
            type="submit"
            class="btn-primary"
            label="Verify TOTP code and generate password"
            disabled={codeInput.length !== 6 || verifying}
          >
            {verifying ? '...' : <Check size={14} aria-hidden="true" />}
          </IconButton>
          <IconButton
            label="Cancel password generation"
            class="btn-secondary"
            disabled={verifying}
            onClick={() => actions.dispatch({ type: 'prompt-closed', cancelled: true })}
          >
            <X size={14} aria-hidden="true" />
          </IconButton>
        </div>
      </div>
    </form>
  );
}
