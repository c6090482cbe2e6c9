// The page's root: holds the state that decides what the window shows, runs the start-up sequence
// once the application's enclave start has finished, reacts to the application's events, reports
// the user's activity and keeps the theme and background mode.
import '../parts/parts.css';
import '../parts/states.css';
import './shell.css';
import './starting.css';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { IdentityCheckScreen } from '../lock/IdentityCheckScreen.jsx';
import { InstallWizard } from '../install/InstallWizard.jsx';
import { MainShell } from './MainShell.jsx';
import { PassphraseSetup } from '../setup/PassphraseSetup.jsx';
import { PinEntryScreen } from '../lock/PinEntryScreen.jsx';
import { QuarantineScreen } from './QuarantineScreen.jsx';
import { SetupWizard } from '../setup/SetupWizard.jsx';
import { StartingScreen } from './StartingScreen.jsx';
import { createActivityReporter } from '../lib/activity.js';
import { logFailure } from '../lib/log.js';
import { reloadPage } from '../lib/page.js';
import { TooltipLayer } from '../parts/TooltipLayer.jsx';
import { invoke, listen, ready } from '../lib/bridge.js';
import { photoDataUrl } from '../lib/photo.js';
import {
  isOpaqueBackground,
  otherTheme,
  readBackgroundOpacity,
  readTheme,
  storeTheme,
  themeAttribute,
} from '../lib/preferences.js';
import {
  Dialog,
  kClearedPanels,
  navigateToView,
  Screen,
  chooseScreen,
  currentView,
  selectActivity,
  View,
} from '../lib/screens.js';
import { isQuarantined, once, retryStartup, runStartupSequence } from '../lib/startup.js';

// The shell's focus event of the window "main".
export const kWindowFocusEvent = 'window-focus';
// A code that "totp-display" shows stays this long, counted from its own arrival.
const kShownTotpMs = 35_000;
const kOpaqueBackgroundClass = 'opaque-bg';
// The user's activity that keeps the session from locking itself.
const kActivityEvents = ['mousemove', 'keydown', 'click'];

function initialState(storage) {
  return {
    unlocked: false,
    pinSetUp: false,
    vaultConfigured: false,
    lockWarning: false,
    starting: true,
    startupError: null,
    retrying: false,
    quarantined: false,
    installWizard: false,
    identityCheck: false,
    shownTotp: null,
    // The TOTP view, the settings panel and every dialog closed.
    ...kClearedPanels,
    // Counts the activity reports the application took: the auto-lock countdown reads again at each.
    activityReports: 0,
    generatorSite: '',
    totpListGeneration: 0,
    photo: null,
    theme: readTheme(storage),
  };
}

function keepWindowOpen() {
  invoke('keep_window_open').catch(logFailure('keep_window_open'));
}

function setOpaqueBackground(opaque) {
  document.body.classList.toggle(kOpaqueBackgroundClass, opaque);
}

async function loadBackgroundMode() {
  let opaque = true;
  try {
    opaque = isOpaqueBackground(await invoke('get_session_settings'));
  } catch {
    // Without the settings the background stays opaque.
  }
  setOpaqueBackground(opaque);
  document.documentElement.style.setProperty('--bg-opacity', readBackgroundOpacity(globalThis.localStorage));
}

