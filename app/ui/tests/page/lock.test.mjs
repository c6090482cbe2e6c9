// The lock screen and the identity check in Chromium: the digit boxes' rules, the 50 ms submission,
// the four kinds of failure with the passphrase form, and the identity check's count of answers.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { countCalls, usePageServer } from './harness.mjs';
import { withScreen } from './screens.mjs';

const env = usePageServer();
const kShell = '.app-shell';
const kLocked = { is_session_unlocked: { value: false } };
const digitValues = (page) => page.locator('.pin-digit').evaluateAll((boxes) => boxes.map((b) => b.value));
const focusedBox = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.pin-digit')].indexOf(document.activeElement));

const withLockScreen = (answers, run, clock) =>
  withScreen(env, { ...kLocked, ...answers }, '.pin-entry-screen', run, clock);

// Pastes `text` into the grid as the web view delivers a paste.
const paste = (page, text) =>
  page.evaluate((value) => {
    const data = new DataTransfer();
    data.setData('text', value);
    document.activeElement.dispatchEvent(
      new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }),
    );
  }, text);

describe('the lock screen', () => {
  it('shows its texts, masks the digits by the setting and focuses the first box', async () => {
    await withLockScreen({ get_session_settings: { value: { mask_pin_entry: true } } }, async (t) => {
      assert.equal((await t.page.locator('.pin-entry-modal h1').textContent()).trim(), 'Hollistern Locked');
      assert.equal(await t.page.locator('.subtitle').textContent(), 'Enter your 6-digit PIN to unlock');
      assert.equal(
        await t.page.locator('.hint-text').innerText(),
        'PIN is your two page numbers from setup\n(e.g., page 204 + page 36 = 204036)',
      );
      await t.page.waitForFunction(() => document.querySelector('.pin-digit').type === 'password');
      assert.equal(await focusedBox(t.page), 0);
    });
  });

  it('submits once, 50 ms after the sixth typed digit, and a true answer opens the main shell', async () => {
    await withLockScreen(
      { validate_pin: { value: true } },
      async (t) => {
        await t.page.clock.pauseAt((await t.page.evaluate(() => Date.now())) + 1000);
        await t.page.keyboard.type('20403');
        await t.page.keyboard.type('x');
        assert.deepEqual(await digitValues(t.page), ['2', '0', '4', '0', '3', '']);
        await t.page.keyboard.type('6');
        await t.page.clock.runFor(49);
        assert.equal(countCalls(await t.calls(), 'validate_pin'), 0);
        await t.page.clock.runFor(1);
        await t.page.waitForSelector(kShell);
        const calls = (await t.calls()).filter((c) => c.name === 'validate_pin');
        assert.deepEqual(
          calls.map((c) => c.args),
          [{ pin: '204036' }],
        );
      },
      true,
    );
  });

  it('fills the boxes from a paste without submitting; Backspace moves back; Enter submits only a full grid', async () => {
    await withLockScreen({ validate_pin: { value: false } }, async (t) => {
      await t.page.keyboard.press('Enter');
      await paste(t.page, 'pin: 12-34 56 78');
      assert.deepEqual(await digitValues(t.page), ['1', '2', '3', '4', '5', '6']);
      assert.equal(await focusedBox(t.page), 5);
      await t.page.locator('.pin-digit').first().focus();
      await paste(t.page, '98');
      assert.deepEqual(await digitValues(t.page), ['9', '8', '3', '4', '5', '6']);
      assert.equal(await focusedBox(t.page), 2);
      assert.equal(countCalls(await t.calls(), 'validate_pin'), 0);
      await t.page.keyboard.press('Enter');
      await t.page.waitForSelector('.error-message >> text=Invalid PIN. Please try again.');
      assert.deepEqual(await digitValues(t.page), ['', '', '', '', '', '']);
      assert.equal(await focusedBox(t.page), 0);
      assert.equal(await t.page.locator('.pin-digit.error').count(), 6);
      await t.page.keyboard.type('1');
      assert.equal(await t.page.locator('.error-message').count(), 0);
      await t.page.keyboard.press('Backspace');
      await t.page.keyboard.press('Backspace');
      assert.equal(await focusedBox(t.page), 0);
    });
  });

  const passphraseCases = [
    {
      failure: 'Failed to unlock: TPM_NOT_PROVISIONED',
      heading: 'One-time TPM activation',
      error: null,
      button: 'Activate TPM & Unlock',
    },
    {
      failure: 'PIN unlock is not set up',
      heading: 'Passphrase required',
      error: 'PIN unlock is not set up',
      button: 'Unlock',
    },
    {
      failure: 'PIN blocked after too many failed attempts. Re-enter your passphrase to reset.',
      heading: 'PIN blocked',
      error: 'PIN blocked after too many failed attempts. Re-enter your passphrase to reset.',
      button: 'Unlock',
    },
  ];
  for (const c of passphraseCases) {
    it(`offers the passphrase form for "${c.heading}", needing six words, and a wrong passphrase is shown as it is`, async () => {
      const answers = {
        validate_pin: { error: c.failure },
        unlock_session: [{ error: 'Wrong passphrase' }, { value: { storage_tier: 'TPM2' } }],
      };
      await withLockScreen(answers, async (t) => {
        await t.page.keyboard.type('204036');
        await t.page.waitForSelector(`.passphrase-card >> text=${c.heading}`);
        assert.equal(await t.page.locator('.hint-text').count(), 0);
        assert.equal(await t.page.locator('.pin-entry-modal .error-message').count(), c.error ? 1 : 0);
        if (c.error) assert.equal(await t.page.locator('.error-message').textContent(), c.error);
        const button = t.page.getByRole('button', { name: c.button });
        await t.page.fill('.passphrase-input', 'amber violet canyon pebble orchid');
        assert.equal(await button.isDisabled(), true);
        await t.page.press('.passphrase-input', 'Enter');
        assert.equal(countCalls(await t.calls(), 'unlock_session'), 0);
        await t.page.fill('.passphrase-input', '  amber violet canyon pebble orchid dunes ');
        await button.click();
        await t.page.waitForSelector('.error-message >> text=Wrong passphrase');
        await button.click();
        await t.page.waitForSelector(kShell);
        const peppers = (await t.calls()).filter((x) => x.name === 'unlock_session').map((x) => x.args);
        assert.deepEqual(peppers, [
          { pepper: 'amber violet canyon pebble orchid dunes' },
          { pepper: 'amber violet canyon pebble orchid dunes' },
        ]);
      });
    });
  }

  it('shows a cooldown or an unreachable daemon as it is, with empty boxes and no passphrase form', async () => {
    const cooldown = 'Too many failed attempts (2 total). Try again in 5 seconds. [Tier 1/4 — 5 seconds]';
    await withLockScreen(
      { validate_pin: [{ error: cooldown }, { error: 'Failed to unlock: Enclave not running' }] },
      async (t) => {
        await t.page.keyboard.type('111111');
        await t.page.waitForSelector(`.error-message >> text=${cooldown}`);
        assert.deepEqual(await digitValues(t.page), ['', '', '', '', '', '']);
        await t.page.keyboard.type('111111');
        await t.page.waitForSelector('.error-message >> text=Failed to unlock: Enclave not running');
        assert.equal(await t.page.locator('.passphrase-card').count(), 0);
      },
    );
  });

  it("draws the photo with today's date", async () => {
    const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
    await withLockScreen(
      { load_verification_photo: { value: png } },
      async (t) => {
        await t.page.waitForSelector('.lock-verification-photo canvas');
        assert.equal(await t.page.locator('.lock-verification-photo .verification-photo-date').textContent(), 'Jan 5');
      },
      true,
    );
  });
});

