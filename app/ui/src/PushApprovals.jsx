// The push approvals dialog: the pending login-approval requests (polled every 2 s) with their
// countdowns, Approve and Deny, and the push service's connection state (every 30 s). The per-second
// countdown writes only the cards' timer elements; the list is redrawn when it changes.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './lib/bridge.js';
import { connectionView, countdownText, isCountdownWarning, secondsLeft } from './lib/push.js';

const kPollMs = 2000;
const kStatePollMs = 30_000;
const kTickMs = 1000;

const nowSeconds = () => Date.now() / 1000;
const logFailure = (name) => (error) => console.error(`${name} failed:`, error);

function timerClass(seconds) {
  return `timer${isCountdownWarning(seconds) ? ' warning' : ''}`;
}

function RequestCard({ request, busy, timerRef, onApprove, onDeny }) {
  const seconds = secondsLeft(request, nowSeconds());
  return (
    <div class="request-card">
      <div class="request-header">
        <h3>{request.site}</h3>
        <span class={timerClass(seconds)} ref={timerRef}>
          {countdownText(seconds)}
        </span>
      </div>
      <div class="request-details">
        <div class="detail-row">
          <span class="label">User:</span>
          <span class="value">{request.username}</span>
        </div>
        <div class="detail-row">
          <span class="label">IP Address:</span>
          <span class="value">{request.ip_address}</span>
        </div>
        {request.location && (
          <div class="detail-row">
            <span class="label">Location:</span>
            <span class="value">{request.location}</span>
          </div>
        )}
        <div class="detail-row browser-info">
          <span class="label">Browser:</span>
          <span class="value">{request.user_agent}</span>
        </div>
      </div>
      <div class="request-actions">
        <button type="button" class="deny-button" disabled={busy} onClick={onDeny}>
          ✕ Deny
        </button>
        <button type="button" class="approve-button" disabled={busy} onClick={onApprove}>
          ✓ Approve
        </button>
      </div>
    </div>
  );
}

export function PushApprovals({ onClose }) {
  const [requests, setRequests] = useState([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [connection, setConnection] = useState('disconnected');
  const timers = useRef(new Map());
  const mounted = useRef(true);
  const close = useRef(onClose);
  close.current = onClose;

  const poll = useCallback(async () => {
    try {
      const list = await invoke('get_pending_push_requests');
      if (mounted.current) setRequests(Array.isArray(list) ? list : []);
    } catch (e) {
      if (mounted.current) setError(e);
    }
  }, []);
  const pollState = useCallback(async () => {
    try {
      const state = await invoke('get_push_connection_state');
      if (mounted.current && typeof state === 'string') setConnection(state);
    } catch {
      // The last state stays.
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    invoke('set_push_approval_active').catch(logFailure('set_push_approval_active'));
    invoke('update_user_activity').catch(logFailure('update_user_activity'));
    poll();
    pollState();
    const listTimer = setInterval(poll, kPollMs);
    const stateTimer = setInterval(pollState, kStatePollMs);
    return () => {
      mounted.current = false;
      clearInterval(listTimer);
      clearInterval(stateTimer);
      invoke('set_push_approval_inactive').catch(logFailure('set_push_approval_inactive'));
      invoke('remove_always_on_top').catch(logFailure('remove_always_on_top'));
    };
  }, [poll, pollState]);

  // The countdown: in place in each timer element; expired requests leave the list.
  useEffect(() => {
    if (requests.length === 0) {
      timers.current.clear();
      return undefined;
    }
    const tick = () => {
      const now = nowSeconds();
      let expired = false;
      for (const request of requests) {
        const seconds = secondsLeft(request, now);
        const element = timers.current.get(request.request_id);
        if (element) {
          element.textContent = countdownText(seconds);
          element.className = timerClass(seconds);
        }
        if (seconds <= 0) expired = true;
      }
      if (expired) {
        for (const request of requests) {
          if (secondsLeft(request, now) <= 0) timers.current.delete(request.request_id);
        }
        setRequests((list) => list.filter((r) => secondsLeft(r, now) > 0));
      }
    };
    const timer = setInterval(tick, kTickMs);
    return () => clearInterval(timer);
  }, [requests]);

  const answer = async (command, request) => {
    setBusy(true);
    setError(null);
    try {
      await invoke(command, { requestId: request.request_id });
      timers.current.delete(request.request_id);
      const onlyOne = requests.length === 1;
      setRequests((list) => list.filter((r) => r.request_id !== request.request_id));
      if (onlyOne) close.current();
    } catch (e) {
      setError(e);
    }
    setBusy(false);
  };

  const state = connectionView(connection);
  return (
    <div class="modal-overlay" onClick={onClose}>
      <div class="modal-content push-approval-modal" onClick={(e) => e.stopPropagation()}>
        <div class="modal-header">
          <h2>🔐 Push Approval Requests</h2>
          <button type="button" class="close-button" aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </div>
        <div class="connection-status">
          <span class="status-indicator" style={{ background: state.colour }} />
          <span class="status-label">{state.label}</span>
        </div>
        {error && (
          <div class="error-message">
            <span>
              <strong>Error:</strong> {error}
            </span>
          </div>
        )}
        {requests.length === 0 ? (
          <div class="no-requests">
            <p>No pending approval requests</p>
            <p class="hint">Push requests will appear here when websites request authentication.</p>
          </div>
        ) : (
          <div class="requests-list">
            {requests.map((request) => (
              <RequestCard
                key={request.request_id}
                request={request}
                busy={busy}
                timerRef={(element) => {
                  if (element) timers.current.set(request.request_id, element);
                }}
                onApprove={() => answer('approve_push_request', request)}
                onDeny={() => answer('deny_push_request', request)}
              />
            ))}
          </div>
        )}
        <div class="modal-footer">
          <button type="button" class="secondary-button" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
