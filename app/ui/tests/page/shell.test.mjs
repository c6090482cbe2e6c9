// The built page's main shell in Chromium: the application's events, the lock button, the TOTP
// display's timer, the focus check, theme and background, the verification photo and the status bar.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { countCalls, usePageServer } from './harness.mjs';
import { withScreen } from './screens.mjs';

const env = usePageServer();

const kShell = '.app-shell';
const kInstallWizard = '.wizard-container .setup-step-content';
const panelTitle = (page) => page.locator('.panel-header-title').textContent();

/** Opens the page, waits for the main shell, runs `body`, and checks that nothing went wrong. */
const withShell = (options, body) => withScreen(env, options.answers ?? {}, kShell, body, options.clock);

describe('events in the main shell', () => {
  it('"navigate-to-view" selects views, keeps the window open for three of them, and ignores other payloads', async () => {
    await withShell({}, async (t) => {
      await t.page.click('[data-tooltip="Passkeys"]');
      assert.equal(await panelTitle(t.page), 'Passkeys');
      await t.emit('navigate-to-view', 'totp');
      assert.equal(await panelTitle(t.page), 'TOTP Codes');
      await t.emit('navigate-to-view', 'password');
      assert.equal(await panelTitle(t.page), 'Password Generator');
      await t.emit('navigate-to-view', 'settings');
      await t.page.waitForSelector('.settings-panel.open');
      await t.emit('navigate-to-view', 'passkeys');
      await t.page.waitForSelector('.settings-panel.open');
      assert.equal(await panelTitle(t.page), 'TOTP Codes');
      assert.equal(countCalls(await t.calls(), 'keep_window_open'), 2);
    });
  });

  it('"session-locked" shows the lock screen at once', async () => {
    await withShell({}, async (t) => {
      await t.emit('session-locked');
      await t.page.waitForSelector('.pin-entry-screen');
    });
  });

  it('the window-focus event asks whether the session is unlocked and follows the answer', async () => {
    await withShell({ answers: { is_session_unlocked: [{ value: true }, { value: false }] } }, async (t) => {
      await t.emit('window-focus');
      await t.page.waitForSelector('.pin-entry-screen');
    });
  });

  it('a push request opens its dialog and keeps the window open; one dialog at a time; "clear-panels" closes dialogs and views', async () => {
    await withShell({}, async (t) => {
      await t.page.click('[data-tooltip="Passwords"]');
      await t.emit('push-request', { request_id: 'r1' });
      await t.page.waitForSelector('.push-approval-modal');
      await t.emit('show-passkey-manager');
      await t.page.waitForSelector('.passkey-manager-overlay');
      await t.page.waitForSelector('.push-approval-modal', { state: 'detached' });
      assert.equal(countCalls(await t.calls(), 'keep_window_open'), 1);
      await t.emit('clear-panels');
      await t.page.waitForSelector('.modal-overlay', { state: 'detached' });
      await t.page.waitForSelector('.passkey-manager-overlay', { state: 'detached' });
      assert.equal(await panelTitle(t.page), 'TOTP Codes');
    });
  });

  it('"show-password-generator" opens the generator for the site, and "show-setup-wizard" the installation wizard', async () => {
    await withShell({}, async (t) => {
      await t.emit('show-password-generator', { site: 'example.org' });
      await t.page.waitForFunction(() => document.querySelector('#site')?.value === 'example.org');
      await t.emit('show-setup-wizard');
      await t.page.waitForSelector(kInstallWizard);
    });
  });

  it('a second "totp-display" replaces the code and keeps it 35 s from its own arrival', async () => {
    await withShell({ clock: true }, async (t) => {
      await t.page.clock.pauseAt((await t.page.evaluate(() => Date.now())) + 1000);
      await t.emit('totp-display', { site: 'a.com', totp_code: '111 111', username: 'ann' });
      await t.page.clock.runFor(20_000);
      await t.emit('totp-display', { site: 'b.com', totp_code: '222 222', username: 'bob' });
      await t.page.clock.runFor(34_900);
      assert.equal(await t.page.locator('.totp-display .totp-code').textContent(), '222 222');
      assert.equal(await t.page.locator('.totp-display h2').textContent(), 'b.com');
      assert.equal(await t.page.locator('.totp-display .totp-username').textContent(), 'bob');
      await t.page.clock.runFor(200);
      await t.page.waitForSelector('.info-section >> text=TOTP codes will appear here when needed');
    });
  });
});

