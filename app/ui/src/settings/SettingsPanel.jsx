// The slide-in settings panel: the session settings saved with one button, and the maintenance
// tasks: verification fingerprint and photo, the username registry, the signing key, vault sync,
// the reset to the initial state and the way back to the installation wizard.
import { useEffect, useRef, useState } from 'preact/hooks';
import { CanvasImage } from '../parts/CanvasImage.jsx';
import { invoke } from '../lib/bridge.js';
import { photoDataUrl, photoDate } from '../lib/photo.js';
import {
  dedupMessage,
  isSuccessMessage,
  isSyncFailure,
  kLoggedOut,
  numberFieldValue,
  sortedUsernames,
  syncStatusLine,
} from '../lib/settings.js';
import { photoFileError } from '../lib/setup.js';
import './settings.css';

const kSaveMessageMs = 3000;
const kDedupMessageMs = 5000;
const kDim = { color: 'var(--text-dim)' };

function NumberField({ id, label, settingKey, min, max, settings, onChange }) {
  return (
    <div class="setting-item">
      <label for={id}>{label}</label>
      <input
        id={id}
        type="number"
        min={min}
        max={max}
        value={settings[settingKey]}
        onInput={(e) => onChange(settingKey, numberFieldValue(settingKey, e.currentTarget.value))}
      />
    </div>
  );
}

function Toggle({ label, description, checked, onChange }) {
  return (
    <div class="setting-item checkbox-item">
      <label style={{ display: 'flex', alignItems: 'center', gap: '10px' }}>
        <span class="toggle">
          <input type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
          <span class="toggle-slider" />
        </span>
        {label}
      </label>
      <p class="setting-description">{description}</p>
    </div>
  );
}

function Message({ text, success, className = 'settings-message' }) {
  if (!text) return null;
  return (
    <p class={className} style={{ color: success ? 'var(--success-text)' : 'var(--error-text)' }}>
      {text}
    </p>
  );
}

function PhotoSection({ onPhotoChanged }) {
  const [photo, setPhoto] = useState(null);
  const [uploading, setUploading] = useState(false);
  const reload = async () => {
    try {
      setPhoto(photoDataUrl(await invoke('load_verification_photo')));
    } catch {
      setPhoto(null);
    }
    onPhotoChanged?.();
  };
  useEffect(() => {
    invoke('load_verification_photo')
      .then((bytes) => setPhoto(photoDataUrl(bytes)))
      .catch(() => setPhoto(null));
  }, []);

  const choose = async (e) => {
    const input = e.currentTarget;
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    const failure = photoFileError(file);
    if (failure) {
      window.alert(failure);
      return;
    }
    setUploading(true);
    try {
      const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
      await invoke('save_verification_photo', { photoData: bytes });
      await reload();
    } catch (error) {
      window.alert(`Failed to save photo: ${error}`);
    } finally {
      setUploading(false);
    }
  };

  const remove = async () => {
    if (!window.confirm('Remove your verification photo?')) return;
    try {
      await invoke('delete_verification_photo');
      setPhoto(null);
      onPhotoChanged?.();
    } catch (error) {
      window.alert(`Failed to delete photo: ${error}`);
    }
  };

  return (
    <div class="setting-group">
      <h3>📷 Verification Photo</h3>
      <p class="setting-text">Your personal photo helps verify this is the real app, not a fake.</p>
      <div class="settings-photo-row">
        {photo ? (
          <div class="settings-photo">
            <CanvasImage src={photo} width={64} height={64} className="settings-photo-canvas" />
            <span class="settings-photo-date">{photoDate(new Date())}</span>
          </div>
        ) : (
          <div class="settings-photo-placeholder">📷</div>
        )}
        <label for="photo-upload" class={`settings-button${uploading ? ' busy' : ''}`}>
          {uploading ? 'Uploading...' : photo ? 'Change Photo' : 'Add Photo'}
        </label>
        <input id="photo-upload" type="file" accept="image/*" hidden disabled={uploading} onChange={choose} />
        {photo && (
          <button type="button" class="settings-button danger" onClick={remove}>
            Remove
          </button>
        )}
      </div>
      <p class="setting-note">A spoofed app won't have your personal photo, helping you identify fakes.</p>
    </div>
  );
}

