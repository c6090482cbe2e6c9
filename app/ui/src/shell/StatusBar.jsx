// The status bar: the enclave's connection, the auto-lock countdown and the theme button.
import { Theme } from '../lib/preferences.js';
import { AutoLockCountdown } from './AutoLockCountdown.jsx';

export function StatusBar({ connected, lockError, theme, activityReports, onWarning, onToggleTheme }) {
  const label = lockError ?? (connected ? 'Connected' : 'Enclave unreachable');
  const failing = !connected || lockError;
  return (
    <footer class="statusbar">
      <span class={`statusbar-dot${failing ? ' failing' : ''}`} aria-hidden="true" />
      <span class="statusbar-text" role="status">
        {label}
      </span>
      <span class="statusbar-spacer" />
      <AutoLockCountdown onWarning={onWarning} activityReports={activityReports} />
      <span class="statusbar-spacer" />
      <button type="button" class="statusbar-btn" onClick={onToggleTheme}>
        {theme === Theme.dark ? 'Light' : 'Dark'}
      </button>
    </footer>
  );
}
