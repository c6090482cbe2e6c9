// The virtual security key: shows the first pending passkey request (polled every 2 s), its site,
// relying party and account, takes an optional PIN, and approves the request when the user clicks
// the drawn key, or denies it. Closing the dialog leaves the request pending until it expires.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { Dialog } from '../parts/Dialog.jsx';
import { IconButton } from '../parts/IconButton.jsx';
import { approval, chooseAccount, displayNames, remainingTime } from '../lib/passkey.js';

const kPollMs = 2000;
const kTouchMs = 800;
const kSuccessCloseMs = 1500;
const kClockMs = 1000;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/** The account of a sign request, or null: any failed lookup leaves the request's own account. */
async function resolveAccount(request) {
  try {
    const candidates = await invoke('get_passkeys_for_rp', { rpId: request.rp_id });
    return await chooseAccount(candidates, request.credential_id, () =>
      invoke('get_active_passkey_for_rp', { rpId: request.rp_id }),
    );
  } catch {
    return null; // The request's own account is shown instead.
  }
}

function Waiting() {
  return (
    <div class="passkey-content">
      <div class="passkey-status-message">
        <div class="passkey-status-icon">🔐</div>
        <div class="passkey-status-text">
          Passkey request waiting
          <br />
          Ready for authentication
        </div>
      </div>
    </div>
  );
}

function SecurityKey({ touching, onTouch }) {
  return (
    <button
      type="button"
      class="security-key-visual"
      aria-disabled={touching ? 'true' : undefined}
      onClick={touching ? undefined : onTouch}
    >
      <div class={`security-key${touching ? ' touching' : ''}`} aria-hidden="true">
        <div class="security-key-body">
          <div class="security-key-logo">HL</div>
          <div class="security-key-touch-area">{touching ? '✨' : '👆'}</div>
        </div>
        <div class="security-key-connector" />
      </div>
      <div class="security-key-instruction">{touching ? 'Processing...' : 'Touch the virtual key to approve'}</div>
    </button>
  );
}

// The request's site and relying party, and the account it is for.
function RequestDetails({ request, account, shownUser }) {
  return (
    <>
      <div class="passkey-site-info">
        <div class="passkey-site-icon">🌐</div>
        <div class="passkey-site-details">
          <div class="passkey-site-name">{request.site}</div>
          <div class="passkey-site-url">{request.rp_id}</div>
        </div>
      </div>
      <div class="passkey-user-info">
        <div class="passkey-label">Account:</div>
        <div class="passkey-value">{shownUser.username}</div>
        {shownUser.displayName && <div class="passkey-value-secondary">{shownUser.displayName}</div>}
        {account && <div class="passkey-value-hint">Change account in Manage Passkeys</div>}
      </div>
    </>
  );
}

export function PasskeyApproval({ onClose }) {
  const [request, setRequest] = useState(null);
  const [account, setAccount] = useState(null);
  const [pin, setPin] = useState('');
  const [error, setError] = useState(null);
  const [touching, setTouching] = useState(false);
  const [denying, setDenying] = useState(false);
  const [approved, setApproved] = useState(false);
  const [now, setNow] = useState(() => Date.now() / 1000);
  const mounted = useRef(true);
  const closeTimer = useRef(null);
  // The shell gives a new close function with each of its renders; the timers stay the same.
  const close = useRef(onClose);
  close.current = onClose;

  const poll = useCallback(async () => {
    let pending;
    try {
      pending = await invoke('get_pending_passkey_requests');
    } catch {
      return; // The last list stays.
    }
    if (!mounted.current || !Array.isArray(pending)) return;
    const first = pending[0] ?? null;
    const chosen = first?.request_type === 'sign' ? await resolveAccount(first) : null;
    if (!mounted.current) return;
    setRequest(first);
    setAccount(chosen);
    setNow(Date.now() / 1000);
  }, []);

  useEffect(() => {
    mounted.current = true;
    poll();
    const pollTimer = setInterval(poll, kPollMs);
    const clockTimer = setInterval(() => setNow(Date.now() / 1000), kClockMs);
    return () => {
      mounted.current = false;
      clearInterval(pollTimer);
      clearInterval(clockTimer);
      clearTimeout(closeTimer.current);
    };
  }, [poll]);

  const approve = async () => {
    if (!request || touching) return;
    // The request and account shown at the click, whatever a poll brings meanwhile.
    const { command, args } = approval(request, account, pin);
    setTouching(true);
    setError(null);
    try {
      await sleep(kTouchMs);
      await invoke(command, args);
      if (!mounted.current) return;
      setApproved(true);
      closeTimer.current = setTimeout(() => close.current(), kSuccessCloseMs);
    } catch (e) {
      if (mounted.current) setError(e || 'Failed to approve request');
    } finally {
      if (mounted.current) setTouching(false);
    }
  };

  const deny = async () => {
    if (!request || touching || denying) return;
    setDenying(true);
    setError(null);
    try {
      await invoke('deny_passkey_request', { requestId: request.request_id });
      if (mounted.current) onClose();
    } catch (e) {
      if (mounted.current) setError(e || 'Failed to deny request');
    } finally {
      if (mounted.current) setDenying(false);
    }
  };

  if (approved) {
    return (
      <Dialog
        labelId="passkey-approved"
        onClose={onClose}
        overlayClass="passkey-modal-overlay"
        boxClass="passkey-modal"
      >
        <div class="passkey-success" role="status">
          <div class="passkey-success-icon" aria-hidden="true">
            ✅
          </div>
          <h3 id="passkey-approved">Approved!</h3>
          <p>Passkey operation completed successfully.</p>
        </div>
      </Dialog>
    );
  }

  const shownUser = displayNames(account ?? request ?? {});
  return (
    <Dialog labelId="passkey-title" onClose={onClose} overlayClass="passkey-modal-overlay" boxClass="passkey-modal">
      <div class="passkey-header">
        <h2 id="passkey-title">🔑 Hollistern Virtual Security Key</h2>
        <IconButton label="Close (ESC)" class="passkey-close-btn" onClick={onClose}>
          <span aria-hidden="true">✕</span>
        </IconButton>
        {request && <div class="passkey-timer">Expires in {remainingTime(request.expires_at, now)}</div>}
      </div>
      {!request ? (
        <Waiting />
      ) : (
        <div class="passkey-content">
          <RequestDetails request={request} account={account} shownUser={shownUser} />
          <SecurityKey touching={touching} onTouch={approve} />
          <div class="passkey-pin-section">
            <label class="passkey-label" for="passkey-pin">
              PIN (optional):
            </label>
            <input
              id="passkey-pin"
              class="passkey-input"
              type="password"
              placeholder="Enter PIN for additional security"
              maxLength={8}
              value={pin}
              disabled={touching}
              onInput={(e) => setPin(e.currentTarget.value)}
            />
          </div>
          <button type="button" class="passkey-deny-btn" disabled={touching || denying} onClick={deny}>
            Deny
          </button>
          {error && (
            <div class="passkey-error" role="alert">
              ⚠️ {error}
            </div>
          )}
        </div>
      )}
    </Dialog>
  );
}