describe('the lock button', () => {
  it('shows the lock screen once lock_session has answered', async () => {
    await withShell({}, async (t) => {
      await t.page.click('[data-tooltip="Lock"]');
      await t.page.waitForSelector('.pin-entry-screen');
      assert.equal(countCalls(await t.calls(), 'lock_session'), 1);
    });
  });

  it('keeps the shell and shows the failure in the status bar when lock_session fails', async () => {
    await withShell(
      { answers: { lock_session: { error: 'poisoned lock: another task failed inside' } } },
      async (t) => {
        await t.page.click('[data-tooltip="Lock"]');
        await t.page.waitForSelector('.statusbar-text >> text=Lock failed: poisoned lock: another task failed inside');
        assert.equal(await t.page.locator(kShell).count(), 1);
      },
    );
  });
});

describe('the status bar', () => {
  // Under a minute the countdown is bold on its warning chip; its text keeps the bar's own colour.
  const countdownCases = [
    [59, '🕐 Auto-lock in 0:59', 'rgb(185, 28, 28)', '700', 'Locking soon — click to lock now'],
    [60, '🕐 Auto-lock in 1:00', 'rgba(0, 0, 0, 0)', '600', 'Lock'],
    [125, '🕐 Auto-lock in 2:05', 'rgba(0, 0, 0, 0)', '600', 'Lock'],
  ];
  for (const [seconds, text, background, weight, tooltip] of countdownCases) {
    it(`${seconds} s before the lock read "${text}" and the lock button's tooltip "${tooltip}"`, async () => {
      await withShell({ answers: { get_time_until_lock: { value: seconds } } }, async (t) => {
        const countdown = t.page.locator('.autolock-countdown');
        await t.page.waitForSelector(`.autolock-countdown >> text=${text}`);
        // The chip fades over 0.3 s; the end values are the ones that count.
        await t.page.waitForFunction(
          ([c]) => getComputedStyle(document.querySelector('.autolock-countdown')).backgroundColor === c,
          [background],
        );
        assert.equal(await countdown.evaluate((e) => getComputedStyle(e).fontWeight), weight);
        await t.page.waitForSelector(`.lock-btn[data-tooltip="${tooltip}"]`);
      });
    });
  }

  it('shows no countdown while the session has none', async () => {
    await withShell({ answers: { get_time_until_lock: { value: null } } }, async (t) => {
      await t.page.waitForFunction(() => window.__scripted.calls().some((c) => c.name === 'get_time_until_lock'));
      assert.equal(await t.page.locator('.autolock-countdown').isVisible(), false);
    });
  });

  it('reads "Connected" while the enclave answers and "Enclave unreachable" after a failed 30 s check', async () => {
    const answers = { is_enclave_configured: [{ value: true }, { value: true }, { error: 'Broken pipe' }] };
    await withShell({ answers, clock: true }, async (t) => {
      await t.page.waitForSelector('.statusbar-text >> text=Connected');
      await t.page.clock.runFor(30_000);
      await t.page.waitForSelector('.statusbar-text >> text=Enclave unreachable');
    });
  });

  it('switches the theme, stores it, and keeps it after a reload', async () => {
    await withShell({}, async (t) => {
      const theme = () => t.page.evaluate(() => document.documentElement.getAttribute('data-theme'));
      assert.equal(await theme(), 'dark');
      await t.page.click('.statusbar-btn >> text=Light');
      assert.equal(await theme(), '');
      assert.equal(await t.page.evaluate(() => localStorage.getItem('hollistern-theme')), 'light');
      await t.page.reload();
      await t.page.waitForSelector('.statusbar-btn >> text=Dark');
      assert.equal(await theme(), '');
    });
  });

  it('has the stored theme on the root when the page first renders, in both themes', async () => {
    await withShell({}, async (t) => {
      // Records the root's theme at the first content of #root, before any paint.
      await t.page.addInitScript(() => {
        new MutationObserver((_, observer) => {
          const root = document.getElementById('root');
          if (!root || root.childNodes.length === 0) return;
          window.themeAtFirstRender = document.documentElement.getAttribute('data-theme');
          observer.disconnect();
        }).observe(document, { childList: true, subtree: true });
      });
      for (const [button, stored] of [
        [null, 'dark'],
        ['Light', ''],
      ]) {
        if (button) await t.page.click(`.statusbar-btn >> text=${button}`);
        await t.page.reload();
        await t.page.waitForSelector(kShell);
        assert.equal(await t.page.evaluate(() => window.themeAtFirstRender), stored);
      }
    });
  });
});

