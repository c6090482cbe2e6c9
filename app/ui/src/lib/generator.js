// The password generator's logic: how sites and usernames are normalised, the keys its records live
// under, the records it writes, the note's limits, and the SSO counter catch-up.

// The site key, the same rule as the application's bridge applies to a browser's address (and the
// same table of cases, common/tests/fixtures/site_keys.json), so the generator and the browser give
// one site one password, one counter and one note.

// A first label set aside before the reduction (only from hosts of three or more labels).
const kSetAsideFirstLabels = new Set(['www', 'm', 'mobile', 'wap']);
// Second-to-last labels under which a site key takes three labels (example.co.uk).
const kSecondLevelLabels = new Set(['co', 'com', 'org', 'net', 'gov', 'edu', 'ac']);
// Four decimal numbers of 0 to 255 without leading zeros, as a browser writes an IPv4 address.
const kIpv4Address = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
const kPort = /^(:\d*)?$/;

/** The host of an absolute URL as a browser reads it, or null when the text is none or has no host. */
function urlHost(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  // A URL writes "//" after its scheme exactly when it has a host.
  return url.href.startsWith(`${url.protocol}//`) ? url.hostname : null;
}

const isAddressHost = (host) => kIpv4Address.test(host) || (host.startsWith('[') && host.endsWith(']'));

/** An IPv6 address as a browser writes it, in brackets, or null. */
const ipv6Host = (text) => urlHost(`http://[${text}]/`);

