// The choice of screen and view from the root state, and the state that navigation sets.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  chooseScreen,
  currentView,
  kClearedPanels,
  navigateToView,
  Screen,
  selectActivity,
  View,
} from '../../src/lib/screens.js';

const kReady = { starting: false, vaultConfigured: true, pinSetUp: true, unlocked: true };

describe('chooseScreen', () => {
  const cases = [
    [{ ...kReady, quarantined: true, starting: true, identityCheck: true }, Screen.quarantine],
    [{ ...kReady, starting: true, identityCheck: true }, Screen.starting],
    [{ ...kReady, identityCheck: true, installWizard: true }, Screen.identityCheck],
    [{ ...kReady, installWizard: true }, Screen.installWizard],
    [{ ...kReady, vaultConfigured: false, pinSetUp: false, unlocked: false }, Screen.vaultCreation],
    [{ ...kReady, pinSetUp: false, unlocked: false }, Screen.setupWizard],
    [{ ...kReady, unlocked: false }, Screen.lock],
    [kReady, Screen.shell],
  ];
  for (const [state, screen] of cases) {
    it(screen, () => assert.equal(chooseScreen(state), screen));
  }
});

describe('currentView', () => {
  const cases = [
    [{}, View.totp],
    [{ view: View.passkeys }, View.passkeys],
    [{ view: View.passwords, settingsOpen: true }, View.passwords],
    [{ settingsOpen: true }, View.totp],
  ];
  for (const [state, view] of cases) {
    it(`${JSON.stringify(state)} -> ${view}`, () => assert.equal(currentView(state), view));
  }
});

describe('selectActivity', () => {
  it('shows only the named view and closes the settings panel', () => {
    const state = { view: View.passkeys, settingsOpen: true, ...selectActivity(View.authenticator) };
    assert.equal(currentView(state), View.authenticator);
    assert.equal(state.settingsOpen, false);
  });
  it('opens the settings panel only for "settings", over the TOTP view', () => {
    assert.deepEqual(selectActivity(View.settings), { view: View.totp, settingsOpen: true });
  });
});

describe('navigateToView', () => {
  const cases = [
    ['totp', View.totp, false, false],
    ['password', View.passwords, false, true],
    ['authenticator', View.authenticator, false, true],
    ['settings', View.totp, true, true],
  ];
  for (const [payload, view, settingsOpen, keepOpen] of cases) {
    it(`"${payload}" shows ${view}${settingsOpen ? ' with the settings open' : ''}`, () => {
      const navigation = navigateToView(payload);
      const state = { view: View.passkeys, ...navigation.patch };
      assert.equal(currentView(state), view);
      assert.equal(state.settingsOpen, settingsOpen);
      assert.equal(navigation.keepOpen, keepOpen);
    });
  }
  for (const payload of [
    'passkeys',
    'passwords',
    'TOTP',
    '',
    null,
    undefined,
    42,
    { view: 'totp' },
    'toString',
    '__proto__',
  ]) {
    it(`${JSON.stringify(payload) ?? 'undefined'} changes nothing`, () => assert.equal(navigateToView(payload), null));
  }
});

describe('clear-panels', () => {
  it('shows the TOTP view with the settings panel and every dialog closed', () => {
    assert.deepEqual(kClearedPanels, { view: View.totp, settingsOpen: false, dialog: null });
  });
});