const withIdentityCheck = (answers, run) =>
  withScreen(env, { consume_reset_flag: { value: 'verify' }, ...answers }, 'text=Verify Your Identity', run);

async function answer(page, isbn, page1, page2) {
  await page.fill('#identity-isbn', isbn);
  await page.fill('#identity-page1', page1);
  await page.fill('#identity-page2', page2);
  await page.getByRole('button', { name: 'Verify Identity' }).click();
}

describe('the identity check', () => {
  it('counts wrong answers down from 2 to 1, and the third shows a failed reset and stays', async () => {
    const answers = {
      check_passphrase_identity: { value: false },
      reset_to_initialization: { error: 'Not available yet: reset_to_initialization' },
    };
    await withIdentityCheck(answers, async (t) => {
      await answer(t.page, ' 978-0-14-303943-3 ', '12', '345');
      await t.page.waitForSelector(
        'text=Incorrect ISBN or page numbers. 2 attempts remaining before vault is cleared.',
      );
      await answer(t.page, '978', '12', '345');
      await t.page.waitForSelector('text=Incorrect ISBN or page numbers. 1 attempt remaining before vault is cleared.');
      await answer(t.page, '978', '12', '345');
      await t.page.waitForSelector('text=Reset failed: Not available yet: reset_to_initialization');
      const calls = await t.calls();
      assert.deepEqual(calls.find((c) => c.name === 'check_passphrase_identity').args, {
        isbn: '978-0-14-303943-3',
        page1: 12,
        page2: 345,
      });
      assert.equal(countCalls(calls, 'reset_to_initialization'), 1);
      assert.equal(new Set(calls.map((c) => c.load)).size, 1);
    });
  });

  it('checks its fields first, shows a lockout as it is, and other failures with the reset button', async () => {
    const lockout = 'Too many failed attempts (3 total). Try again in 30 seconds. [Tier 1/4 — 30 seconds]';
    const answers = {
      check_passphrase_identity: [{ error: lockout }, { error: 'Enclave not running' }, { value: true }],
    };
    await withIdentityCheck(answers, async (t) => {
      await t.page.getByRole('button', { name: 'Verify Identity' }).click();
      await t.page.waitForSelector('text=Please enter your book ISBN');
      await t.page.fill('#identity-isbn', '978');
      await t.page.getByRole('button', { name: 'Verify Identity' }).click();
      await t.page.waitForSelector('text=Please enter valid page numbers');
      await answer(t.page, '978', '1', '2');
      await t.page.waitForSelector(`text=${lockout}`);
      const reset = t.page.getByRole('button', { name: 'Reset to Initialization (vault lost)' });
      assert.equal(await reset.count(), 0);
      await answer(t.page, '978', '1', '2');
      await t.page.waitForSelector('text=Could not read stored credentials: Enclave not running');
      assert.equal(await reset.count(), 1);
      await answer(t.page, '978', '1', '2');
      await t.page.waitForSelector(kShell);
    });
  });
});