/** The address that a text with no URL host is or begins with (before a port or path), or null. */
function leadingAddress(text) {
  const head = text.split(/[/?#]/, 1)[0];
  if (head.startsWith('[')) {
    const close = head.indexOf(']');
    return close >= 0 && kPort.test(head.slice(close + 1)) ? ipv6Host(head.slice(1, close)) : null;
  }
  const colons = head.split(':').length - 1;
  if (colons <= 1) {
    const address = head.split(':', 1)[0];
    return kIpv4Address.test(address) && kPort.test(head.slice(address.length)) ? address : null;
  }
  return ipv6Host(head);
}

function reduceHost(host) {
  const labels = host.split('.');
  const kept = labels.length >= 3 && kSetAsideFirstLabels.has(labels[0]) ? labels.length - 1 : labels.length;
  let taken = kept;
  if (kept > 2) taken = kSecondLevelLabels.has(labels[labels.length - 2]) ? 3 : 2;
  return labels.slice(-taken).join('.');
}

/**
 * A site as the generator names it, its site key: the host of a URL (a text beginning with "www."
 * read as a web address), an IP address kept whole, else the host's last two labels (three under a
 * second-level label such as "co"), lower-cased.
 */
export function normalizeSite(text) {
  const site = String(text).trim();
  let host = urlHost(site);
  if (host === null && site.startsWith('www.')) host = urlHost(`https://${site}`);
  if (host !== null && isAddressHost(host)) return host;
  if (host === null) {
    const address = leadingAddress(site);
    if (address !== null) return address;
  }
  return reduceHost(host ?? site).toLowerCase();
}

export const normalizeUsername = (text) => String(text).trim().toLowerCase();

export const metadataKey = (site, id) => `${site}#${id}`;
export const ssoKey = (domain) => `sso:${domain}`;
export const noteKey = (site, username) => `${site}#${normalizeUsername(username)}`;

/** The built-in sign-on providers, the first the default; each is known by its own domain. */
export const kSsoProviders = Object.freeze([
  { name: 'Google', domain: 'google.com' },
  { name: 'Apple', domain: 'apple.com' },
  { name: 'Microsoft', domain: 'microsoft.com' },
  { name: 'GitHub', domain: 'github.com' },
  { name: 'Amazon', domain: 'amazon.com' },
  { name: 'Facebook', domain: 'facebook.com' },
]);

export const providerByDomain = (domain) => kSsoProviders.find((p) => p.domain === domain) ?? null;

export const kLengths = Object.freeze([20, 32, 64]);
export const SymbolsMode = Object.freeze({ symbols: 'symbols', alphanumeric: 'alphanumeric' });

/** The Generator tab's record: its own length always, the empty symbol set for letters and digits only. */
export function generatorRecord(id, username, length, mode) {
  const record = { flags: 0, length_override: length };
  if (mode === SymbolsMode.alphanumeric) record.allowed_symbols = '';
  record.username_ids = [id];
  record.usernames = [username];
  return record;
}

/** The SSO tab's record: the provider account's username alone. */
export const ssoRecord = (username) => ({ flags: 0, username_ids: [0], usernames: [username] });

/** The customisation a stored record gives: `{ hasOverride, length, mode }`. */
export function customisationOf(record, defaultLength) {
  if (!record) return { hasOverride: false, length: defaultLength, mode: SymbolsMode.symbols };
  const hasOverride = record.length_override !== undefined && record.length_override !== null;
  return {
    hasOverride,
    length: hasOverride ? record.length_override : defaultLength,
    mode: record.allowed_symbols === '' ? SymbolsMode.alphanumeric : SymbolsMode.symbols,
  };
}

/** The registry id of `username` among [id, name] pairs, or null. */
export function registryId(pairs, username) {
  const pair = (pairs ?? []).find(([, name]) => name === username);
  return pair ? pair[0] : null;
}

/** The registry cache with [id, username] added, replacing a pair of the same id. */
export function withRegistryPair(pairs, id, username) {
  return [...pairs.filter(([other]) => other !== id), [id, username]];
}

export const kNoteMaxLines = 12;
export const kNoteMaxLineLength = 64;

// Lengths in code points, as the application counts a note's characters.
const codePoints = (text) => Array.from(text);

/** A note within its limits: the first 12 lines, each cut to 64 code points. */
export function trimNote(text) {
  return String(text)
    .split('\n')
    .slice(0, kNoteMaxLines)
    .map((line) => codePoints(line).slice(0, kNoteMaxLineLength).join(''))
    .join('\n');
}

/** The note editor's counter: "{lines}/12 · {length of the last line}/64". */
export function noteCounter(text) {
  const lines = String(text).split('\n');
  return `${lines.length}/${kNoteMaxLines} · ${codePoints(lines[lines.length - 1]).length}/${kNoteMaxLineLength}`;
}

/** The SSO counter field: the larger of 1 and the typed integer; an unreadable entry gives 1. */
export function ssoCounterInput(text) {
  const value = Number.parseInt(text, 10);
  return Number.isNaN(value) ? 1 : Math.max(1, value);
}

export const kMaxCatchUpRotations = 1000;
export const kTooFarBehind = 'The stored counter is more than 1000 versions behind';

/**
 * Brings the stored counter under `key` up to `target` by rotations. Stops at the first failure
 * and after 1000 rotations; resolves with null, or the text to show.
 */
export async function catchUpCounter(invoke, key, username, target) {
  let stored;
  try {
    stored = await invoke('get_password_counter', { site: key, username });
  } catch (error) {
    return String(error);
  }
  for (let rotations = 0; stored < target; rotations += 1) {
    if (rotations === kMaxCatchUpRotations) return kTooFarBehind;
    try {
      stored = await invoke('rotate_password', { site: key, username });
    } catch (error) {
      return String(error);
    }
  }
  return null;
}

// The application's answer when the daemon's session has lapsed.
const kSessionLocked = 'SESSION_LOCKED';
export const kSsoSessionExpired = 'App session expired — lock and unlock the app to resume';

/** The SSO tab's error line for a failure text. */
export const ssoErrorText = (text) => (String(text).includes(kSessionLocked) ? kSsoSessionExpired : String(text));

/** A command failure's text, or `fallback` when it carries none. */
export const failureText = (error, fallback) => (error ? String(error) : fallback);

/** A fresh session id for the session-code commands. */
export const sessionId = (now = Date.now()) => `generator-${now}`;

/**
 * The customisation of a site and username as stored: `{ counter, hasOverride, length, mode,
 * registry }`, registry being a fresh registry that replaces the cache (or null to keep it). A
 * username the registry does not know has no stored customisation; every failure gives the
 * defaults.
 */
export async function lookupCustomisation(invoke, { site, username, registry, defaultLength }) {
  const defaults = { counter: 0, ...customisationOf(null, defaultLength), registry: null };
  site = normalizeSite(site);
  username = normalizeUsername(username);
  if (!site || !username) return defaults;
  try {
    let fresh = null;
    let id = registryId(registry, username);
    if (id === null) {
      const pairs = (await invoke('get_username_registry'))?.usernames ?? [];
      id = registryId(pairs, username);
      if (id !== null) fresh = pairs;
    }
    if (id === null) return { ...defaults, registry: fresh };
    let record = null;
    try {
      record = await invoke('get_site_metadata', { site: metadataKey(site, id) });
    } catch {
      // No readable record: the defaults.
    }
    let counter = 0;
    try {
      counter = (await invoke('get_password_counter', { site, username })) ?? 0;
    } catch {
      // A counter that cannot be read shows as the first version.
    }
    return { counter, ...customisationOf(record, defaultLength), registry: fresh };
  } catch {
    return defaults;
  }
}

/**
 * Stores the customisation of a site and username: registers the username, then writes its
 * record. Resolves with the registry cache including the username's pair, or null when the
 * registration failed (nothing was stored then). A failed record write is not reported.
 */
export async function saveCustomisation(invoke, { site, username, length, mode, registry }) {
  site = normalizeSite(site);
  username = normalizeUsername(username);
  let id;
  try {
    id = await invoke('register_username', { username });
  } catch {
    return null;
  }
  try {
    await invoke('set_site_metadata', {
      site: metadataKey(site, id),
      metadata: generatorRecord(id, username, length, mode),
    });
  } catch {
    // The password was made; only its customisation is not remembered.
  }
  return withRegistryPair(registry, id, username);
}
