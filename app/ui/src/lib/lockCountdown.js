// The auto-lock countdown from one reading: `get_time_until_lock` answers how many seconds are left
// at the moment it is asked, and the page counts down from that on its own clock. It asks again only
// when something may have changed the answer (activity, a lock, an unlock, new settings: the caller
// knows those) and at the two moments its own count can be wrong: when it reaches the warning and
// when it reaches zero (the application also counts the browser's activity, which the page never sees).
import { kLockWarningSeconds } from './countdown.js';

/** Nothing read yet: no countdown shown. */
export const kNoCountdown = Object.freeze({ reading: null, shown: null, warning: false, ask: false });

/** The whole seconds left at `at` (ms) of a reading of `seconds` taken at `reading.at`, not below 0. */
export function secondsLeftAt(reading, at) {
  if (!reading) return null;
  return Math.max(0, Math.ceil(reading.seconds - (at - reading.at) / 1000));
}

const shown = (state, seconds) => ({
  ...state,
  shown: seconds,
  warning: typeof seconds === 'number' && seconds < kLockWarningSeconds,
});

/**
 * The countdown after one event:
 *   { type: 'read', seconds, at }  an answer (a number, or null: no countdown)
 *   { type: 'failed' }             a failed answer reads like a locked session
 *   { type: 'tick', at }           a second of the page's clock
 * `ask` is true when the application is to be asked again now.
 */
export function lockCountdownStep(state, event) {
  switch (event.type) {
    case 'read':
      if (typeof event.seconds !== 'number') return kNoCountdown;
      return shown(
        { reading: { seconds: event.seconds, at: event.at }, ask: false },
        Math.max(0, Math.floor(event.seconds)),
      );
    case 'failed':
      return kNoCountdown;
    case 'tick': {
      if (!state.reading) return { ...state, ask: false };
      const seconds = secondsLeftAt(state.reading, event.at);
      const reachedWarning = !state.warning && seconds < kLockWarningSeconds;
      const reachedZero = seconds === 0 && state.shown !== 0;
      return { ...shown(state, seconds), ask: reachedWarning || reachedZero };
    }
    default:
      return state;
  }
}
