// The TOTP add dialog in Chromium: its manual and URI modes, its checks, its verify step and the
// removal of an unverified account.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { countCalls, usePageServer } from './harness.mjs';
import { account, argsOf, withTotpList as openTotpList } from './totpScreen.mjs';

const env = usePageServer();
const withTotpList = (answers, run, clock = false) => openTotpList(env, answers, run, clock);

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
