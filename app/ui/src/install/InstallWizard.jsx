// The installation wizard: the native-messaging host, the user services, the browsers' manifests
// and the extension packages, each step calling the installation commands and showing their status;
// when an older installation is found it first offers to replace it. The wizard itself writes
// nothing. Close (and Escape) returns to where the user came from on every step, also while the
// commands fail.
import { useEffect, useReducer } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { nextDisabled, wizardSteps } from '../lib/install.js';
import { initialInstallState, installReducer } from '../lib/installState.js';
import { logFailure } from '../lib/log.js';
import { Wizard } from '../setup/Wizard.jsx';
import { ChromeStep, ExtensionsStep, FirefoxStep } from './browserSteps.jsx';
import { CompleteStep } from './CompleteStep.jsx';
import { NativeHostStep, ReinstallStep, ServicesStep } from './hostSteps.jsx';
import './install.css';

const kStepViews = {
  Reinstall: ReinstallStep,
  'Native Host': NativeHostStep,
  Services: ServicesStep,
  'Chrome/Chromium': ChromeStep,
  Firefox: FirefoxStep,
  Extensions: ExtensionsStep,
  Complete: CompleteStep,
};
// The Services step: where a successful replace goes on.
const kServicesStep = 2;

function useInstallActions(dispatch, onCompleted) {
  const refresh = async () => {
    try {
      dispatch({ type: 'status-loaded', record: await invoke('get_setup_status') });
    } catch (e) {
      dispatch({ type: 'failed', text: `Failed to load setup status: ${e}` });
    }
  };
  // The frame of every action: busy, error cleared, the steps in order, busy off; a failure keeps
  // what the steps before it turned on.
  const run = (name, prefix, steps) => async () => {
    dispatch({ type: 'action-started', name });
    try {
      await steps();
    } catch (e) {
      dispatch({ type: 'failed', text: `${prefix}${e}` });
    }
    dispatch({ type: 'action-done' });
  };
  const turnOn = (flag) => dispatch({ type: 'turned-on', flag });
  return {
    dispatch,
    refresh,
    replace: run('replace', 'Reinstall failed: ', async () => {
      await invoke('remove_previous_installation');
      await invoke('install_native_host');
      turnOn('nativeHost');
      await invoke('extract_extensions');
      turnOn('extensions');
      dispatch({ type: 'previous-removed' });
      await refresh();
      dispatch({ type: 'go-to', index: kServicesStep });
    }),
    installHost: run('host', 'Failed to install native host: ', async () => {
      await invoke('install_native_host');
      turnOn('nativeHost');
      await refresh();
    }),
    installServices: run('services', 'Failed to install services: ', async () => {
      await invoke('install_services');
      turnOn('services');
      await refresh();
    }),
    manifest: (browserType, label, flag, id) =>
      run(browserType, `Failed to setup ${label} manifest: `, async () => {
        await invoke('setup_browser_manifest', { browserType, extensionId: id.trim() });
        turnOn(flag);
        await refresh();
      })(),
    extract: run('extract', 'Failed to extract extensions: ', async () => {
      await invoke('extract_extensions');
      turnOn('extensions');
      await refresh();
    }),
    openFolder: async () => {
      try {
        await invoke('open_extensions_folder');
      } catch (e) {
        dispatch({ type: 'failed', text: `Failed to open extensions folder: ${e}` });
      }
    },
    finish: async () => {
      dispatch({ type: 'action-started', name: 'finish', keepError: true });
      try {
        await invoke('mark_setup_complete');
        await invoke('cleanup_appimage').catch(logFailure('cleanup_appimage'));
        onCompleted();
      } catch (e) {
        dispatch({ type: 'failed', text: `Failed to complete setup: ${e}` });
      }
      dispatch({ type: 'action-done' });
    },
  };
}

/** `onCompleted` after Finish Setup; `onClose` leaves the wizard without finishing. */
export function InstallWizard({ onCompleted, onClose }) {
  const [state, dispatch] = useReducer(installReducer, null, initialInstallState);
  const actions = useInstallActions(dispatch, onCompleted);

  useEffect(() => {
    (async () => {
      try {
        if ((await invoke('needs_upgrade')) === true) {
          dispatch({ type: 'upgrade', previous: await invoke('detect_previous_installation') });
        }
      } catch (failure) {
        logFailure('needs_upgrade')(failure); // Without an answer the wizard installs afresh.
      }
    })();
    actions.refresh();
  }, []);

  const steps = wizardSteps(state.upgrade).map((step) => {
    const View = kStepViews[step.title];
    return { ...step, content: <View state={state} actions={actions} /> };
  });
  const index = Math.min(state.current, steps.length - 1);
  const { upgrade, previousRemoved, flags } = state;
  return (
    <Wizard
      steps={steps}
      current={index}
      onNext={() => dispatch({ type: 'next', stepCount: steps.length })}
      onPrevious={() => dispatch({ type: 'previous' })}
      onComplete={actions.finish}
      onClose={onClose}
      nextDisabled={nextDisabled(steps[index].title, { upgrade, previousRemoved, nativeHost: flags.nativeHost })}
      lastStepLabel="Finish Setup"
      loading={state.loading}
    />
  );
}