describe('background mode', () => {
  const cases = [
    ['opaque_background false clears the class', { value: { opaque_background: false } }, false],
    ['an absent opaque_background sets it', { value: {} }, true],
    ['a failed settings read sets it', { error: 'Failed to read settings' }, true],
  ];
  for (const [name, answer, opaque] of cases) {
    it(name, async () => {
      await withShell({ answers: { get_session_settings: answer } }, async (t) => {
        await t.page.waitForFunction(() => document.documentElement.style.getPropertyValue('--bg-opacity') === '0.65');
        assert.equal(await t.page.evaluate(() => document.body.classList.contains('opaque-bg')), opaque);
      });
    });
  }

  it('"background-mode-changed" sets and clears the class', async () => {
    await withShell({ answers: { get_session_settings: { value: { opaque_background: false } } } }, async (t) => {
      await t.page.waitForFunction(() => document.documentElement.style.getPropertyValue('--bg-opacity') !== '');
      await t.emit('background-mode-changed', true);
      assert.equal(await t.page.evaluate(() => document.body.classList.contains('opaque-bg')), true);
      await t.emit('background-mode-changed', false);
      assert.equal(await t.page.evaluate(() => document.body.classList.contains('opaque-bg')), false);
    });
  });
});

describe('the verification photo', () => {
  // A 400 x 200 PNG: red left quarter, green centre half, blue right quarter.
  async function stripedPhoto() {
    const page = await env.browser.newPage();
    try {
      const dataUrl = await page.evaluate(() => {
        const canvas = document.createElement('canvas');
        canvas.width = 400;
        canvas.height = 200;
        const context = canvas.getContext('2d');
        for (const [x, colour] of [
          [0, '#f00'],
          [100, '#0f0'],
          [300, '#00f'],
        ]) {
          context.fillStyle = colour;
          context.fillRect(x, 0, x === 100 ? 200 : 100, 200);
        }
        return canvas.toDataURL('image/png');
      });
      return [...Buffer.from(dataUrl.split(',')[1], 'base64')];
    } finally {
      await page.close();
    }
  }

  it("draws the centre square of a 400 x 200 photo at 80 x 80 with today's date, and hides it for passkeys and settings", async () => {
    const bytes = await stripedPhoto();
    await withShell({ answers: { load_verification_photo: { value: bytes } } }, async (t) => {
      await t.page.waitForSelector('.verification-photo-small');
      // Drawing follows the image's load: wait for the first painted pixel.
      await t.page.waitForFunction(() => {
        const canvas = document.querySelector('.verification-photo-small');
        return canvas.getContext('2d').getImageData(0, 0, 1, 1).data[3] === 255;
      });
      const pixels = await t.page.evaluate(() => {
        const canvas = document.querySelector('.verification-photo-small');
        const data = canvas.getContext('2d').getImageData(0, 0, 80, 80).data;
        const at = (x, y) => Array.from(data.slice((y * 80 + x) * 4, (y * 80 + x) * 4 + 3));
        return {
          size: [canvas.width, canvas.height],
          corners: [at(0, 0), at(79, 0), at(0, 79), at(79, 79), at(40, 40)],
        };
      });
      assert.deepEqual(pixels.size, [80, 80]);
      for (const pixel of pixels.corners) assert.deepEqual(pixel, [0, 255, 0]);
      const today = await t.page.evaluate(() =>
        new Date().toLocaleDateString('en-US', { month: 'short', day: 'numeric' }),
      );
      assert.equal(await t.page.locator('.verification-photo-date').textContent(), today);
      const label = await t.page.locator('.verification-photo-indicator').getAttribute('aria-label');
      assert.equal(label, 'Your verification photo - confirms this is the real app');

      await t.page.click('[data-tooltip="Passkeys"]');
      assert.equal(await t.page.locator('.verification-photo-indicator').count(), 0);
      await t.page.click('[data-tooltip="TOTP Codes"]');
      await t.page.click('[data-tooltip="Settings"]');
      assert.equal(await t.page.locator('.verification-photo-indicator').count(), 0);
    });
  });

  it('cannot be dragged out or saved through the context menu', async () => {
    const bytes = await stripedPhoto();
    await withShell({ answers: { load_verification_photo: { value: bytes } } }, async (t) => {
      const canvas = t.page.locator('.verification-photo-small');
      await canvas.waitFor();
      const prevented = await canvas.evaluate((element) =>
        ['contextmenu', 'dragstart'].map((type) => {
          const event = new Event(type, { cancelable: true, bubbles: true });
          element.dispatchEvent(event);
          return event.defaultPrevented;
        }),
      );
      assert.deepEqual(prevented, [true, true]);
      assert.equal(await canvas.evaluate((e) => getComputedStyle(e).userSelect), 'none');
    });
  });
});
