// The lock screen's rules: the six digit boxes (typing, Backspace, paste), how a failed PIN check
// is shown, and when the passphrase form is offered instead of the PIN.

export const kPinLength = 6;
// The example PIN that the hints and placeholders show: page 204 and page 036.
export const kExamplePin = '204036';
export const kInvalidPin = 'Invalid PIN. Please try again.';
// The daemon asks for a one-time activation of its TPM storage by the passphrase.
const kTpmNotProvisioned = 'TPM_NOT_PROVISIONED';
// The daemon holds no PIN unlock: only the passphrase opens it.
const kPinUnlockNotSetUp = 'PIN unlock is not set up';
// The application's block after too many wrong PINs; the passphrase lifts it.
const kPinBlocked = 'PIN blocked';
// The passphrase forms need this many words.
export const kMinimumPassphraseWords = 6;

export const emptyDigits = () => Array(kPinLength).fill('');

/** A box takes an empty value or exactly one decimal digit; anything else is ignored. */
export function acceptsDigit(value) {
  return value === '' || /^[0-9]$/.test(value);
}

/**
 * Typing `value` into box `index`: null when it is ignored, else `{ digits, focus, submit }` where
 * focus is the box to focus next (or null) and submit says that all six are filled by a digit typed
 * into the last box.
 */
export function typeDigit(digits, index, value) {
  if (!acceptsDigit(value)) return null;
  const next = digits.slice();
  next[index] = value;
  const typed = value !== '';
  const focus = typed && index < kPinLength - 1 ? index + 1 : null;
  const submit = typed && index === kPinLength - 1 && next.every((d) => d !== '');
  return { digits: next, focus, submit };
}

/** Backspace in box `index`: the box to focus, or null when the focus stays. */
export function backspaceFocus(digits, index) {
  return digits[index] === '' && index > 0 ? index - 1 : null;
}

/**
 * Pasting `text`: its digits (at most six) overwrite the boxes from the first on; the other boxes
 * keep theirs. Returns `{ digits, focus }`; pasting never submits.
 */
export function pasteDigits(digits, text) {
  const pasted = String(text)
    .replace(/[^0-9]/g, '')
    .slice(0, kPinLength);
  const next = digits.slice();
  for (let i = 0; i < pasted.length; i += 1) next[i] = pasted[i];
  return { digits: next, focus: Math.min(pasted.length, kPinLength - 1) };
}

export const isComplete = (digits) => digits.length === kPinLength && digits.every((d) => d !== '');

/** The words of a passphrase: runs of non-blank characters of the trimmed text. */
export function countWords(text) {
  const trimmed = String(text).trim();
  return trimmed === '' ? 0 : trimmed.split(/\s+/).length;
}

export const PassphraseReason = Object.freeze({
  tpm: 'tpm',
  notSetUp: 'not-set-up',
  blocked: 'blocked',
});

/** The passphrase form's heading for each reason it is offered. */
export const kPassphraseHeadings = Object.freeze({
  [PassphraseReason.tpm]: 'One-time TPM activation',
  [PassphraseReason.notSetUp]: 'Passphrase required',
  [PassphraseReason.blocked]: 'PIN blocked',
});

/**
 * What a failed `validate_pin` shows: `{ error, passphrase }`, where error is the text of the error
 * line and passphrase the reason the passphrase form is offered (null: it is not). The TPM
 * activation clears the error; the other two keep the text that explains them.
 */
export function pinFailure(text) {
  const message = String(text);
  if (message.includes(kTpmNotProvisioned)) return { error: '', passphrase: PassphraseReason.tpm };
  if (message.includes(kPinUnlockNotSetUp)) return { error: message, passphrase: PassphraseReason.notSetUp };
  if (message.startsWith(kPinBlocked)) return { error: message, passphrase: PassphraseReason.blocked };
  return { error: message, passphrase: null };
}

// Each page fills three digits of the PIN.
const kMaxPinPage = 999;

/**
 * The PIN that two page numbers make: each zero-padded to three digits. A page above 999 cannot be
 * written in three digits, so such answers make no PIN: null.
 */
export function pinFromPages(page1, page2) {
  if (page1 > kMaxPinPage || page2 > kMaxPinPage) return null;
  return `${String(page1).padStart(3, '0')}${String(page2).padStart(3, '0')}`;
}
