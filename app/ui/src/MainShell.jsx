// The main shell: the activity bar with the views and the lock and settings buttons, the current
// view, the sliding settings panel, the status bar and the overlay dialogs.
import { Fragment } from 'preact';
import { useCallback, useEffect, useState } from 'preact/hooks';
import { AddTotpModal } from './AddTotpModal.jsx';
import { AutoLockCountdown } from './AutoLockCountdown.jsx';
import { CanvasImage } from './CanvasImage.jsx';
import { PasskeyApproval } from './PasskeyApproval.jsx';
import { PasskeyManager } from './PasskeyManager.jsx';
import { PasswordGenerator } from './PasswordGenerator.jsx';
import { PushApprovals } from './PushApprovals.jsx';
import { SettingsPanel } from './SettingsPanel.jsx';
import { TotpManager } from './TotpManager.jsx';
import { Clock, Key, KeyRound, Lock, Settings, Shield, X } from './icons.js';
import { invoke } from './lib/bridge.js';
import { photoDate } from './lib/photo.js';
import { Theme } from './lib/preferences.js';
import { View } from './lib/screens.js';

// The four activities of the bar, top to bottom, with their tooltips and panel titles.
const kActivities = [
  { view: View.totp, icon: Clock, tooltip: 'TOTP Codes', title: 'TOTP Codes' },
  { view: View.authenticator, icon: Shield, tooltip: '2FA / MFA', title: '2FA Accounts' },
  { view: View.passwords, icon: Key, tooltip: 'Passwords', title: 'Password Generator' },
  { view: View.passkeys, icon: KeyRound, tooltip: 'Passkeys', title: 'Passkeys' },
];

// How often the status bar checks that the enclave still answers.
const kConnectionCheckIntervalMs = 30_000;
const kPhotoTitle = 'Your verification photo - confirms this is the real app';
const kPhotoSize = 80;

