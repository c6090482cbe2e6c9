// The password generator: a site's derived password for a username, with its customisation,
// version, note and the session-code gate; and the passwords of the single-sign-on providers.
import { Lock, LogIn } from '../icons.js';
import { Tab } from '../lib/generatorState.js';
import { GeneratorForm } from './GeneratorForm.jsx';
import { SsoTab } from './SsoTab.jsx';
import { TotpPrompt } from './TotpPrompt.jsx';
import { useGenerator } from './useGenerator.js';
import './generator.css';
import './password-result.css';

function Tabs({ tab, onTab }) {
  const button = (name, Icon, label) => (
    <button
      type="button"
      class={tab === name ? 'btn-primary' : 'btn-secondary'}
      aria-pressed={tab === name}
      onClick={() => onTab(name)}
    >
      <Icon size={12} aria-hidden="true" /> {label}
    </button>
  );
  return (
    <div class="generator-tabs" role="group" aria-label="Generator tabs">
      {button(Tab.generator, Lock, 'Generator')}
      {button(Tab.sso, LogIn, 'SSO Passwords')}
    </div>
  );
}

/** `onLocked` is the shell's way to the lock screen when the session turns out to be locked. */
export function PasswordGenerator({ startSite = '', onLocked }) {
  const { state, actions } = useGenerator(startSite, onLocked);
  let body;
  if (state.tab === Tab.sso) body = <SsoTab state={state} actions={actions} />;
  else if (state.prompt) body = <TotpPrompt state={state} actions={actions} />;
  else body = <GeneratorForm state={state} actions={actions} />;
  return (
    <div class="password-generator">
      <div class="generator-form">
        <Tabs tab={state.tab} onTab={(tab) => actions.dispatch({ type: 'tab', tab })} />
        {body}
      </div>
    </div>
  );
}
