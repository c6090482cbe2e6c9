// The installation wizard's state as one reducer with named events. The flags only ever turn on:
// from a successful action, or from the status the application reports after it.
import { flagsFromStatus, kDefaultFirefoxId } from './install.js';

export function initialInstallState() {
  return {
    current: 0,
    status: null,
    loading: false,
    busyAction: null,
    // One error for the whole wizard, shown on whichever step is open until the next action.
    error: null,
    upgrade: false,
    previous: null,
    previousRemoved: false,
    chromeId: '',
    firefoxId: kDefaultFirefoxId,
    flags: flagsFromStatus(null, {}),
  };
}

/** The state after `event`; `stepCount` bounds the navigation events. */
export function installReducer(state, event) {
  switch (event.type) {
    case 'status-loaded':
      return { ...state, status: event.record, flags: flagsFromStatus(event.record, state.flags) };
    case 'upgrade':
      return { ...state, upgrade: true, previous: event.previous };
    case 'action-started':
      return { ...state, loading: true, busyAction: event.name, error: event.keepError ? state.error : null };
    case 'failed':
      return { ...state, error: event.text };
    case 'action-done':
      return { ...state, loading: false, busyAction: null };
    case 'turned-on':
      return { ...state, flags: { ...state.flags, [event.flag]: true } };
    case 'previous-removed':
      return { ...state, previousRemoved: true };
    case 'go-to':
      return { ...state, current: event.index };
    case 'next':
      return { ...state, current: Math.min(state.current + 1, event.stepCount - 1) };
    case 'previous':
      return { ...state, current: Math.max(state.current - 1, 0) };
    case 'id-typed':
      return { ...state, [event.field]: event.value };
    default:
      return state;
  }
}