function UsernameDialog({ onClose, reloadSignal }) {
  const [pairs, setPairs] = useState([]);
  const [loading, setLoading] = useState(true);
  const [removing, setRemoving] = useState(null);
  const load = async () => {
    setLoading(true);
    try {
      setPairs(sortedUsernames(await invoke('get_username_registry')));
    } catch {
      setPairs([]);
    }
    setLoading(false);
  };
  useEffect(() => {
    load();
  }, [reloadSignal]);

  const remove = async (id) => {
    setRemoving(id);
    try {
      await invoke('remove_username', { id });
      await load();
    } catch (error) {
      window.alert(`Failed to remove username: ${error}`);
    }
    setRemoving(null);
  };

  return (
    <div class="settings-dialog-layer username-layer" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="settings-dialog username-dialog">
        <h2>📋 Registered Usernames</h2>
        {loading ? (
          <p>Loading...</p>
        ) : pairs.length === 0 ? (
          <div class="setting-text">
            <p>No usernames registered yet.</p>
            <p>Usernames are added when you generate passwords.</p>
          </div>
        ) : (
          <div class="username-table-wrapper">
            <table class="username-table">
              <thead>
                <tr>
                  <th style={{ width: '40px' }}>ID</th>
                  <th>Username</th>
                  <th style={{ width: '70px', textAlign: 'center' }}>Action</th>
                </tr>
              </thead>
              <tbody>
                {pairs.map(([id, name]) => (
                  <tr key={id}>
                    <td>{id}</td>
                    <td class="username-cell">{name}</td>
                    <td style={{ textAlign: 'center' }}>
                      <button type="button" class="username-remove" disabled={removing === id} onClick={() => remove(id)}>
                        {removing === id ? '...' : 'Remove'}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
        <div class="settings-dialog-footer">
          <span>{pairs.length} username(s) registered</span>
          <button type="button" class="settings-button" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

function ResetDialog({ onClose }) {
  const [resetting, setResetting] = useState(false);
  const reset = async () => {
    setResetting(true);
    try {
      await invoke('reset_to_initialization');
      window.location.reload();
    } catch (error) {
      // The application is unchanged: the page stays where it is.
      window.alert(`Failed to reset application. Error: ${error}`);
    }
    setResetting(false);
    onClose();
  };
  return (
    <div class="settings-dialog-layer reset-layer" onClick={(e) => e.target === e.currentTarget && !resetting && onClose()}>
      <div class="settings-dialog reset-dialog">
        <h2 style={{ color: 'var(--error-text)' }}>⚠️ Reset to Initialization</h2>
        <p class="reset-warning">
          <strong style={{ color: 'var(--error-text)' }}>CRITICAL:</strong> If you enter <strong>different</strong> ISBN or
          page numbers, ALL your passwords will change permanently. Use "Forgot Password" on every site.
        </p>
        <p>
          Clears all metadata, usernames, PIN, passkeys, push registration, and signing key. Returns to passphrase setup.{' '}
          <strong>Cannot be undone.</strong>
        </p>
        <div class="reset-actions">
          <button type="button" class="reset-confirm" disabled={resetting} onClick={reset}>
            {resetting ? 'Resetting...' : 'Yes, Reset Everything'}
          </button>
          <button type="button" class="settings-button" disabled={resetting} onClick={onClose}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}

function SyncSection() {
  const [status, setStatus] = useState(null);
  const [step, setStep] = useState('email');
  const [email, setEmail] = useState('');
  const [otp, setOtp] = useState('');
  const [busy, setBusy] = useState(null);
  const [message, setMessage] = useState(null);
  const loadStatus = async () => {
    try {
      setStatus((await invoke('get_sync_status')) ?? kLoggedOut);
    } catch {
      setStatus(kLoggedOut);
    }
  };
  useEffect(() => {
    loadStatus();
  }, []);

  const run = async (flag, call, onSuccess, failure) => {
    setBusy(flag);
    setMessage(null);
    try {
      await onSuccess(await call());
    } catch (error) {
      setMessage(`${failure}: ${error}`);
    }
    setBusy(null);
  };
  const send = () =>
    run('sending', () => invoke('sync_request_otp', { email }), () => setStep('verify'), 'Failed to send code');
  const verify = () =>
    run('verifying', () => invoke('sync_verify_otp', { email, otp }), async () => {
      setStep('email');
      setEmail('');
      setOtp('');
      await loadStatus();
      setMessage('Sync connected.');
    }, 'Verification failed');
  const syncNow = () =>
    run('syncing', () => invoke('sync_now'), (next) => {
      setStatus(next ?? kLoggedOut);
      setMessage(next?.error ? `Sync failed: ${next.error}` : 'Sync complete.');
    }, 'Sync failed');
  const disconnect = () =>
    run('disconnecting', () => invoke('sync_disconnect'), (next) => {
      setStatus(next ?? kLoggedOut);
      setMessage('Disconnected from sync.');
    }, 'Disconnect failed');

  let body = null;
  if (status && !status.is_logged_in && step === 'email') {
    body = (
      <div class="sync-form">
        <input class="form-input" type="email" placeholder="Portal email" value={email} onInput={(e) => setEmail(e.currentTarget.value)} />
        <button type="button" class="settings-button" disabled={busy === 'sending' || !email} onClick={send}>
          {busy === 'sending' ? 'Sending...' : 'Send Code'}
        </button>
      </div>
    );
  } else if (status && !status.is_logged_in) {
    body = (
      <div class="sync-form">
        <p>
          Enter the 6-digit code sent to <strong>{email}</strong>
        </p>
        <input
          class="form-input sync-code"
          placeholder="6-digit code"
          maxLength={6}
          value={otp}
          onInput={(e) => {
            const digits = e.currentTarget.value.replace(/\D/g, '').slice(0, 6);
            e.currentTarget.value = digits;
            setOtp(digits);
          }}
        />
        <button type="button" class="settings-button" disabled={busy === 'verifying' || otp.length !== 6} onClick={verify}>
          {busy === 'verifying' ? 'Verifying...' : 'Verify & Connect'}
        </button>
        <button
          type="button"
          class="link-button"
          onClick={() => {
            setStep('email');
            setOtp('');
            setMessage(null);
          }}
        >
          ← Back
        </button>
      </div>
    );
  } else if (status) {
    const line = syncStatusLine(status);
    body = (
      <div class="sync-status">
        <p class="sync-status-line">
          <span class="sync-dot" style={{ background: line.colour }} />
          {line.text}
        </p>
        {status.error && <p style={{ color: 'var(--error-text)' }}>{status.error}</p>}
        <div class="sync-actions">
          <button type="button" class="settings-button" disabled={busy === 'syncing'} onClick={syncNow}>
            {busy === 'syncing' ? 'Syncing...' : 'Sync Now'}
          </button>
          <button type="button" class="settings-button danger-outline" onClick={disconnect}>
            Disconnect
          </button>
        </div>
      </div>
    );
  }
  return (
    <div class="setting-group">
      <h3>Vault Sync</h3>
      <p class="setting-text">
        Sync your site settings, notes, and passkeys across devices via the Hollistern portal. All data is end-to-end
        encrypted before leaving your device.
      </p>
      {body}
      {message && <Message text={message} success={!isSyncFailure(message)} />}
    </div>
  );
}

export function SettingsPanel({ onShowSetupWizard, onPhotoChanged }) {
  const [settings, setSettings] = useState(null);
  const [fingerprint, setFingerprint] = useState(null);
  const [saving, setSaving] = useState(false);
  const [saveMessage, setSaveMessage] = useState(null);
  const [dedup, setDedup] = useState({ running: false, message: null });
  const [rotation, setRotation] = useState({ running: false, message: null });
  const [usernamesOpen, setUsernamesOpen] = useState(false);
  const [usernameReload, setUsernameReload] = useState(0);
  const [resetOpen, setResetOpen] = useState(false);
  const timers = useRef({});

  useEffect(() => {
    invoke('get_session_settings')
      .then((record) => record && setSettings(record))
      .catch(() => {}); // The panel stays at its loading text.
    invoke('get_verification_fingerprint')
      .then((text) => setFingerprint(text))
      .catch(() => {}); // "Loading..." stays.
    const own = timers.current;
    return () => Object.values(own).forEach(clearTimeout);
  }, []);

  const flash = (name, set, ms) => {
    clearTimeout(timers.current[name]);
    timers.current[name] = setTimeout(set, ms);
  };
  const change = (key, value) => setSettings((s) => ({ ...s, [key]: value }));

  const save = async () => {
    setSaving(true);
    setSaveMessage(null);
    clearTimeout(timers.current.save);
    try {
      await invoke('update_session_settings', { settings });
      setSaveMessage('✓ Settings saved successfully');
      flash('save', () => setSaveMessage(null), kSaveMessageMs);
    } catch (error) {
      setSaveMessage(`✗ Failed to save settings: ${error}`);
    }
    setSaving(false);
  };

  const deduplicate = async () => {
    setDedup({ running: true, message: null });
    clearTimeout(timers.current.dedup);
    try {
      const result = await invoke('deduplicate_usernames');
      setDedup({ running: false, message: dedupMessage(result ?? {}) });
      flash('dedup', () => setDedup((d) => ({ ...d, message: null })), kDedupMessageMs);
      setUsernameReload((n) => n + 1);
    } catch (error) {
      setDedup({ running: false, message: `✗ Failed to deduplicate usernames: ${error}` });
    }
  };

  const rotate = async () => {
    setRotation({ running: true, message: null });
    try {
      await invoke('rotate_signing_key');
      setRotation({ running: false, message: 'Signing key rotated. The extension will receive the new key on next use.' });
    } catch (error) {
      setRotation({ running: false, message: `Failed to rotate key: ${error}` });
    }
  };

  if (!settings) {
    return (
      <div class="settings-container">
        <p class="loading-message">Loading settings...</p>
      </div>
    );
  }

  const mode = settings.totp_frequency_mode;
  return (
    <div class="settings-container">
      <h2>⚙️ Session Settings</h2>
      <div class="setting-group">
        <h3>Inactivity Timeout</h3>
        <NumberField id="timeout" label="Auto-lock after inactivity (minutes):" settingKey="inactivity_timeout_minutes" min={1} max={60} settings={settings} onChange={change} />
      </div>
      <div class="setting-group">
        <h3>Auto-lock Triggers</h3>
        <p style={{ fontStyle: 'italic', fontSize: '0.9em', ...kDim }}>
          Automatically enabled: Lock on system sleep, screen lock, and user switch (hardwired for security)
        </p>
      </div>
      <div class="setting-group">
        <h3>PIN Security</h3>
        <NumberField id="attempts" label="Failed attempts before lockout:" settingKey="pin_attempts_before_lockout" min={3} max={10} settings={settings} onChange={change} />
        <NumberField id="lockout" label="Lockout duration (seconds):" settingKey="lockout_duration_seconds" min={10} max={300} settings={settings} onChange={change} />
        <Toggle
          label="Mask PIN entry with asterisks (***)"
          description="Hide PIN digits when unlocking. Default: show numbers for easier entry."
          checked={settings.mask_pin_entry ?? false}
          onChange={(v) => change('mask_pin_entry', v)}
        />
      </div>
      <div class="setting-group">
        <h3>Default Password Length</h3>
        <div class="customize-section">
          <span class="customize-section-label">Length</span>
          <div class="customize-length-row">
            {[20, 32, 64].map((length) => (
              <label class="customize-option" key={length}>
                <input
                  type="radio"
                  name="default_password_length"
                  checked={(settings.default_password_length ?? 20) === length}
                  onChange={() => change('default_password_length', length)}
                />
                {length}
              </label>
            ))}
          </div>
        </div>
        <p class="setting-description">Default length for generated passwords when no site-specific override is set.</p>
      </div>
      <div class="setting-group">
        <h3>TOTP Frequency</h3>
        <div class="setting-item">
          <label for="totp-mode">TOTP prompt frequency:</label>
          <select id="totp-mode" value={mode} onChange={(e) => change('totp_frequency_mode', e.currentTarget.value)}>
            <option value="Always">Always (every password generation)</option>
            <option value="OncePerSession">Once per session</option>
            <option value="TimeBased">Time-based interval</option>
          </select>
        </div>
        {mode === 'TimeBased' && (
          <NumberField id="totp-validity" label="TOTP validity period (minutes):" settingKey="totp_validity_minutes" min={5} max={60} settings={settings} onChange={change} />
        )}
      </div>
      <div class="setting-group">
        <h3>🪟 Window Position</h3>
        <p style={{ fontSize: '0.9em', marginBottom: '12px', ...kDim }}>Choose where the authenticator window appears on your screen.</p>
        <div class="setting-item">
          <label for="window-position">Window Position:</label>
          <select id="window-position" value={settings.window_position ?? 'TopRight'} onChange={(e) => change('window_position', e.currentTarget.value)}>
            <option value="TopRight">Top Right</option>
            <option value="TopLeft">Top Left</option>
            <option value="BottomRight">Bottom Right</option>
            <option value="BottomLeft">Bottom Left</option>
          </select>
        </div>
        <Toggle
          label="Keep window always on top"
          description="Keep the authenticator window above other windows for easy access."
          checked={settings.always_on_top ?? true}
          onChange={(v) => change('always_on_top', v)}
        />
        <p style={{ fontSize: '0.85em', marginTop: '8px', ...kDim }}>Window settings apply immediately when you save.</p>
      </div>
      <div class="setting-group">
        <h3>🔐 Setup Verification</h3>
        <div class="fingerprint-box">
          <strong>Verification Fingerprint:</strong> <code class="fingerprint">{fingerprint ?? 'Loading...'}</code>
        </div>
        <p class="setting-note">Use this to verify your setup matches across devices.</p>
      </div>
      <PhotoSection onPhotoChanged={onPhotoChanged} />
      <div class="setting-group">
        <h3>🔧 Username Maintenance</h3>
        <p class="setting-text">Manage usernames in the registry. View, remove, or clean up duplicates.</p>
        <div class="setting-buttons">
          <button type="button" class="settings-button" onClick={() => setUsernamesOpen(true)}>
            List Usernames
          </button>
          <button type="button" class="settings-button" disabled={dedup.running} onClick={deduplicate}>
            {dedup.running ? 'Deduplicating...' : 'Remove Duplicates'}
          </button>
        </div>
        {dedup.message && (
          <p class={`dedup-message ${isSuccessMessage(dedup.message) ? 'success' : 'error'}`}>{dedup.message}</p>
        )}
      </div>
      <div class="setting-group">
        <h3>Mutual Authentication</h3>
        <p class="setting-text">Ed25519 signing key for authenticating responses to the browser extension.</p>
        <button type="button" class="settings-button" disabled={rotation.running} onClick={rotate}>
          {rotation.running ? 'Rotating...' : 'Rotate Signing Key'}
        </button>
        <Message text={rotation.message} success={!rotation.message?.startsWith('Failed')} />
      </div>
      <SyncSection />
      <div class="setting-group danger-zone">
        <h3>⚠️ Danger Zone</h3>
        <p class="setting-text">Reset the application to initial setup. This will clear all data.</p>
        <button type="button" class="reset-button" onClick={() => setResetOpen(true)}>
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
      <div class="setting-actions">
        <button type="button" class="save-button" disabled={saving} onClick={save}>
          {saving ? 'Saving...' : 'Save Settings'}
        </button>
        {saveMessage && (
          <span class={`save-message ${isSuccessMessage(saveMessage) ? 'success' : 'error'}`}>{saveMessage}</span>
        )}
      </div>
      <div class="settings-info">
        <p>
          <strong>Current TOTP Mode:</strong> {mode}
        </p>
        <p>
          <strong>Auto-lock:</strong> After {settings.inactivity_timeout_minutes} minutes of inactivity
        </p>
      </div>
      {usernamesOpen && <UsernameDialog reloadSignal={usernameReload} onClose={() => setUsernamesOpen(false)} />}
      {resetOpen && <ResetDialog onClose={() => setResetOpen(false)} />}
    </div>
  );
}
