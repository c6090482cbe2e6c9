// The TOTP list and the add dialog in Chromium: codes only for cards in view within the budget, the
// refresh at each new period (also after the window was hidden), the ring, copy, removal, and the
// dialog's manual and URI modes, its checks, its verify step and the removal of an unverified account.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { countCalls, usePageServer } from './harness.mjs';
import { withScreen } from './screens.mjs';

const env = usePageServer();

const account = (n, extra = {}) => ({
  site: `site${n}.example`,
  username: `user${n}`,
  issuer: `Issuer ${n}`,
  account: `user${n}@site${n}.example`,
  algorithm: 'SHA1',
  digits: 6,
  period: 30,
  ...extra,
});

async function withTotpList(answers, run, clock = false) {
  await withScreen(
    env,
    answers,
    '.app-shell',
    async (t) => {
      if (clock) await t.page.clock.pauseAt(new Date('2027-01-05T10:00:30Z'));
      await t.page.click('[data-tooltip="2FA / MFA"]');
      await t.page.waitForSelector('.totp-manager');
      // The view's effects run after a frame, and frames follow the installed clock.
      if (clock) await t.page.clock.runFor(100);
      await run(t);
    },
    clock,
  );
}

const argsOf = async (t, name) => (await t.calls()).filter((c) => c.name === name).map((c) => c.args);
const codeOf = (page, n) =>
  page.locator(`.totp-account-card[data-key="site${n}.example-user${n}"] .totp-code`).textContent();

