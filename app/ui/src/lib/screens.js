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

/** The overlay dialogs of the main shell; the root holds at most one of them open. */
export const Dialog = Object.freeze({
  addTotp: 'add-totp',
  pushApprovals: 'push-approvals',
  passkeyApproval: 'passkey-approval',
  passkeyManager: 'passkey-manager',
});

/** The main shell's current view: "totp" until another is selected. */
export function currentView(state) {
  return state.view ?? View.totp;
}

/**
 * The state after selecting an activity (the activity bar, or "navigate-to-view"): the named view
 * ("totp" for "settings"), and the settings panel open only for "settings".
 */
export function selectActivity(name) {
  return {
    view: name === View.settings ? View.totp : name,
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

/** "clear-panels": the TOTP view, the settings panel and the open dialog closed. */
export const kClearedPanels = Object.freeze({ view: View.totp, settingsOpen: false, dialog: null });
