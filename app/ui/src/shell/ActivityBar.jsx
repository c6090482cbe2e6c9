// The activity bar: the four views, then the lock and settings buttons. Each button is named by its
// tooltip text, so a screen reader says what an icon alone shows.
import { Clock, Key, KeyRound, Lock, Settings, Shield } from '../icons.js';
import { View } from '../lib/screens.js';
import { IconButton } from '../parts/IconButton.jsx';

// The four activities of the bar, top to bottom, with their tooltips and panel titles.
export const kActivities = [
  { view: View.totp, icon: Clock, tooltip: 'TOTP Codes', title: 'TOTP Codes' },
  { view: View.authenticator, icon: Shield, tooltip: '2FA / MFA', title: '2FA Accounts' },
  { view: View.passwords, icon: Key, tooltip: 'Passwords', title: 'Password Generator' },
  { view: View.passkeys, icon: KeyRound, tooltip: 'Passkeys', title: 'Passkeys' },
];

function BarButton({ tooltip, active = false, extraClass = '', children, ...rest }) {
  return (
    <IconButton label={tooltip} class={`activitybar-btn${extraClass}${active ? ' active' : ''}`} {...rest}>
      {children}
    </IconButton>
  );
}

export function ActivityBar({ view, settingsOpen, lockWarning, onSelect, onLock, onToggleSettings }) {
  return (
    <nav class="activitybar" aria-label="Views">
      {kActivities.map(({ view: name, icon: Icon, tooltip }) => (
        <BarButton
          key={name}
          tooltip={tooltip}
          active={view === name}
          aria-current={view === name ? 'page' : undefined}
          onClick={() => onSelect(name)}
        >
          <Icon size={20} aria-hidden="true" />
        </BarButton>
      ))}
      <div class="activitybar-spacer" />
      <BarButton
        tooltip={lockWarning ? 'Locking soon — click to lock now' : 'Lock'}
        extraClass=" lock-btn"
        style={lockWarning ? { color: 'var(--error-text)' } : undefined}
        onClick={onLock}
      >
        <Lock size={20} aria-hidden="true" />
      </BarButton>
      <BarButton tooltip="Settings" active={settingsOpen} aria-expanded={settingsOpen} onClick={onToggleSettings}>
        <Settings size={20} aria-hidden="true" />
      </BarButton>
    </nav>
  );
}
