// The installation wizard's steps, flags, badges, next-button rule and completion summary.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  browserBadge,
  completionSummary,
  flagsFromStatus,
  nextDisabled,
  showsManifestButton,
  wizardSteps,
} from '../../src/lib/install.js';

const status = {
  browsers: [
    { browser_type: 'Chrome', installed: true },
    { browser_type: 'firefox', installed: false },
  ],
  native_host_installed: true,
};

describe('the installation wizard', () => {
  it('has seven steps, and the Reinstall step first only in upgrade mode', () => {
    assert.equal(wizardSteps(false).length, 6);
    assert.deepEqual(
      wizardSteps(true).map((s) => s.title),
      ['Reinstall', 'Native Host', 'Services', 'Chrome/Chromium', 'Firefox', 'Extensions', 'Complete'],
    );
  });

  it('copies the flags from the status and never turns one off', () => {
    const flags = flagsFromStatus(status, { services: true });
    assert.deepEqual(flags, {
      nativeHost: true,
      services: true,
      chrome: false,
      chromium: false,
      firefox: false,
      extensions: false,
    });
    assert.equal(flagsFromStatus({ native_host_installed: false }, flags).nativeHost, true);
  });

  it('badges browsers ignoring case, but shows manifest buttons only for an exact installed type', () => {
    assert.deepEqual(browserBadge(status, 'Chrome'), { installed: true, text: 'Detected' });
    assert.deepEqual(browserBadge(status, 'Firefox'), { installed: false, text: 'Not Found' });
    assert.equal(browserBadge(status, 'Chromium'), null);
    assert.equal(browserBadge(null, 'Chrome'), null);
    assert.equal(showsManifestButton(status, 'Chrome'), true);
    assert.equal(showsManifestButton({ browsers: [{ browser_type: 'chrome', installed: true }] }, 'Chrome'), false);
  });

  it('holds the next button on Reinstall until the replace, and on Native Host and Complete until the host', () => {
    const cases = [
      ['Reinstall', { upgrade: true, previousRemoved: false }, true],
      ['Reinstall', { upgrade: true, previousRemoved: true }, false],
      ['Native Host', { nativeHost: false }, true],
      ['Complete', { nativeHost: false }, true],
      ['Complete', { nativeHost: true }, false],
      ['Firefox', { nativeHost: false }, false],
    ];
    for (const [title, state, disabled] of cases)
      assert.equal(nextDisabled(title, state), disabled, `${title} ${JSON.stringify(state)}`);
  });

  it('sums up with "close" for an installed browser left out and "remove" for an absent one', () => {
    const flags = {
      nativeHost: true,
      services: false,
      chrome: false,
      chromium: false,
      firefox: false,
      extensions: true,
    };
    const summary = completionSummary(flags, status);
    assert.equal(summary.icon, 'warning');
    assert.deepEqual(
      summary.items.map((i) => [i.state, i.word]),
      [
        ['complete', 'done'],
        ['skipped', 'remove'],
        ['skipped', 'close'],
        ['skipped', 'remove'],
        ['skipped', 'remove'],
        ['complete', 'done'],
      ],
    );
    assert.equal(completionSummary({ ...flags, firefox: true }, status).icon, 'done');
    assert.deepEqual(completionSummary({ ...flags, nativeHost: false }, status).items[0], {
      label: 'Native Messaging Host',
      state: 'incomplete',
      word: 'close',
    });
  });
});
