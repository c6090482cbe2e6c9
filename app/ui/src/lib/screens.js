// Which screen the window shows, and which view the main shell shows, from the root state alone.

export const Screen = Object.freeze({
  quarantine: 'quarantine',
  starting: 'starting',
  identityCheck: 'identity-check',
  installWizard: 'install-wizard',
  vaultCreation: 'vault-creation',
  setupWizard: 'setup-wizard',
  lock: 'lock',
  shell: 'shell',
});

/** The first matching line decides: the order is the order of precedence. */
export function chooseScreen(state) {
  if (state.quarantined) return Screen.quarantine;
  if (state.starting) return Screen.starting;
  if (state.identityCheck) return Screen.identityCheck;
  if (state.installWizard) return Screen.installWizard;
  if (!state.vaultConfigured) return Screen.vaultCreation;
  if (!state.pinSetUp) return Screen.setupWizard;
  if (!state.unlocked) return Screen.lock;
  return Screen.shell;
}

export const View = Object.freeze({
  totp: 'totp',
  authenticator: 'authenticator',
  passwords: 'passwords',
  passkeys: 'passkeys',
  settings: 'settings',
});

/** The main shell's current view; "totp" when no other view is on. */
export function currentView(state) {
  if (state.passwordsView) return View.passwords;
  if (state.authenticatorView) return View.authenticator;
  if (state.passkeysView) return View.passkeys;
  return View.totp;
}

/**
 * The state after selecting an activity (the activity bar, or "navigate-to-view"): each of the three
 * views is on only for its own name, and the settings panel is open only for "settings".
 */
export function selectActivity(name) {
  return {
    passwordsView: name === View.passwords,
    authenticatorView: name === View.authenticator,
    passkeysView: name === View.passkeys,
    settingsOpen: name === View.settings,
  };
}

// "navigate-to-view" names the password view "password"; the others by their view names.
const kNavigationTargets = {
  totp: { view: View.totp, keepOpen: false },
  password: { view: View.passwords, keepOpen: true },
  authenticator: { view: View.authenticator, keepOpen: true },
  settings: { view: View.settings, keepOpen: true },
};

/**
 * What "navigate-to-view" does with its payload: `{ patch, keepOpen }`, where keepOpen says that the
 * window is to stay open for the user; null for a payload that names no view (nothing changes).
 */
export function navigateToView(payload) {
  const target = Object.hasOwn(kNavigationTargets, payload) ? kNavigationTargets[payload] : null;
  if (!target) return null;
  return { patch: selectActivity(target.view), keepOpen: target.keepOpen };
}

/** "clear-panels": every view off, the settings panel and every overlay dialog closed. */
export const kClearedPanels = Object.freeze({
  passwordsView: false,
  authenticatorView: false,
  passkeysView: false,
  settingsOpen: false,
  addTotpDialog: false,
  pushApprovalsDialog: false,
  passkeyApprovalDialog: false,
  passkeyManagerDialog: false,
});
