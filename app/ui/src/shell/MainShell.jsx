// The main shell: the activity bar with the views and the lock and settings buttons, the current
// view, the sliding settings panel, the status bar and the one open overlay dialog.
import { useCallback, useRef, useState } from 'preact/hooks';
import { X } from '../icons.js';
import { invoke } from '../lib/bridge.js';
import { photoDate } from '../lib/photo.js';
import { Dialog, View } from '../lib/screens.js';
import { CanvasImage } from '../parts/CanvasImage.jsx';
import { IconButton } from '../parts/IconButton.jsx';
import { useFocusTrap } from '../parts/useFocusTrap.js';
import { PasskeyApproval } from '../passkey/PasskeyApproval.jsx';
import { PasskeyManager } from '../passkey/PasskeyManager.jsx';
import { PasswordGenerator } from '../generator/PasswordGenerator.jsx';
import { PushApprovals } from '../push/PushApprovals.jsx';
import { SettingsPanel } from '../settings/SettingsPanel.jsx';
import { AddTotpModal } from '../totp/AddTotpModal.jsx';
import { TotpManager } from '../totp/TotpManager.jsx';
import { ActivityBar, kActivities } from './ActivityBar.jsx';
import { StatusBar } from './StatusBar.jsx';
import { useConnection } from './useConnection.js';

const kPhotoTitle = 'Your verification photo - confirms this is the real app';
const kPhotoSize = 80;

function VerificationPhoto({ photo }) {
  return (
    <div class="verification-photo-indicator" role="img" aria-label={kPhotoTitle} data-tooltip={kPhotoTitle}>
      <div class="verification-photo-wrapper">
        <CanvasImage src={photo} width={kPhotoSize} height={kPhotoSize} className="verification-photo-small" />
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
      return <PasswordGenerator startSite={state.generatorSite} onLocked={actions.locked} />;
    case View.authenticator:
      return <TotpManager key={state.totpListGeneration} onAddAccount={() => actions.openDialog(Dialog.addTotp)} />;
    case View.passkeys:
      return <PasskeyManager inline onClose={() => actions.selectActivity(View.totp)} />;
    default:
      return <TotpCodes shown={state.shownTotp} />;
  }
}

// The slide-in panel: while open it holds the keyboard like a dialog (Escape closes it); while
// closed it is inert, so neither Tab nor a screen reader reaches it behind the view.
function SettingsSlideIn({ open, actions }) {
  const panel = useRef(null);
  const close = () => actions.set({ settingsOpen: false });
  useFocusTrap(panel, close, open);
  return (
    <aside
      ref={panel}
      class={`settings-panel${open ? ' open' : ''}`}
      aria-label="Settings"
      inert={!open}
      aria-hidden={open ? undefined : 'true'}
      tabIndex={-1}
    >
      <header class="settings-panel-header">
        <span>Settings</span>
        <IconButton label="Close settings" onClick={close}>
          <X size={14} aria-hidden="true" />
        </IconButton>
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
  );
}

function OpenDialog({ dialog, connection, onPushOpened, actions }) {
  const close = () => actions.closeDialog(dialog);
  switch (dialog) {
    case Dialog.addTotp:
      return (
        <AddTotpModal
          onClose={close}
          onSuccess={() => actions.set((s) => ({ totpListGeneration: s.totpListGeneration + 1 }))}
        />
      );
    case Dialog.pushApprovals:
      return <PushApprovals onClose={close} connection={connection.push} onOpened={onPushOpened} />;
    case Dialog.passkeyApproval:
      return <PasskeyApproval onClose={close} />;
    case Dialog.passkeyManager:
      return <PasskeyManager onClose={close} />;
    default:
      return null;
  }
}

/**
 * `state` is the root state; `actions` changes it: set(patch), selectActivity(view), openDialog,
 * closeDialog, locked(), toggleTheme(), setLockWarning(boolean), loadPhoto().
 */
export function MainShell({ state, view, actions }) {
  const { connection, refresh } = useConnection();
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
    actions.locked();
  }, [actions]);

  const showPhoto = state.photo && !state.settingsOpen && view !== View.passkeys;
  const activity = kActivities.find((a) => a.view === view);
  const PanelIcon = activity.icon;
  // Behind an open dialog the shell takes no focus and is not read.
  const covered = state.dialog !== null;

  return (
    <div class="app-shell">
      <div class="workspace" inert={covered}>
        <ActivityBar
          view={view}
          settingsOpen={state.settingsOpen}
          lockWarning={state.lockWarning}
          onSelect={actions.selectActivity}
          onLock={lock}
          onToggleSettings={() => actions.set({ settingsOpen: !state.settingsOpen })}
        />
        <main class="main-content">
          <section class="content-panel" inert={state.settingsOpen} aria-labelledby="panel-title">
            <header class="panel-header">
              <span class="panel-header-icon" aria-hidden="true">
                <PanelIcon size={14} />
              </span>
              <h1 class="panel-header-title" id="panel-title">
                {activity.title}
              </h1>
            </header>
            <div class="panel-body">
              {showPhoto && <VerificationPhoto photo={state.photo} />}
              <CurrentView view={view} state={state} actions={actions} />
            </div>
          </section>
          <SettingsSlideIn open={state.settingsOpen} actions={actions} />
        </main>
      </div>
      <StatusBar
        connected={connection.enclave}
        lockError={lockError}
        theme={state.theme}
        activityReports={state.activityReports}
        onWarning={actions.setLockWarning}
        onToggleTheme={actions.toggleTheme}
      />
      <OpenDialog dialog={state.dialog} connection={connection} onPushOpened={refresh} actions={actions} />
    </div>
  );
}
