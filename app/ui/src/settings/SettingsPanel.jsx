// The slide-in settings panel: the session settings saved with one button, and the maintenance
// tasks: verification fingerprint and photo, the username registry, the signing key, vault sync,
// the reset to the initial state and the way back to the installation wizard.
import { useEffect, useReducer, useRef } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { logFailure } from '../lib/log.js';
import { dedupMessage, isSuccessMessage } from '../lib/settings.js';
import { kSettingsStart, settingsReducer } from '../lib/settingsState.js';
import { Message } from './fields.jsx';
import { PhotoSection } from './PhotoSection.jsx';
import { ResetDialog } from './ResetDialog.jsx';
import { SessionSettings } from './SessionSettings.jsx';
import { SyncSection } from './SyncSection.jsx';
import { UsernameDialog } from './UsernameDialog.jsx';
import './settings.css';
import './settings-dialogs.css';

const kSaveMessageMs = 3000;
const kDedupMessageMs = 5000;

function Maintenance({ state, actions }) {
  const { dedup, rotation } = state;
  return (
    <>
      <div class="setting-group">
        <h3>🔧 Username Maintenance</h3>
        <p class="setting-text">Manage usernames in the registry. View, remove, or clean up duplicates.</p>
        <div class="setting-buttons">
          <button
            type="button"
            class="settings-button"
            onClick={() => actions.dispatch({ type: 'usernames', open: true })}
          >
            List Usernames
          </button>
          <button type="button" class="settings-button" disabled={dedup.running} onClick={actions.deduplicate}>
            {dedup.running ? 'Deduplicating...' : 'Remove Duplicates'}
          </button>
        </div>
        {dedup.message && (
          <p class={`dedup-message ${isSuccessMessage(dedup.message) ? 'success' : 'error'}`} role="status">
            {dedup.message}
          </p>
        )}
      </div>
      <div class="setting-group">
        <h3>Mutual Authentication</h3>
        <p class="setting-text">Ed25519 signing key for authenticating responses to the browser extension.</p>
        <button type="button" class="settings-button" disabled={rotation.running} onClick={actions.rotate}>
          {rotation.running ? 'Rotating...' : 'Rotate Signing Key'}
        </button>
        <Message text={rotation.message} success={!rotation.message?.startsWith('Failed')} />
      </div>
    </>
  );
}

function DangerZone({ onReset, onShowSetupWizard }) {
  return (
    <div class="setting-group danger-zone">
      <h3>⚠️ Danger Zone</h3>
      <p class="setting-text">Reset the application to initial setup. This will clear all data.</p>
      <button type="button" class="reset-button" onClick={onReset}>
        Reset to Initialization
      </button>
      <h3 style={{ marginTop: '12px' }}>Browser Integration</h3>
      <p class="setting-text">
        Reinstall the native host and browser extension manifests. Use this if Hollistern stops communicating with your
        browser.
      </p>
      <button type="button" class="setup-wizard-button" onClick={onShowSetupWizard}>
        Open Setup Wizard
      </button>
    </div>
  );
}

function useSettingsActions(state, dispatch) {
  const timers = useRef({});
  useEffect(() => () => Object.values(timers.current).forEach(clearTimeout), []);
  const flash = (name, fn, ms) => {
    clearTimeout(timers.current[name]);
    timers.current[name] = setTimeout(fn, ms);
  };
  return {
    dispatch,
    change: (key, value) => dispatch({ type: 'changed', key, value }),
    refuse: (key, error) => dispatch({ type: 'refused', key, error }),
    save: async () => {
      dispatch({ type: 'save-started' });
      clearTimeout(timers.current.save);
      try {
        await invoke('update_session_settings', { settings: state.settings });
        dispatch({ type: 'saved', message: '✓ Settings saved successfully' });
        flash('save', () => dispatch({ type: 'save-message', message: null }), kSaveMessageMs);
      } catch (error) {
        dispatch({ type: 'saved', message: `✗ Failed to save settings: ${error}` });
      }
    },
    deduplicate: async () => {
      dispatch({ type: 'dedup', running: true });
      clearTimeout(timers.current.dedup);
      try {
        const result = await invoke('deduplicate_usernames');
        dispatch({ type: 'dedup', running: false, message: dedupMessage(result ?? {}), reload: true });
        flash('dedup', () => dispatch({ type: 'dedup-cleared' }), kDedupMessageMs);
      } catch (error) {
        dispatch({ type: 'dedup', running: false, message: `✗ Failed to deduplicate usernames: ${error}` });
      }
    },
    rotate: async () => {
      dispatch({ type: 'rotation', running: true });
      try {
        await invoke('rotate_signing_key');
        dispatch({
          type: 'rotation',
          running: false,
          message: 'Signing key rotated. The extension will receive the new key on next use.',
        });
      } catch (error) {
        dispatch({ type: 'rotation', running: false, message: `Failed to rotate key: ${error}` });
      }
    },
  };
}

export function SettingsPanel({ onShowSetupWizard, onPhotoChanged }) {
  const [state, dispatch] = useReducer(settingsReducer, kSettingsStart);
  const actions = useSettingsActions(state, dispatch);
  const saveResult = useRef(null);

  useEffect(() => {
    invoke('get_session_settings')
      .then((record) => record && dispatch({ type: 'loaded', settings: record }))
      .catch(logFailure('get_session_settings')); // The panel stays at its loading text.
    invoke('get_verification_fingerprint')
      .then((text) => dispatch({ type: 'fingerprint', text }))
      .catch(logFailure('get_verification_fingerprint')); // "Loading..." stays.
  }, []);
  // The save's result is where the user looks: scrolled into view as soon as it shows.
  useEffect(() => {
    if (state.saveMessage) saveResult.current?.scrollIntoView({ block: 'nearest' });
  }, [state.saveMessage]);

  const { settings, saving, saveMessage, refused } = state;
  if (!settings) {
    return (
      <div class="settings-container">
        <p class="loading-message">Loading settings...</p>
      </div>
    );
  }
  const blocked = Object.keys(refused).length > 0;
  return (
    <div class="settings-container">
      <h2>⚙️ Session Settings</h2>
      <SessionSettings settings={settings} fingerprint={state.fingerprint} actions={actions} />
      <PhotoSection onPhotoChanged={onPhotoChanged} />
      <Maintenance state={state} actions={actions} />
      <SyncSection />
      <DangerZone onReset={() => dispatch({ type: 'reset', open: true })} onShowSetupWizard={onShowSetupWizard} />
      <div class="setting-actions">
        <button type="button" class="save-button" disabled={saving || blocked} onClick={actions.save}>
          {saving ? 'Saving...' : 'Save Settings'}
        </button>
        {saveMessage && (
          <span
            ref={saveResult}
            class={`save-message ${isSuccessMessage(saveMessage) ? 'success' : 'error'}`}
            role="status"
          >
            {saveMessage}
          </span>
        )}
      </div>
      <div class="settings-info">
        <p>
          <strong>Current TOTP Mode:</strong> {settings.totp_frequency_mode}
        </p>
        <p>
          <strong>Auto-lock:</strong> After {settings.inactivity_timeout_minutes} minutes of inactivity
        </p>
      </div>
      {state.usernamesOpen && (
        <UsernameDialog
          reloadSignal={state.usernameReload}
          onClose={() => dispatch({ type: 'usernames', open: false })}
        />
      )}
      {state.resetOpen && <ResetDialog onClose={() => dispatch({ type: 'reset', open: false })} />}
    </div>
  );
}