/** Asks the enclave at start and every 30 s; true while it answers, false once it does not. */
function useEnclaveConnection() {
  const [connected, setConnected] = useState(true);
  useEffect(() => {
    let active = true;
    const check = async () => {
      let answered = true;
      try {
        await invoke('is_enclave_configured');
      } catch {
        answered = false;
      }
      if (active) setConnected(answered);
    };
    check();
    const timer = setInterval(check, kConnectionCheckIntervalMs);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, []);
  return connected;
}

function ActivityBar({ view, settingsOpen, lockWarning, onSelect, onLock, onToggleSettings }) {
  return (
    <nav class="activitybar">
      {kActivities.map(({ view: name, icon: Icon, tooltip }) => (
        <button
          type="button"
          key={name}
          class={`activitybar-btn${view === name ? ' active' : ''}`}
          data-tooltip={tooltip}
          onClick={() => onSelect(name)}
        >
          <Icon size={20} />
        </button>
      ))}
      <div class="activitybar-spacer" />
      <button
        type="button"
        class="activitybar-btn lock-btn"
        data-tooltip={lockWarning ? 'Locking soon — click to lock now' : 'Lock'}
        style={lockWarning ? { color: 'var(--error-text)' } : undefined}
        onClick={onLock}
      >
        <Lock size={20} />
      </button>
      <button
        type="button"
        class={`activitybar-btn${settingsOpen ? ' active' : ''}`}
        data-tooltip="Settings"
        onClick={onToggleSettings}
      >
        <Settings size={20} />
      </button>
    </nav>
  );
}

function VerificationPhoto({ photo }) {
  return (
    <div class="verification-photo-indicator" title={kPhotoTitle}>
      <div class="verification-photo-wrapper">
        <CanvasImage
          src={photo}
          width={kPhotoSize}
          height={kPhotoSize}
          className="verification-photo-small"
        />
        <span class="verification-photo-date">{photoDate(new Date())}</span>
      </div>
    </div>
  );
}

function TotpCodes({ shown }) {
  if (!shown) {
    return (
      <div class="info-section">
        <p class="hint" style={{ textAlign: 'center' }}>
          TOTP codes will appear here when needed
        </p>
      </div>
    );
  }
  return (
    <div class="totp-display">
      <h2>{shown.site}</h2>
      <div class="totp-code">{shown.totp_code}</div>
      <div class="totp-username">{shown.username}</div>
    </div>
  );
}

function CurrentView({ view, state, actions }) {
  switch (view) {
    case View.passwords:
      return <PasswordGenerator startSite={state.generatorSite} />;
    case View.authenticator:
      return <TotpManager key={state.totpListGeneration} onAddAccount={() => actions.set({ addTotpDialog: true })} />;
    case View.passkeys:
      return <PasskeyManager inline onClose={() => actions.selectActivity(View.totp)} />;
    default:
      return <TotpCodes shown={state.shownTotp} />;
  }
}

function StatusBar({ connected, lockError, theme, onWarning, onToggleTheme }) {
  const label = lockError ?? (connected ? 'Connected' : 'Enclave unreachable');
  const dotColour = connected && !lockError ? 'var(--success-text)' : 'var(--error-text)';
  return (
    <footer class="statusbar">
      <span class="statusbar-dot" style={{ background: dotColour }} />
      <span class="statusbar-text" title={label}>
        {label}
      </span>
      <span class="statusbar-spacer" />
      <AutoLockCountdown onWarning={onWarning} />
      <span class="statusbar-spacer" />
      <button type="button" class="statusbar-btn" onClick={onToggleTheme}>
        {theme === Theme.dark ? 'Light' : 'Dark'}
      </button>
    </footer>
  );
}

// The overlay dialogs, each present while its flag is on. `render(close, actions)` gives the dialog.
const kDialogs = [
  {
    flag: 'addTotpDialog',
    render: (close, actions) => (
      <AddTotpModal
        onClose={close}
        onSuccess={() => actions.set((s) => ({ totpListGeneration: s.totpListGeneration + 1 }))}
      />
    ),
  },
  { flag: 'pushApprovalsDialog', render: (close) => <PushApprovals onClose={close} /> },
  { flag: 'passkeyApprovalDialog', render: (close) => <PasskeyApproval onClose={close} /> },
  { flag: 'passkeyManagerDialog', render: (close) => <PasskeyManager onClose={close} /> },
];

/**
 * `state` is the root state; `actions` changes it: set(patch), selectActivity(view), lock(),
 * toggleTheme(), setLockWarning(boolean).
 */
export function MainShell({ state, view, actions }) {
  const connected = useEnclaveConnection();
  const [lockError, setLockError] = useState(null);

  const lock = useCallback(async () => {
    setLockError(null);
    try {
      await invoke('lock_session');
    } catch (error) {
      // The session is still unlocked: showing the lock screen now would tell the user otherwise.
      setLockError(`Lock failed: ${error}`);
      return;
    }
    actions.set({ unlocked: false });
  }, [actions]);

  const showPhoto = state.photo && !state.settingsOpen && view !== View.passkeys;
  const activity = kActivities.find((a) => a.view === view);
  const PanelIcon = activity.icon;

  return (
    <div class="app-shell">
      <div class="workspace">
        <ActivityBar
          view={view}
          settingsOpen={state.settingsOpen}
          lockWarning={state.lockWarning}
          onSelect={actions.selectActivity}
          onLock={lock}
          onToggleSettings={() => actions.set({ settingsOpen: !state.settingsOpen })}
        />
        <main class="main-content">
          <section class="content-panel">
            <header class="panel-header">
              <span class="panel-header-icon">
                <PanelIcon size={14} />
              </span>
              <span class="panel-header-title">{activity.title}</span>
            </header>
            <div class="panel-body">
              {showPhoto && <VerificationPhoto photo={state.photo} />}
              <CurrentView view={view} state={state} actions={actions} />
            </div>
          </section>
          <aside class={`settings-panel${state.settingsOpen ? ' open' : ''}`}>
            <header class="settings-panel-header">
              <span>Settings</span>
              <button type="button" class="btn-icon" title="Close" onClick={() => actions.set({ settingsOpen: false })}>
                <X size={14} />
              </button>
            </header>
            <div class="settings-panel-body">
              <SettingsPanel
                onShowSetupWizard={() => actions.set({ settingsOpen: false, installWizard: true })}
                onPhotoChanged={() => {
                  actions.set({ photo: null });
                  actions.loadPhoto();
                }}
              />
            </div>
          </aside>
        </main>
      </div>
      <StatusBar
        connected={connected}
        lockError={lockError}
        theme={state.theme}
        onWarning={actions.setLockWarning}
        onToggleTheme={actions.toggleTheme}
      />
      {kDialogs.map(({ flag, render }) =>
        state[flag] ? <Fragment key={flag}>{render(() => actions.set({ [flag]: false }), actions)}</Fragment> : null,
      )}
    </div>
  );
}
