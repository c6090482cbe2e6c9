// The TOTP views' logic: code display, the countdown ring, the add dialog's checks and the URI import,
// and the budget that bounds how often the list asks the enclave for codes.

export const kNoCode = '------';

/** "123 456" for "123456", "123 456 78" for "12345678": groups of three from the left. */
export function groupCode(code) {
  return code.match(/.{1,3}/g)?.join(' ') ?? '';
}

/** Seconds left in the current period at `seconds` since the epoch: from `period` down to 1. */
export function remainingSeconds(seconds, period) {
  return period - (Math.floor(seconds) % period);
}

/** Which period `seconds` since the epoch fall in: a new code belongs to each new index. */
export function periodIndex(seconds, period) {
  return Math.floor(Math.floor(seconds) / period);
}

/** The ring's colour: success above half the period, warning above a fifth, else error. */
export function ringColour(remaining, period) {
  const fraction = remaining / period;
  if (fraction > 0.5) return 'var(--success-text)';
  if (fraction > 0.2) return 'var(--accent-warning)';
  return 'var(--error-text)';
}

/** The ring's dash pattern for the remaining fraction (the circle's length is 100). */
export function ringDash(remaining, period) {
  return `${(100 * remaining) / period}, 100`;
}

/** A card's key: site, "-", username. */
export function accountKey({ site, username }) {
  return `${site}-${username}`;
}

/** What the secret field holds after an edit: upper case, no white space anywhere. */
export function normaliseSecret(text) {
  return text.toUpperCase().replace(/\s+/g, '');
}

const kBase32Secret = /^[A-Z2-7]+=*$/;
const kBase32Alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

/** RFC 4648 Base32 of byte values, upper case and without padding. */
export function base32Encode(bytes) {
  let out = '';
  let buffer = 0;
  let bits = 0;
  for (const byte of bytes) {
    buffer = (buffer << 8) | (byte & 0xff);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(buffer >> bits) & 31];
    }
    buffer &= (1 << bits) - 1;
  }
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

/** The manual form's first failing check as its message, or null when the form may be sent. */
export function manualEntryError({ site, username, secret }) {
  if (!site.trim()) return 'Site is required';
  if (!username.trim()) return 'Username is required';
  if (!secret.trim()) return 'Secret key is required';
  if (!kBase32Secret.test(secret.trim().toUpperCase())) {
    return 'Invalid Base32 secret key. Should only contain A-Z and 2-7.';
  }
  return null;
}

/** The arguments of `add_totp_config` from the manual form. */
export function addTotpArguments(form) {
  const site = form.site.trim();
  const username = form.username.trim();
  return {
    site,
    username,
    secret: form.secret.toUpperCase().trim(),
    issuer: form.issuer.trim() || site,
    account: form.account.trim() || username,
    algorithm: form.algorithm,
    digits: Number(form.digits),
    period: Number(form.period),
  };
}

/** The URI field's check before it is sent: its message, or null. The prefix is checked untrimmed. */
export function uriError(text) {
  if (!text.trim()) return 'otpauth:// URI is required';
  if (!text.startsWith('otpauth://')) return 'Invalid URI format. Must start with otpauth://';
  return null;
}

/**
 * The manual form's fields from a parse result's `config`: the account "Issuer:user" gives the
 * username after the colon and, without an issuer, the site before it; the secret comes as the
 * Base32 of the parsed bytes, so the user does not type it again.
 */
export function fieldsFromUri(config) {
  const account = config.account ?? '';
  const pieces = account.split(':');
  const issuer = config.issuer ?? '';
  const site = issuer || (pieces.length >= 2 ? pieces[0] : '');
  return {
    site,
    username: pieces.length >= 2 ? pieces[1] : account,
    issuer,
    account,
    secret: base32Encode(config.secret ?? []),
    algorithm: config.algorithm,
    digits: Number(config.digits),
    period: Number(config.period),
  };
}

/** The verify step's check: its message, or null when the code may be sent. */
export function testCodeError(code) {
  if (!code) return 'Test code is required';
  if (!/^\d{6,8}$/.test(code)) return 'Test code should be 6-8 digits';
  return null;
}

/**
 * A sliding window of `limit` takes in any `windowMs`: take() answers whether one more is allowed now
 * and, when it is, counts it.
 */
export function createBudget({ limit, windowMs, now }) {
  const taken = [];
  return {
    take() {
      const t = now();
      while (taken.length > 0 && taken[0] <= t - windowMs) taken.shift();
      if (taken.length >= limit) return false;
      taken.push(t);
      return true;
    },
  };
}
