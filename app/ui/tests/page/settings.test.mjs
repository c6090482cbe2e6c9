// The settings panel in Chromium: the form and its save (the whole record, the fallbacks, a refused
// value's text), the TOTP validity field, the photo's checks, the username dialog's order, the key
// rotation, the sync section from the e-mailed code to the disconnect, the reset's failure and the way
// to the installation wizard.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { usePageServer } from './harness.mjs';
import { withScreen } from './screens.mjs';

const env = usePageServer();
const kSettings = {
  inactivity_timeout_minutes: 10,
  pin_attempts_before_lockout: 5,
  lockout_duration_seconds: 30,
  mask_pin_entry: false,
  default_password_length: 20,
  totp_frequency_mode: 'OncePerSession',
  totp_validity_minutes: 15,
  window_position: 'TopRight',
  always_on_top: true,
  opaque_background: true,
  lock_on_sleep: true,
};
const kAnswers = {
  get_session_settings: { value: kSettings },
  get_verification_fingerprint: { value: 'AB12-CD34' },
  get_sync_status: { value: { is_logged_in: false, last_synced: null, pending: false, error: null } },
  update_session_settings: { value: null },
};

async function withSettings(answers, run) {
  await withScreen(env, { ...kAnswers, ...answers }, '.app-shell', async (t) => {
    await t.page.click('[data-tooltip="Settings"]');
    await t.page.waitForSelector('.settings-panel.open .settings-container h2');
    await run(t);
  });
}

const argsOf = async (t, name) => (await t.calls()).filter((c) => c.name === name).map((c) => c.args);

describe('the settings form', () => {
  it('saves the whole record with the edits; an emptied number field stores its fallback', async () => {
    await withSettings({}, async (t) => {
      const { page } = t;
      assert.equal(await page.locator('.fingerprint').textContent(), 'AB12-CD34');
      await page.fill('#timeout', '');
      await page.fill('#lockout', '120');
      await page.selectOption('#window-position', 'BottomLeft');
      await page.click('.customize-option >> text=64');
      await page.locator('.checkbox-item input').first().check({ force: true });
      await page.click('.save-button');
      await page.waitForSelector('.save-message.success >> text=✓ Settings saved successfully');
      assert.deepEqual(await argsOf(t, 'update_session_settings'), [
        {
          settings: {
            ...kSettings,
            inactivity_timeout_minutes: 5,
            lockout_duration_seconds: 120,
            window_position: 'BottomLeft',
            default_password_length: 64,
            mask_pin_entry: true,
          },
        },
      ]);
      assert.equal(
        await page.locator('.settings-info').textContent(),
        'Current TOTP Mode: OncePerSessionAuto-lock: After 5 minutes of inactivity',
      );
    });
  });

  it("shows a refused save with the command's text, in view", async () => {
    const refusal = 'Failed to save settings: No space left on device';
    await withSettings({ update_session_settings: { error: refusal } }, async ({ page }) => {
      await page.fill('#timeout', '30');
      await page.click('.save-button');
      const message = page.locator(`.save-message.error >> text=✗ Failed to save settings: ${refusal}`);
      await message.waitFor();
      const inView = await message.evaluate((e) => {
        const r = e.getBoundingClientRect();
        const body = document.querySelector('.settings-panel-body').getBoundingClientRect();
        return r.top >= body.top && r.bottom <= body.bottom;
      });
      assert.equal(inView, true, 'the save result is scrolled into view');
    });
  });

  it('refuses a number outside its range as it is typed, beside its field, and saves nothing until it is mended', async () => {
    await withSettings({}, async (t) => {
      const { page } = t;
      const field = page.locator('#timeout');
      await field.fill('');
      await field.pressSequentially('120');
      assert.equal(await field.inputValue(), '12');
      assert.equal(await page.locator('#timeout-error').textContent(), 'Enter a number from 1 to 60');
      await field.fill('0');
      assert.equal(await page.locator('#timeout-error').textContent(), 'Enter a number from 1 to 60');
      assert.equal(await page.locator('.save-button').isDisabled(), true);
      await field.fill('45');
      assert.equal(await page.locator('#timeout-error').count(), 0);
      await page.click('.save-button');
      await page.waitForSelector('.save-message.success');
      assert.equal((await argsOf(t, 'update_session_settings'))[0].settings.inactivity_timeout_minutes, 45);
    });
  });

  it('shows the validity field only for the time-based mode, and keeps its value when hidden', async () => {
    await withSettings({}, async (t) => {
      const { page } = t;
      assert.equal(await page.locator('#totp-validity').count(), 0);
      await page.selectOption('#totp-mode', 'TimeBased');
      await page.fill('#totp-validity', '30');
      await page.selectOption('#totp-mode', 'Always');
      assert.equal(await page.locator('#totp-validity').count(), 0);
      await page.click('.save-button');
      await page.waitForSelector('.save-message.success');
      const [{ settings }] = await argsOf(t, 'update_session_settings');
      assert.deepEqual([settings.totp_frequency_mode, settings.totp_validity_minutes], ['Always', 30]);
    });
  });
});