export function App() {
  const [state, setState] = useState(() => initialState(globalThis.localStorage));
  const totpTimer = useRef(null);

  const actions = useMemo(() => {
    // A patch, or a function of the state that gives one (null: nothing changes).
    const set = (patch) =>
      setState((s) => {
        const changes = typeof patch === 'function' ? patch(s) : patch;
        return changes ? { ...s, ...changes } : s;
      });
    const applyStartup = ({ patch, error, reloaded }) => {
      if (reloaded) return;
      set((s) => ({ ...patch, starting: error ? s.starting : false, startupError: error, retrying: false }));
    };
    // Only a full reset that erased the vault starts the page again.
    const reload = reloadPage;
    const checkQuarantine = async () => {
      if (await isQuarantined(invoke)) set({ quarantined: true, starting: false });
    };
    const startSequence = once(async () => {
      await checkQuarantine();
      applyStartup(await runStartupSequence(invoke, reload));
    });
    const loadPhoto = async () => {
      try {
        const photo = photoDataUrl(await invoke('load_verification_photo'));
        if (photo) set({ photo });
      } catch {
        // No photo, or none readable yet: the one shown (if any) stays.
      }
    };
    return {
      set,
      startSequence,
      checkQuarantine,
      loadPhoto,
      retry: async () => {
        set({ retrying: true });
        applyStartup(await retryStartup(invoke, reload));
      },
      selectActivity: (view) => set(selectActivity(view)),
      openDialog: (dialog) => set({ dialog }),
      closeDialog: (dialog) => set((s) => (s.dialog === dialog ? { dialog: null } : null)),
      locked: () => set({ unlocked: false }),
      toggleTheme: () => set((s) => ({ theme: otherTheme(s.theme) })),
      setLockWarning: (warning) => set((s) => (s.lockWarning === warning ? null : { lockWarning: warning })),
      showTotp: (payload) => {
        clearTimeout(totpTimer.current);
        set({ shownTotp: payload });
        totpTimer.current = setTimeout(() => set({ shownTotp: null }), kShownTotpMs);
      },
    };
  }, []);

  // The application's events, subscribed once for the page's life.
  useEffect(() => {
    const { set } = actions;
    const handlers = {
      'enclave-ready': () => {
        // The sequence runs once per page load; the quarantine check runs on every start.
        if (!actions.startSequence()) actions.checkQuarantine();
        actions.loadPhoto();
      },
      'security-quarantine': () => set({ starting: false, quarantined: true }),
      'background-mode-changed': (opaque) => setOpaqueBackground(opaque === true),
      'totp-display': (payload) => actions.showTotp(payload),
      'show-password-generator': (payload) => set({ generatorSite: payload?.site ?? '', view: View.passwords }),
      'navigate-to-view': (payload) => {
        const navigation = navigateToView(payload);
        if (!navigation) return;
        set(navigation.patch);
        if (navigation.keepOpen) keepWindowOpen();
      },
      'session-locked': () => set({ unlocked: false }),
      [kWindowFocusEvent]: () => {
        invoke('is_session_unlocked')
          .then((unlocked) => set({ unlocked: unlocked === true }))
          // The state stays as it was; the next focus asks again.
          .catch(logFailure('is_session_unlocked'));
      },
      'push-request': () => {
        set({ dialog: Dialog.pushApprovals });
        keepWindowOpen();
      },
      'show-push-approvals': () => set({ dialog: Dialog.pushApprovals }),
      'passkey-request': () => {
        set({ dialog: Dialog.passkeyApproval });
        keepWindowOpen();
      },
      'show-passkey-approvals': () => set({ dialog: Dialog.passkeyApproval }),
      'show-passkey-manager': () => set({ dialog: Dialog.passkeyManager }),
      'show-setup-wizard': () => set({ installWizard: true }),
      'clear-panels': () => set(kClearedPanels),
    };
    let stops = [];
    try {
      stops = Object.entries(handlers).map(([name, handler]) => listen(name, handler));
      ready();
    } catch (error) {
      console.error('The page cannot reach the application:', error);
      return undefined;
    }

    invoke('is_enclave_startup_done')
      .then((done) => done === true && actions.startSequence())
      // The "enclave-ready" event still starts the sequence.
      .catch(logFailure('is_enclave_startup_done'));
    loadBackgroundMode();
    actions.loadPhoto();

    return () => {
      for (const stop of stops) stop();
      clearTimeout(totpTimer.current);
    };
  }, [actions]);

  // Activity anywhere in the document keeps the session from locking itself.
  useEffect(() => {
    const onActivity = createActivityReporter({
      // A monotonic clock: a wall clock set back would silence the reports until it caught up.
      now: () => performance.now(),
      report: () =>
        invoke('update_user_activity')
          .then(() => actions.set((s) => ({ activityReports: s.activityReports + 1 })))
          .catch(logFailure('update_user_activity')),
    });
    for (const type of kActivityEvents) document.addEventListener(type, onActivity, { passive: true });
    return () => {
      for (const type of kActivityEvents) document.removeEventListener(type, onActivity);
    };
  }, [actions]);

  useEffect(() => {
    document.documentElement.setAttribute('data-theme', themeAttribute(state.theme));
    storeTheme(globalThis.localStorage, state.theme);
  }, [state.theme]);

  return (
    <>
      <CurrentScreen state={state} actions={actions} />
      <TooltipLayer />
    </>
  );
}

function CurrentScreen({ state, actions }) {
  switch (chooseScreen(state)) {
    case Screen.quarantine:
      return <QuarantineScreen />;
    case Screen.starting:
      return <StartingScreen error={state.startupError} retrying={state.retrying} onRetry={actions.retry} />;
    case Screen.identityCheck:
      return <IdentityCheckScreen onCompleted={() => actions.set({ identityCheck: false })} />;
    case Screen.installWizard:
      // Completed or closed, the window shows what it showed before (the start-up sequence's choice,
      // or the main shell it was opened from).
      return (
        <InstallWizard
          onCompleted={() => actions.set({ installWizard: false })}
          onClose={() => actions.set({ installWizard: false })}
        />
      );
    case Screen.vaultCreation:
      return (
        <PassphraseSetup
          onCompleted={() => {
            // The form's completion unlocked both sides and set the PIN.
            actions.set({ vaultConfigured: true, pinSetUp: true, unlocked: true });
            actions.loadPhoto();
          }}
        />
      );
    case Screen.setupWizard:
      // The PIN is set; the lock screen follows, where it unlocks both sides.
      return <SetupWizard onCompleted={() => actions.set({ pinSetUp: true })} />;
    case Screen.lock:
      return <PinEntryScreen onUnlocked={() => actions.set({ unlocked: true })} />;
    default:
      return <MainShell state={state} view={currentView(state)} actions={actions} />;
  }
}
