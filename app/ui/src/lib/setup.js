// The two flows that set up a vault: their field rules, step checks, the record they send and the
// order of their completion calls. Pure logic over an `invoke(name, args)` function.
import { countWords, kMinimumPassphraseWords, pinFromPages } from './pin.js';

export const kMinimumPage = 1;
export const kMaximumPage = 999;
export const kMinimumLength = 16;
export const kMaximumLength = 64;
export const kMaximumPhotoBytes = 1_048_576;
// The recommended passphrase length in words.
export const kRecommendedWords = 8;

const isInteger = (text) => /^[0-9]+$/.test(String(text).trim());
const readInteger = (text) => Number.parseInt(String(text).trim(), 10);

/**
 * The ISBN as set-up sends it: its decimal digits, and a final check character "X" (either case,
 * sent upper-cased) when it is the last digit-like character; everything else is dropped.
 */
export function isbnForSetup(text) {
  const kept = String(text).replace(/[^0-9xX]/g, '');
  const digits = kept.replace(/[xX]/g, '');
  return /[xX]$/.test(kept) ? `${digits}X` : digits;
}

// An ISBN has 10 digits (the last may be the check character X) or 13.
export const kMinimumIsbnDigits = 10;
export const kMaximumIsbnDigits = 13;
export const kIsbnRule = '10-13 digits (with or without hyphens)';
export const kIsbnRefused = `ISBN must have ${kIsbnRule}`;

/** Whether the ISBN as typed has 10 to 13 digits (a final X counting as one). */
export function isbnHasDigits(text) {
  const length = isbnForSetup(text).length;
  return length >= kMinimumIsbnDigits && length <= kMaximumIsbnDigits;
}

/** The PIN wizard's ISBN field takes digits and hyphens, and one "X" at the end. */
export const acceptsWizardIsbn = (value) => /^[0-9-]*[xX]?$/.test(value);
/** The PIN wizard's page fields take at most three digits. */
export const acceptsWizardPage = (value) => /^[0-9]{0,3}$/.test(value);

const validPage = (text) => isInteger(text) && readInteger(text) >= kMinimumPage && readInteger(text) <= kMaximumPage;

/** Whether the PIN wizard's step `index` lets "Next →" go on. */
export function wizardStepValid(index, answers) {
  switch (index) {
    case 0:
      return isbnHasDigits(answers.isbn);
    case 1:
      return [answers.page1, answers.page2].every((page) => page.length === 3 && validPage(page));
    case 2:
      return answers.template1.includes('{username}');
    case 3:
      return answers.template2.includes('{site}');
    case 4:
      return answers.defaultUsername.trim() !== '';
    default:
      return true;
  }
}

/**
 * The vault creation form's check of step 1 to 5: `{ field, text }` for the first field the step
 * refuses (shown beside that field), or null when it may go on. Nothing reaches the application
 * before every step has passed.
 */
export function vaultStepCheck(step, form) {
  const refuse = (field, text) => ({ field, text });
  switch (step) {
    case 1:
      if (form.isbn.trim() === '') return refuse('isbn', 'Please enter a book ISBN');
      // Letters are no digits: "my favourite novel" would be stored as an empty ISBN.
      if (!isbnHasDigits(form.isbn)) return refuse('isbn', kIsbnRefused);
      if (form.page1 === '' || form.page2 === '') return refuse('pages', 'Please enter both page numbers');
      if (![form.page1, form.page2].every((page) => isInteger(page) && readInteger(page) >= kMinimumPage)) {
        return refuse('pages', 'Page numbers must be positive integers');
      }
      // The two pages form the PIN, three digits each.
      if (![form.page1, form.page2].every(validPage)) return refuse('pages', 'Page numbers must be between 1 and 999');
      return null;
    case 2:
      return form.template1.trim() !== '' && form.template1.includes('{username}')
        ? null
        : refuse('template1', 'Template 1 must include {username}');
    case 3:
      return form.template2.trim() !== '' && form.template2.includes('{site}')
        ? null
        : refuse('template2', 'Template 2 must include {site}');
    case 4:
      return countWords(form.passphrase) >= kMinimumPassphraseWords
        ? null
        : refuse('passphrase', 'Passphrase must be at least 6 words (8 recommended)');
    case 5: {
      if (form.defaultUsername.trim() === '') return refuse('defaultUsername', 'Please enter a default username');
      const length = readInteger(form.passwordLength);
      if (!isInteger(form.passwordLength) || length < kMinimumLength || length > kMaximumLength) {
        return refuse('passwordLength', 'Password length must be between 16 and 64');
      }
      return null;
    }
    default:
      return null;
  }
}

