// The installation wizard's logic: its steps, the flags read from the setup status, the browser
// badges, which buttons show, the next button's rule and the completion summary.

// The ids of the system's own browser extension, as the fields' examples and the Firefox default.
export const kDefaultFirefoxId = 'authenticator@hollistern.app';
export const kSampleChromeId = 'abcdefghijklmnopabcdefghijklmnop';

const kReinstall = {
  title: 'Reinstall',
  subtitle: 'Replace authenticator binaries with verified code from this AppImage',
};
const kSteps = [
  { title: 'Native Host', subtitle: 'Install the native messaging host for browser communication' },
  { title: 'Services', subtitle: 'Install systemd services for auto-start at login' },
  { title: 'Chrome/Chromium', subtitle: 'Configure native messaging for Chrome-based browsers' },
  { title: 'Firefox', subtitle: 'Configure native messaging for Firefox' },
  { title: 'Extensions', subtitle: 'Extract browser extension files' },
  { title: 'Complete', subtitle: 'Review and finish setup' },
];

/** The steps in order: the Reinstall step comes first only in upgrade mode. */
export function wizardSteps(upgrade) {
  return upgrade ? [kReinstall, ...kSteps] : [...kSteps];
}

const kStatusFlags = {
  nativeHost: 'native_host_installed',
  services: 'services_installed',
  chrome: 'chrome_manifest_installed',
  chromium: 'chromium_manifest_installed',
  firefox: 'firefox_manifest_installed',
  extensions: 'extensions_extracted',
};

/** The six flags from a status record; a flag that is on stays on. */
export function flagsFromStatus(status, flags) {
  return Object.fromEntries(
    Object.entries(kStatusFlags).map(([flag, field]) => [flag, flags[flag] === true || status?.[field] === true]),
  );
}

function browserEntry(status, name, ignoreCase) {
  const same = (type) => (ignoreCase ? String(type).toLowerCase() === name.toLowerCase() : type === name);
  return (status?.browsers ?? []).find((b) => same(b.browser_type)) ?? null;
}

/** The badge of a browser: { installed, text }, or null when the status does not list it. */
export function browserBadge(status, name) {
  const entry = browserEntry(status, name, true);
  if (!entry) return null;
  return entry.installed ? { installed: true, text: 'Detected' } : { installed: false, text: 'Not Found' };
}

/** Whether the status lists the browser, by its exact type, as installed. */
export function browserInstalled(status, name) {
  return browserEntry(status, name, false)?.installed === true;
}

/** A manifest button shows while its browser is listed as installed (the caller checks the flag). */
export function showsManifestButton(status, name) {
  return browserInstalled(status, name);
}

/** The next button waits for the replace on Reinstall, and for the host on Native Host and Complete. */
export function nextDisabled(title, { upgrade, previousRemoved, nativeHost }) {
  if (title === 'Reinstall') return upgrade && !previousRemoved;
  if (title === 'Native Host' || title === 'Complete') return !nativeHost;
  return false;
}

/** The Complete step's icon word and its six lines: { label, state, word }. */
export function completionSummary(flags, status) {
  const line = (label, done, missing, word) =>
    done ? { label, state: 'complete', word: 'done' } : { label, state: missing, word };
  const browserWord = (name) => (browserInstalled(status, name) ? 'close' : 'remove');
  const items = [
    line('Native Messaging Host', flags.nativeHost, 'incomplete', 'close'),
    line('Systemd Services', flags.services, 'skipped', 'remove'),
    line('Chrome Manifest', flags.chrome, 'skipped', browserWord('Chrome')),
    line('Chromium Manifest', flags.chromium, 'skipped', browserWord('Chromium')),
    line('Firefox Manifest', flags.firefox, 'skipped', browserWord('Firefox')),
    line('Extension Files Extracted', flags.extensions, 'skipped', 'remove'),
  ];
  const icon = flags.nativeHost && (flags.chrome || flags.chromium || flags.firefox) ? 'done' : 'warning';
  return { icon, items };
}
