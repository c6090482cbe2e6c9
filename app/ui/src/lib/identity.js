// The identity check after a re-installation: the book's ISBN and the two page numbers, with three
// wrong answers before the vault is cleared.

export const kMaxWrongAnswers = 3;
export const kCredentialsFailurePrefix = 'Could not read stored credentials: ';
export const kClearingVault = '3 incorrect attempts. Clearing vault and resetting...';
export const kResetFailedPrefix = 'Reset failed: ';

/**
 * The form's own checks: `{ error }` or `{ args }` with the command's arguments (`isbn` trimmed,
 * `page1` and `page2` as integers).
 */
export function identityArguments(isbn, page1, page2) {
  const trimmed = String(isbn).trim();
  if (trimmed === '') return { error: 'Please enter your book ISBN' };
  const first = Number.parseInt(page1, 10);
  const second = Number.parseInt(page2, 10);
  if (!(first >= 1) || !(second >= 1)) return { error: 'Please enter valid page numbers' };
  return { args: { isbn: trimmed, page1: first, page2: second } };
}

/** After `count` wrong answers: `{ error, reset }`, reset true once no attempt is left. */
export function wrongAnswer(count) {
  const remaining = kMaxWrongAnswers - count;
  if (remaining <= 0) return { error: kClearingVault, reset: true };
  const s = remaining === 1 ? '' : 's';
  return {
    error: `Incorrect ISBN or page numbers. ${remaining} attempt${s} remaining before vault is cleared.`,
    reset: false,
  };
}

// The shared PIN lockout answers the check with one of these texts while it holds.
const kLockoutPrefixes = ['Too many failed attempts', 'PIN blocked after too many failed attempts'];

/**
 * How a failed check is shown: a lockout text as it is, without the reset button; any other
 * failure as unreadable credentials, with the reset button.
 */
export function identityFailure(text) {
  const message = String(text);
  if (kLockoutPrefixes.some((prefix) => message.startsWith(prefix))) return { error: message, offerReset: false };
  return { error: kCredentialsFailurePrefix + message, offerReset: true };
}

/**
 * Erases the vault; resolves with null when it did (the caller reloads the page), else with the
 * text to show ("Reset failed: {error}"), and the page stays.
 */
export async function resetVault(invoke) {
  try {
    await invoke('reset_to_initialization');
    return null;
  } catch (error) {
    return kResetFailedPrefix + error;
  }
}