describe('the maintenance sections', () => {
  it('refuses a photo over 1 MiB and a file that is no image; stores a small one and shows it', async () => {
    const answers = {
      save_verification_photo: { value: null },
      load_verification_photo: [{ value: null }, { value: null }, { value: [0x89, 0x50, 0x4e, 0x47, 1, 2] }],
    };
    await withSettings(answers, async (t) => {
      const { page } = t;
      const cases = [
        [{ name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(1_048_577) }, 'Photo must be less than 1MB'],
        [{ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') }, 'Please select an image file'],
      ];
      // In the section, in the theme's colours: never the web view's own box.
      const browserDialogs = [];
      page.on('dialog', (dialog) => browserDialogs.push(dialog.message()) && dialog.dismiss());
      for (const [file, message] of cases) {
        await page.setInputFiles('#photo-upload', file);
        await page.waitForSelector(`.settings-inline-error >> text=${message}`);
      }
      await page.setInputFiles('#photo-upload', {
        name: 'me.png',
        mimeType: 'image/png',
        buffer: Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2]),
      });
      await page.waitForSelector('.settings-photo-row button >> text=Change Photo');
      assert.deepEqual(browserDialogs, []);
      assert.deepEqual(await argsOf(t, 'save_verification_photo'), [{ photoData: [0x89, 0x50, 0x4e, 0x47, 1, 2] }]);
    });
  });

  it('lists usernames by ascending id and removes one', async () => {
    const registry = {
      usernames: [
        [12, 'zed@example.com'],
        [3, 'ann@example.com'],
        [7, 'bob@example.com'],
      ],
    };
    const answers = {
      get_username_registry: [{ value: registry }, { value: { usernames: registry.usernames.slice(1) } }],
      remove_username: { value: null },
    };
    await withSettings(answers, async (t) => {
      const { page } = t;
      await page.click('text=List Usernames');
      await page.waitForSelector('.username-table');
      assert.deepEqual(await page.locator('.username-table tbody td:first-child').allTextContents(), ['3', '7', '12']);
      await page.locator('.username-table tbody tr').nth(2).locator('.username-remove').click();
      await page.waitForSelector('.settings-dialog-footer >> text=2 username(s) registered');
      assert.deepEqual(await argsOf(t, 'remove_username'), [{ id: 12 }]);
    });
  });

  it('rotates the signing key and shows either answer', async () => {
    const answers = { rotate_signing_key: [{ value: null }, { error: 'Session is locked' }] };
    await withSettings(answers, async ({ page }) => {
      await page.click('text=Rotate Signing Key');
      await page.waitForSelector('text=Signing key rotated. The extension will receive the new key on next use.');
      await page.click('text=Rotate Signing Key');
      await page.waitForSelector('text=Failed to rotate key: Session is locked');
    });
  });

  it('logs in to sync with the e-mailed code, syncs and disconnects, showing each answer as the command words it', async () => {
    const loggedOut = { is_logged_in: false, last_synced: null, pending: false, error: null };
    const synced = { is_logged_in: true, last_synced: '2027-01-01T09:15:27.120+00:00', pending: false, error: null };
    const pushFailed = 'Push failed: Sync push failed (500 Internal Server Error): full';
    const refused = 'Failed to send code: OTP request failed (400 Bad Request): Invalid email';
    const answers = {
      get_sync_status: [{ value: loggedOut }, { value: { ...loggedOut, is_logged_in: true } }],
      sync_request_otp: [{ error: refused }, { value: null }],
      sync_verify_otp: { value: null },
      sync_now: [{ value: synced }, { value: { ...synced, error: pushFailed } }],
      sync_disconnect: { value: loggedOut },
    };
    await withSettings(answers, async (t) => {
      const { page } = t;
      assert.equal(await page.locator('text=Send Code').isDisabled(), true);
      await page.fill('input[placeholder="Portal email"]', 'Ann@Example.com');
      await page.click('text=Send Code');
      await page.waitForSelector(`[role="alert"] >> text=${refused}`);
      // Enter in a field submits its step, as the buttons do.
      await page.press('input[placeholder="Portal email"]', 'Enter');
      await page.fill('input[placeholder="6-digit code"]', '123456');
      await page.press('input[placeholder="6-digit code"]', 'Enter');
      await page.waitForSelector('[role="status"] >> text=Sync connected.');
      await page.waitForSelector('text=Not yet synced');
      assert.deepEqual(await argsOf(t, 'sync_verify_otp'), [{ email: 'Ann@Example.com', otp: '123456' }]);

      await page.click('text=Sync Now');
      await page.waitForSelector('text=Sync complete.');
      await page.waitForSelector('text=/Last synced: /');
      await page.click('text=Sync Now');
      await page.waitForSelector(`[role="alert"] >> text=${pushFailed}`);
      await page.click('text=Disconnect');
      await page.waitForSelector('text=Disconnected from sync.');
      await page.waitForSelector('input[placeholder="Portal email"]');
    });
  });

  it('a failed reset is shown and the page stays; "Open Setup Wizard" leaves the panel for the wizard', async () => {
    const answers = { reset_to_initialization: { error: 'Keyring locked' } };
    await withSettings(answers, async (t) => {
      const { page } = t;
      await page.click('.reset-button');
      await page.click('text=Yes, Reset Everything');
      await page.waitForSelector(
        '.reset-dialog .error-message >> text=Failed to reset application. Error: Keyring locked',
      );
      await page.keyboard.press('Escape');
      await page.waitForSelector('.reset-dialog', { state: 'detached' });
      assert.equal((await t.calls()).filter((c) => c.load > 0).length, 0, 'the page was not reloaded');
      await page.click('.setup-wizard-button');
      await page.waitForSelector('.app-shell', { state: 'detached' });
    });
  });
});
