// The push approvals dialog's logic: a request's countdown and the connection state's label.

/** Seconds left of a request at `nowSeconds` (whole seconds, may be 0 or less). */
export function secondsLeft(request, nowSeconds) {
  return request.expires_at - Math.floor(nowSeconds);
}

/** "Expired" at 0 s or less, else "{n}s". */
export function countdownText(seconds) {
  return seconds <= 0 ? 'Expired' : `${seconds}s`;
}

/** The last ten seconds blink. */
export function isCountdownWarning(seconds) {
  return seconds > 0 && seconds <= 10;
}

const kStates = {
  connected: { label: 'Connected', colour: 'var(--success-text)' },
  connecting: { label: 'Connecting...', colour: 'var(--accent-warning)' },
  reconnecting: { label: 'Reconnecting...', colour: 'var(--accent-warning)' },
};
const kDisconnected = { label: 'Disconnected', colour: 'var(--error-text)' };

/** The label and dot colour of a connection state; anything unknown reads as disconnected. */
export function connectionView(state) {
  return Object.hasOwn(kStates, state) ? kStates[state] : kDisconnected;
}
