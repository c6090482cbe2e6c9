// Vault sync with the portal: the e-mailed code login, the status, Sync Now and Disconnect.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { kLoggedOut, syncStatusLine } from '../lib/settings.js';
import { Message } from './fields.jsx';

// Logged in: the status line and its error, Sync Now and Disconnect.
function SyncStatus({ status, busy, onSyncNow, onDisconnect }) {
  const line = syncStatusLine(status);
  return (
    <div class="sync-status">
      <p class="sync-status-line" role="status">
        <span class="sync-dot" style={{ background: line.colour }} aria-hidden="true" />
        {line.text}
      </p>
      {status.error && (
        <p role="alert" style={{ color: 'var(--error-text)' }}>
          {status.error}
        </p>
      )}
      <div class="sync-actions">
        <button type="button" class="settings-button" disabled={busy === 'syncing'} onClick={onSyncNow}>
          {busy === 'syncing' ? 'Syncing...' : 'Sync Now'}
        </button>
        <button type="button" class="settings-button danger-outline" onClick={onDisconnect}>
          Disconnect
        </button>
      </div>
    </div>
  );
}

export function SyncSection() {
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
      setStatus(kLoggedOut); // Unknown reads as logged out.
    }
  };
  useEffect(() => {
    loadStatus();
  }, []);

  // A refusal is shown exactly as the command words it; its text names what failed.
  const run = async (flag, call, onSuccess) => {
    setBusy(flag);
    setMessage(null);
    try {
      await onSuccess(await call());
    } catch (error) {
      setMessage({ text: String(error), failed: true });
    }
    setBusy(null);
  };
  const done = (text) => setMessage({ text, failed: false });
  const send = () =>
    run(
      'sending',
      () => invoke('sync_request_otp', { email }),
      () => setStep('verify'),
    );
  const verify = () =>
    run(
      'verifying',
      () => invoke('sync_verify_otp', { email, otp }),
      async () => {
        setStep('email');
        setEmail('');
        setOtp('');
        await loadStatus();
        done('Sync connected.');
      },
    );
  const syncNow = () =>
    run(
      'syncing',
      () => invoke('sync_now'),
      (next) => {
        setStatus(next ?? kLoggedOut);
        // A recorded failure is the status's own error, shown beside the status when logged in.
        if (!next?.error) done('Sync complete.');
        else if (!next.is_logged_in) setMessage({ text: next.error, failed: true });
      },
    );
  const disconnect = () =>
    run(
      'disconnecting',
      () => invoke('sync_disconnect'),
      (next) => {
        setStatus(next ?? kLoggedOut);
        done('Disconnected from sync.');
      },
    );

  let body = null;
  if (status && !status.is_logged_in && step === 'email') {
    body = (
      <form
        class="sync-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          if (busy !== 'sending' && email) send();
        }}
      >
        <input
          class="form-input"
          type="email"
          aria-label="Portal email"
          placeholder="Portal email"
          value={email}
          onInput={(e) => setEmail(e.currentTarget.value)}
        />
        <button type="submit" class="settings-button" disabled={busy === 'sending' || !email}>
          {busy === 'sending' ? 'Sending...' : 'Send Code'}
        </button>
      </form>
    );
  } else if (status && !status.is_logged_in) {
    body = (
      <form
        class="sync-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          if (busy !== 'verifying' && otp.length === 6) verify();
        }}
      >
        <p>
          Enter the 6-digit code sent to <strong>{email}</strong>
        </p>
        <input
          class="form-input sync-code"
          aria-label="6-digit code"
          placeholder="6-digit code"
          maxLength={6}
          value={otp}
          onInput={(e) => {
            const digits = e.currentTarget.value.replace(/\D/g, '').slice(0, 6);
            e.currentTarget.value = digits;
            setOtp(digits);
          }}
        />
        <button type="submit" class="settings-button" disabled={busy === 'verifying' || otp.length !== 6}>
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
      </form>
    );
  } else if (status) {
    body = <SyncStatus status={status} busy={busy} onSyncNow={syncNow} onDisconnect={disconnect} />;
  }
  return (
    <div class="setting-group">
      <h3>Vault Sync</h3>
      <p class="setting-text">
        Sync your site settings, notes, and passkeys across devices via the Hollistern portal. All data is end-to-end
        encrypted before leaving your device.
      </p>
      {body}
      {message && <Message text={message.text} success={!message.failed} />}
    </div>
  );
}