/** The text of `vaultStepCheck`, or null. */
export const vaultStepError = (step, form) => vaultStepCheck(step, form)?.text ?? null;

/** The PIN two page fields make, or null while either is not a page number 1 to 999. */
export function pinPreview(page1, page2) {
  return validPage(page1) && validPage(page2) ? pinFromPages(readInteger(page1), readInteger(page2)) : null;
}

/** The word count under the passphrase field: `{ text, ok }`, or null before any word. */
export function passphraseWordHint(passphrase) {
  const n = countWords(passphrase);
  if (n === 0) return null;
  const words = `${n} word${n === 1 ? '' : 's'}`;
  if (n >= kRecommendedWords) return { text: `${words} ✓`, ok: true };
  if (n >= kMinimumPassphraseWords) return { text: `${words} (8 recommended)`, ok: true };
  return { text: `${words} — need 6+`, ok: false };
}

/** The photo step's check of a chosen file: the error text, or null. */
export function photoFileError(file) {
  if (!String(file.type ?? '').startsWith('image/')) return 'Please select an image file';
  if (file.size > kMaximumPhotoBytes) return 'Photo must be less than 1MB';
  return null;
}

/** The bytes of a Base64 data URL (the part after its comma), as numbers 0 to 255. */
export function dataUrlBytes(dataUrl) {
  const binary = atob(dataUrl.slice(dataUrl.indexOf(',') + 1));
  // A plain loop, as photoBytes: a mebibyte through Array.from's iterator is several times slower.
  const bytes = new Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The record `setup_passphrases` receives as `data`. */
export function passphraseData({ isbn, page1, page2, template1, template2, defaultUsername, passwordLength }) {
  return {
    isbn: isbnForSetup(isbn),
    page1: readInteger(page1),
    page2: readInteger(page2),
    template1,
    template2,
    default_username: defaultUsername,
    password_length: readInteger(passwordLength),
  };
}

/**
 * The vault creation form's completion. Each call passes the gate of the one before it: the PIN is
 * set while nothing is set up yet (or an old one is replaced), the answers are stored, the
 * passphrase unlocks the daemon and the application, the PIN opens the daemon's PIN unlock, and
 * the photo is saved last. The first failure stops the chain; what was stored stays stored.
 * Resolves with null, or the failure's text.
 */
export async function completeVaultCreation(invoke, form, photoDataUrl) {
  const data = passphraseData({
    ...form,
    template1: form.template1.trim(),
    template2: form.template2.trim(),
    defaultUsername: form.defaultUsername.trim(),
  });
  try {
    await invoke('setup_pin', { page1: data.page1, page2: data.page2 });
    await invoke('setup_passphrases', { data });
    await invoke('unlock_session', { pepper: form.passphrase.trim() });
    if ((await invoke('validate_pin', { pin: pinFromPages(data.page1, data.page2) })) !== true) {
      return 'The new PIN was not accepted';
    }
    if (photoDataUrl) await invoke('save_verification_photo', { photoData: dataUrlBytes(photoDataUrl) });
    return null;
  } catch (error) {
    return String(error);
  }
}

/**
 * The PIN wizard's completion over a configured vault: the daemon is started (its failure is left
 * to the calls after it), the answers are stored while no PIN exists, then the PIN is set. The
 * caller then shows the lock screen, where the PIN unlocks both sides. Resolves with null or the
 * failure's text.
 */
export async function completePinWizard(invoke, answers) {
  const data = passphraseData(answers);
  try {
    try {
      await invoke('start_enclave');
    } catch {
      // A daemon that did not start answers the next call with its own failure.
    }
    await invoke('setup_passphrases', { data });
    await invoke('setup_pin', { page1: data.page1, page2: data.page2 });
    return null;
  } catch (error) {
    return String(error);
  }
}