describe('the TOTP list', () => {
  it('shows the empty state, and both Add Account buttons open the dialog', async () => {
    await withTotpList({ list_totp_accounts: { value: [] } }, async ({ page }) => {
      await page.waitForSelector('.empty-state >> text=No TOTP Accounts');
      await page.click('.empty-state .btn-primary');
      await page.waitForSelector('.modal-content >> text=Add TOTP Account');
      await page.click('.btn-close');
      await page.click('.btn-add-account');
      await page.waitForSelector('.modal-content');
    });
  });

  it('a failed list shows its error with Retry, which loads again', async () => {
    const answers = {
      list_totp_accounts: [{ error: 'Session is locked' }, { value: [account(1)] }],
      get_totp_code: { value: '123456' },
    };
    await withTotpList(answers, async ({ page }) => {
      await page.waitForSelector('.error-message >> text=Session is locked');
      await page.click('.error-message .btn-primary');
      await page.waitForSelector('.totp-account-card .totp-code >> text=123 456');
    });
  });

  it('with 40 accounts asks at most 20 codes in any minute, only for cards in view, and refreshes at each period', async () => {
    const accounts = Array.from({ length: 40 }, (_, i) => account(i));
    await withTotpList(
      { list_totp_accounts: { value: accounts }, get_totp_code: { value: '654321' } },
      async (t) => {
        const { page } = t;
        await page.waitForSelector('.totp-account-card');
        await page.clock.runFor(1000);
        await page.waitForFunction(() => document.querySelector('.totp-code').textContent === '654 321');
        const first = await argsOf(t, 'get_totp_code');
        assert.ok(first.length > 0 && first.length < 10, `${first.length} cards asked at first`);
        assert.ok(
          first.every(({ site }) => Number(site.slice(4, -8)) < 10),
          'only cards at the top were asked',
        );
        // Scroll through the whole list within the minute: the budget stops at 20, the rest show dashes.
        for (let atBottom = false; !atBottom;) {
          atBottom = await page.evaluate(() => {
            const body = document.querySelector('.panel-body');
            body.scrollBy(0, 300);
            return body.scrollTop + body.clientHeight >= body.scrollHeight - 1;
          });
          await page.clock.runFor(100);
        }
        await page.clock.runFor(1000);
        assert.equal(countCalls(await t.calls(), 'get_totp_code'), 20);
        assert.equal(await codeOf(page, 39), '--- ---');
        // Across several periods the calls of any 60 s stay within 20, and the last card gets its code.
        await page.clock.runFor(150_000);
        assert.equal(await codeOf(page, 39), '654 321');
        const times = (await t.calls()).filter((c) => c.name === 'get_totp_code').map((c) => c.at);
        for (const start of times) {
          const inWindow = times.filter((at) => at >= start && at < start + 60_000).length;
          assert.ok(inWindow <= 20, `${inWindow} calls in the minute from ${start}`);
        }
      },
      true,
    );
  });

  it('a hidden window catches up with the new period as soon as it is shown', async () => {
    const answers = {
      list_totp_accounts: { value: [account(1)] },
      get_totp_code: [{ value: '111111' }, { value: '222222' }],
    };
    await withTotpList(
      answers,
      async (t) => {
        const { page } = t;
        await page.clock.runFor(1000);
        await page.waitForFunction(() => document.querySelector('.totp-code').textContent === '111 111');
        // Timers of a hidden window do not run: the clock jumps without them, then the page is shown.
        await page.clock.setSystemTime(new Date('2027-01-05T10:01:10Z'));
        await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
        await page.waitForFunction(() => document.querySelector('.totp-code').textContent === '222 222');
        assert.equal(countCalls(await t.calls(), 'get_totp_code'), 2);
      },
      true,
    );
  });

  it('colours the ring by the remaining time and asks a new code when the period starts again', async () => {
    const answers = { list_totp_accounts: { value: [account(1)] }, get_totp_code: { value: '123456' } };
    await withTotpList(
      answers,
      async (t) => {
        const { page } = t;
        const ring = async () => [
          await page.locator('.timer-text').textContent(),
          await page.locator('.circle').evaluate((c) => c.style.stroke),
        ];
        await page.clock.runFor(1000);
        await page.waitForSelector('.totp-code >> text=123 456');
        assert.equal(countCalls(await t.calls(), 'get_totp_code'), 1);
        const cases = [
          [0, '29s', 'var(--success-text)'],
          [14_000, '15s', 'var(--accent-warning)'],
          [8_000, '7s', 'var(--accent-warning)'],
          [1_000, '6s', 'var(--error-text)'],
          [5_000, '1s', 'var(--error-text)'],
        ];
        for (const [ms, text, colour] of cases) {
          await page.clock.runFor(ms);
          assert.deepEqual(await ring(), [text, colour]);
        }
        assert.equal(countCalls(await t.calls(), 'get_totp_code'), 1);
        await page.clock.runFor(1000);
        assert.deepEqual(await ring(), ['30s', 'var(--success-text)']);
        assert.equal(countCalls(await t.calls(), 'get_totp_code'), 2);
      },
      true,
    );
  });

  it("shows an 8-digit code in groups, copies it without spaces, and removes an account after the page's own confirmation", async () => {
    const answers = {
      list_totp_accounts: [{ value: [account(1, { digits: 8 })] }, { value: [] }],
      get_totp_code: { value: '12345678' },
      remove_totp_config: { value: null },
    };
    await withTotpList(answers, async (t) => {
      const { page } = t;
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await page.waitForSelector('.totp-code >> text=123 456 78');
      assert.deepEqual(await page.locator('.detail-badge').allTextContents(), ['SHA1', '8 digits', '30s period']);
      await page.click('.totp-code');
      await page.waitForSelector('.totp-code.copied');
      await page.waitForSelector('.copied-indicator >> text=Copied!');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '12345678');
      // The web view's own box (light in the dark theme, "OK" for any action) never opens.
      const browserDialogs = [];
      page.on('dialog', (dialog) => browserDialogs.push(dialog.message()) && dialog.dismiss());
      const question = 'Remove TOTP for Issuer 1 (user1@site1.example)?';
      await page.click('.btn-remove');
      await page.waitForSelector(`[role="dialog"] >> text=${question}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[role="dialog"]', { state: 'detached' });
      assert.equal(countCalls(await t.calls(), 'remove_totp_config'), 0);
      await page.click('.btn-remove');
      await page.click('[role="dialog"] button:has-text("Remove")');
      await page.waitForSelector('.empty-state');
      assert.deepEqual(browserDialogs, []);
      assert.deepEqual(await argsOf(t, 'remove_totp_config'), [{ site: 'site1.example', username: 'user1' }]);
    });
  });
});

const kDialogAnswers = {
  list_totp_accounts: { value: [] },
  has_totp_config: { value: false },
  add_totp_config: { value: null },
  remove_totp_config: { value: null },
  validate_totp_setup: { value: { valid: true } },
};

async function withDialog(answers, run) {
  await withTotpList({ ...kDialogAnswers, ...answers }, async (t) => {
    await t.page.click('.btn-add-account');
    await t.page.waitForSelector('.modal-content');
    await run(t);
  });
}

async function fillManual(page, { site = 'github.com', username = 'ann', secret = 'jbsw y3dp ehpk 3pxp' } = {}) {
  await page.fill('#totp-site', site);
  await page.fill('#totp-username', username);
  await page.fill('#totp-secret', secret);
}

describe('the add dialog', () => {
  it('checks the manual form in order and holds the secret upper-cased without spaces', async () => {
    await withDialog({}, async ({ page }) => {
      assert.equal(await page.locator('.mode-btn >> text=QR Code').isDisabled(), true);
      const cases = [
        [{ site: ' ' }, 'Site is required'],
        [{ username: '' }, 'Username is required'],
        [{ secret: '' }, 'Secret key is required'],
        [{ secret: 'JBSWY3DP1' }, 'Invalid Base32 secret key. Should only contain A-Z and 2-7.'],
      ];
      for (const [fields, message] of cases) {
        await fillManual(page, fields);
        await page.click('.form-section .btn-primary');
        assert.equal(await page.locator('.error-message').textContent(), message);
      }
      await fillManual(page);
      assert.equal(await page.inputValue('#totp-secret'), 'JBSWY3DPEHPK3PXP');
      assert.equal(await page.getAttribute('#totp-secret', 'type'), 'password');
    });
  });

  it('stops at an existing account without adding it', async () => {
    await withDialog({ has_totp_config: { value: true } }, async (t) => {
      await fillManual(t.page);
      await t.page.click('.form-section .btn-primary');
      await t.page.waitForSelector(
        '.error-message >> text=This account already exists. Please use a different site or username.',
      );
      assert.equal(countCalls(await t.calls(), 'add_totp_config'), 0);
    });
  });

  it("adds, verifies with the account's digits, keeps the account and reloads the list", async () => {
    const answers = {
      list_totp_accounts: [{ value: [] }, { value: [account(1)] }],
      get_totp_code: { value: '123456' },
      validate_totp_setup: [{ value: { valid: false } }, { value: { valid: true } }],
    };
    await withDialog(answers, async (t) => {
      const { page } = t;
      await fillManual(page);
      await page.click('summary');
      await page.selectOption('#totp-digits', '8');
      await page.click('.form-section .btn-primary');
      await page.waitForSelector('.verify-section');
      assert.equal(
        await page.locator('.verify-section p').textContent(),
        'Enter the current 8-digit code for github.com:',
      );
      assert.deepEqual(await argsOf(t, 'add_totp_config'), [
        {
          site: 'github.com',
          username: 'ann',
          secret: 'JBSWY3DPEHPK3PXP',
          issuer: 'github.com',
          account: 'ann',
          algorithm: 'SHA1',
          digits: 8,
          period: 30,
        },
      ]);
      assert.equal(await page.locator('text=Expected Code').count(), 0);
      await page.fill('.code-input', '12a34567');
      assert.equal(await page.inputValue('.code-input'), '1234567');
      assert.equal(await page.locator('text=Verify & Save').isDisabled(), true);
      await page.fill('.code-input', '123456789');
      assert.equal(await page.inputValue('.code-input'), '12345678');
      await page.click('text=Verify & Save');
      await page.waitForSelector(
        '.error-message >> text=Invalid test code. Please check your authenticator app and try again.',
      );
      await page.click('text=Verify & Save');
      await page.waitForSelector('.success-message >> text=✓ TOTP account verified and saved!');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      await page.waitForSelector('.totp-account-card');
      assert.deepEqual(await argsOf(t, 'validate_totp_setup'), [
        { site: 'github.com', username: 'ann', testCode: '12345678' },
        { site: 'github.com', username: 'ann', testCode: '12345678' },
      ]);
      assert.equal(countCalls(await t.calls(), 'remove_totp_config'), 0);
    });
  });

  it('removes the account it added when closed before a verification succeeded', async () => {
    await withDialog({ validate_totp_setup: { value: { valid: false } } }, async (t) => {
      const { page } = t;
      await fillManual(page);
      await page.click('.form-section .btn-primary');
      await page.fill('.code-input', '000000');
      await page.click('text=Verify & Save');
      await page.waitForSelector('.error-message');
      await page.mouse.click(5, 5); // on the overlay, outside the dialog
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      await page.waitForFunction(() => window.__scripted.calls().some((c) => c.name === 'remove_totp_config'));
      assert.deepEqual(await argsOf(t, 'remove_totp_config'), [{ site: 'github.com', username: 'ann' }]);
    });
  });

  it('after Back, adding the same account again replaces the unverified one', async () => {
    await withDialog({}, async (t) => {
      const { page } = t;
      await fillManual(page);
      await page.click('.form-section .btn-primary');
      await page.click('text=← Back');
      await page.fill('#totp-secret', 'GEZDGNBV');
      await page.click('.form-section .btn-primary');
      await page.waitForSelector('.verify-section');
      const names = (await t.calls()).map((c) => c.name).filter((n) => /totp_config/.test(n));
      assert.deepEqual(names, ['has_totp_config', 'add_totp_config', 'remove_totp_config', 'add_totp_config']);
      assert.equal((await argsOf(t, 'add_totp_config'))[1].secret, 'GEZDGNBV');
    });
  });

  it('imports a URI: its format is checked untrimmed, and the parsed secret fills the masked field', async () => {
    const config = {
      account: 'Acme:ann@acme.example',
      issuer: '',
      algorithm: 'SHA256',
      digits: 8,
      period: 30,
      secret: [102, 111, 111, 98, 97, 114],
    };
    await withDialog({ parse_otpauth_uri: { value: { config } } }, async (t) => {
      const { page } = t;
      await page.click('text=Paste URI');
      await page.fill(
        '.uri-textarea',
        '  otpauth://totp/Acme:ann@acme.example?secret=MZXW6YTBOI&algorithm=SHA256&digits=8',
      );
      await page.click('text=Parse URI');
      await page.waitForSelector('.error-message >> text=Invalid URI format. Must start with otpauth://');
      await page.fill(
        '.uri-textarea',
        'otpauth://totp/Acme:ann@acme.example?secret=MZXW6YTBOI&algorithm=SHA256&digits=8 ',
      );
      await page.click('text=Parse URI');
      await page.waitForSelector(
        '.success-message >> text=URI parsed successfully! Please enter site/username and verify.',
      );
      assert.deepEqual(await argsOf(t, 'parse_otpauth_uri'), [
        { uri: 'otpauth://totp/Acme:ann@acme.example?secret=MZXW6YTBOI&algorithm=SHA256&digits=8' },
      ]);
      assert.deepEqual(
        [
          await page.inputValue('#totp-site'),
          await page.inputValue('#totp-username'),
          await page.inputValue('#totp-account'),
          await page.inputValue('#totp-secret'),
        ],
        ['Acme', 'ann@acme.example', 'Acme:ann@acme.example', 'MZXW6YTBOI'],
      );
      await page.click('.form-section .btn-primary');
      await page.waitForSelector('.verify-section');
      assert.equal(await page.getAttribute('.code-input', 'maxlength'), '8');
      const [added] = await argsOf(t, 'add_totp_config');
      assert.deepEqual([added.algorithm, added.digits, added.secret], ['SHA256', 8, 'MZXW6YTBOI']);
    });
  });
});
