// The settings panel's state as one reducer with named events, and the rule of its number fields:
// a value outside the field's range is refused as it is typed (a value below the minimum can still
// grow into one, so it is kept in the field, shown as refused and not saved).
import { kNumberFallbacks } from './settings.js';

/** The range of each number field, as the application checks it. */
export const kRanges = Object.freeze({
  inactivity_timeout_minutes: { min: 1, max: 60 },
  pin_attempts_before_lockout: { min: 3, max: 10 },
  lockout_duration_seconds: { min: 10, max: 300 },
  totp_validity_minutes: { min: 5, max: 60 },
});

export const rangeText = ({ min, max }) => `Enter a number from ${min} to ${max}`;

/**
 * Typing `text` into the field `key`: `{ accept, value, error }`. accept false: the keystroke is
 * refused and the field keeps its text. value: what the record stores (null: leave it as it is).
 * An empty field stores the field's fallback, as before.
 */
export function numberInput(key, text) {
  const range = kRanges[key];
  if (text === '') return { accept: true, value: kNumberFallbacks[key], error: null };
  if (!/^[0-9]+$/.test(text)) return { accept: false, value: null, error: rangeText(range) };
  const value = Number.parseInt(text, 10);
  if (value > range.max) return { accept: false, value: null, error: rangeText(range) };
  if (value < range.min) return { accept: true, value: null, error: rangeText(range) };
  return { accept: true, value, error: null };
}

export const kSettingsStart = Object.freeze({
  settings: null,
  fingerprint: null,
  saving: false,
  saveMessage: null,
  // The number fields whose text the range refuses: Save waits until they are mended.
  refused: {},
  dedup: { running: false, message: null },
  rotation: { running: false, message: null },
  usernamesOpen: false,
  usernameReload: 0,
  resetOpen: false,
});

export function settingsReducer(state, event) {
  switch (event.type) {
    case 'loaded':
      return { ...state, settings: event.settings };
    case 'fingerprint':
      return { ...state, fingerprint: event.text };
    case 'changed':
      return { ...state, settings: { ...state.settings, [event.key]: event.value } };
    case 'refused': {
      const refused = { ...state.refused };
      if (event.error) refused[event.key] = event.error;
      else delete refused[event.key];
      return { ...state, refused };
    }
    case 'save-started':
      return { ...state, saving: true, saveMessage: null };
    case 'saved':
      return { ...state, saving: false, saveMessage: event.message };
    case 'save-message':
      return { ...state, saveMessage: event.message };
    case 'dedup':
      return {
        ...state,
        dedup: { running: event.running, message: event.message ?? null },
        usernameReload: state.usernameReload + (event.reload ? 1 : 0),
      };
    case 'dedup-cleared':
      return { ...state, dedup: { ...state.dedup, message: null } };
    case 'rotation':
      return { ...state, rotation: { running: event.running, message: event.message ?? null } };
    case 'usernames':
      return { ...state, usernamesOpen: event.open };
    case 'reset':
      return { ...state, resetOpen: event.open };
    default:
      return state;
  }
}
