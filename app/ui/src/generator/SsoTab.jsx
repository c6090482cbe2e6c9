// The SSO tab: the password of the user's account at a sign-on provider, with its own counter.
import { LogIn } from '../icons.js';
import { kSsoProviders, ssoCounterInput } from '../lib/generator.js';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { Field } from '../parts/Field.jsx';
import { SecretField } from '../parts/SecretField.jsx';

export function SsoTab({ state, actions }) {
  const { domain, username, counter, password, revealed, copied, busy, error } = state.sso;
  const typed = (field, value) => actions.dispatch({ type: 'sso-typed', field, value });
  return (
    <form
      noValidate
      class="sso-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (username.trim() && !busy) actions.ssoGenerate();
      }}
    >
      <ErrorMessage icon>{error}</ErrorMessage>
      <Field id="sso-provider" label="Provider">
        <select
          id="sso-provider"
          class="form-input"
          value={domain}
          onChange={(e) => actions.dispatch({ type: 'sso-provider', domain: e.currentTarget.value })}
        >
          {kSsoProviders.map((p) => (
            <option key={p.domain} value={p.domain}>
              {p.name}
            </option>
          ))}
        </select>
      </Field>
      <Field id="sso-username" label="Username">
        <input
          id="sso-username"
          class="form-input"
          type="text"
          placeholder="you@gmail.com"
          value={username}
          onInput={(e) => typed('username', e.currentTarget.value)}
        />
      </Field>
      <Field id="sso-counter" label="Counter">
        <input
          id="sso-counter"
          class="form-input sso-counter"
          type="number"
          min={1}
          value={counter}
          onInput={(e) => typed('counter', ssoCounterInput(e.currentTarget.value))}
        />
      </Field>
      <div class="sso-actions">
        <button type="submit" class="btn-primary" disabled={!username.trim() || busy}>
          <LogIn size={13} aria-hidden="true" /> {busy ? 'Generating…' : 'Generate SSO Password'}
        </button>
        {password && (
          <button
            type="button"
            class="btn-secondary"
            disabled={busy}
            data-tooltip={`Rotate to next counter (current: ${counter}, next: ${counter + 1})`}
            onClick={actions.ssoRotate}
          >
            Rotate
          </button>
        )}
      </div>
      {password && (
        <SecretField
          class="sso-password"
          value={password}
          revealed={revealed}
          onReveal={() => actions.dispatch({ type: 'sso-revealed' })}
          copied={copied}
          onCopy={actions.copySso}
        />
      )}
    </form>
  );
}
