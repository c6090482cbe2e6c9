// The push approvals dialog: the pending login-approval requests (polled every 2 s) with their
// countdowns, Approve and Deny, and the push service's connection state (every 30 s). The per-second
// countdown writes only the cards' timer elements; the list is redrawn when it changes.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { logFailure } from '../lib/log.js';
import { Dialog } from '../parts/Dialog.jsx';
import { IconButton } from '../parts/IconButton.jsx';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { connectionView, countdownText, isCountdownWarning, secondsLeft } from '../lib/push.js';
import './push.css';

const kPollMs = 2000;
const kTickMs = 1000;

const nowSeconds = () => Date.now() / 1000;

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

/**
 * `connection` is the push service's state as the shell reads it (null while it cannot be read);
 * `onOpened` asks the shell to read it again now.
 */
export function PushApprovals({ onClose, connection, onOpened }) {
  const [requests, setRequests] = useState([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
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
  useEffect(() => {
    mounted.current = true;
    invoke('set_push_approval_active').catch(logFailure('set_push_approval_active'));
    invoke('update_user_activity').catch(logFailure('update_user_activity'));
    poll();
    onOpened?.();
    const listTimer = setInterval(poll, kPollMs);
    return () => {
      mounted.current = false;
      clearInterval(listTimer);
      invoke('set_push_approval_inactive').catch(logFailure('set_push_approval_inactive'));
      invoke('remove_always_on_top').catch(logFailure('remove_always_on_top'));
    };
  }, [poll]);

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

  const state = connection === null ? null : connectionView(connection);
  return (
    <Dialog
      labelId="push-title"
      onClose={onClose}
      overlayClass="modal-overlay"
      boxClass="modal-content push-approval-modal"
    >
      <div class="modal-header">
        <h2 id="push-title">🔐 Push Approval Requests</h2>
        <IconButton label="Close" class="close-button" onClick={onClose}>
          <span aria-hidden="true">✕</span>
        </IconButton>
      </div>
      {state && (
        <div class="connection-status" role="status">
          <span class="status-indicator" style={{ background: state.colour }} aria-hidden="true" />
          <span class="status-label">{state.label}</span>
        </div>
      )}
      {error && (
        <ErrorMessage>
          <span>
            <strong>Error:</strong> {error}
          </span>
        </ErrorMessage>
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
    </Dialog>
  );
}
