// The page by keyboard: Escape closes every dialog and panel and gives the focus back to the control
// that opened it; Enter submits each form; a closed panel takes no focus and nothing scrolls the
// shell sideways; the installation wizard can always be left; no tooltip outlives its control; the
// saved usernames open only when asked for; the status bar and the push dialog tell one story.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { countCalls, openPage, usePageServer } from './harness.mjs';

const env = usePageServer();
const kGenerator = {
  get_default_username: { value: 'ann@example.com' },
  get_username_registry: { value: { usernames: [] } },
  get_site_usernames: { value: ['ann@example.com', 'bob@example.com'] },
  get_site_metadata: { value: null },
  get_password_counter: { value: 0 },
  generate_password_v2: { value: 'Kx8!mQ2#pL5$wR9&' },
  register_username: { value: 1 },
  set_site_metadata: { value: null },
  load_site_note: { value: null },
  get_sso_association: { value: null },
  should_prompt_for_totp: { value: false },
  list_totp_accounts: { value: [] },
  list_passkeys: { value: [] },
  get_pending_push_requests: { value: [] },
  get_pending_passkey_requests: { value: [] },
  set_push_approval_active: { value: null },
  set_push_approval_inactive: { value: null },
  remove_always_on_top: { value: null },
  has_totp_config: { value: false },
  add_totp_config: { value: null },
  validate_totp_setup: { value: { valid: true } },
  remove_totp_config: { value: null },
};

async function withShell(answers, run) {
  const t = await openPage(env.browser, env.server.url, { loads: [{ answers: { ...kGenerator, ...answers } }] });
  try {
    await t.page.waitForSelector('.app-shell');
    await run(t);
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
}

describe('the keyboard in the main shell', () => {
  it('ten Tabs never reach the closed settings panel, and the view stays in place', async () => {
    await withShell({}, async ({ page }) => {
      for (let i = 0; i < 10; i += 1) {
        await page.keyboard.press('Tab');
        assert.equal(
          await page.evaluate(() => document.activeElement.closest('.settings-panel') !== null),
          false,
          `Tab ${i + 1}`,
        );
      }
      assert.equal(await page.evaluate(() => document.querySelector('.main-content').scrollLeft), 0);
      assert.equal(
        await page.evaluate(() => document.querySelector('.content-panel').getBoundingClientRect().left),
        48,
      );
    });
  });

  it('Escape closes the settings panel and each dialog, and the focus returns to the control that opened it', async () => {
    await withShell({ list_totp_accounts: { value: [] } }, async (t) => {
      const { page } = t;
      const escapeReturnsTo = async (opener, open, shown) => {
        await page.focus(opener);
        await page.keyboard.press('Enter');
        await page.waitForSelector(shown);
        if (open !== shown) await page.waitForSelector(open);
        await page.waitForFunction((s) => document.querySelector(s).contains(document.activeElement), open);
        await page.keyboard.press('Escape');
        await page.waitForSelector(shown, { state: 'hidden' });
        await page.waitForFunction((s) => document.activeElement?.matches(s), opener, { timeout: 5000 });
      };
      await escapeReturnsTo('.activitybar [data-tooltip="Settings"]', '.settings-panel', '.settings-panel.open');
      await page.click('.activitybar [data-tooltip="2FA / MFA"]');
      await page.waitForSelector('.empty-state');
      await escapeReturnsTo('.btn-add-account', '[role="dialog"]', '.add-totp-modal');
      await page.click('.activitybar [data-tooltip="Settings"]');
      await page.waitForSelector('.settings-panel.open .reset-button');
      await escapeReturnsTo('.reset-button', '[role="dialog"]', '.reset-dialog');
      await escapeReturnsTo('.setting-buttons button:first-child', '[role="dialog"]', '.username-dialog');
      await page.keyboard.press('Escape');
      // The dialogs the application opens give the focus back to where it was.
      for (const [event, dialog] of [
        ['show-push-approvals', '.push-approval-modal'],
        ['show-passkey-approvals', '.passkey-modal'],
        ['show-passkey-manager', '.passkey-manager-modal'],
      ]) {
        await page.focus('.activitybar [data-tooltip="Passwords"]');
        await t.emit(event);
        await page.waitForSelector(dialog);
        await page.waitForFunction(
          (s) => document.querySelector(s)?.closest('[role="dialog"]')?.contains(document.activeElement) ?? false,
          dialog,
        );
        await page.keyboard.press('Escape');
        await page.waitForSelector(dialog, { state: 'detached' });
        await page.waitForFunction(
          () => document.activeElement?.matches('.activitybar [data-tooltip="Passwords"]'),
          null,
          { timeout: 5000 },
        );
      }
    });
  });

  it('Tab stays inside an open dialog', async () => {
    await withShell({}, async (t) => {
      const { page } = t;
      await t.emit('show-push-approvals');
      await page.waitForSelector('.push-approval-modal');
      for (let i = 0; i < 8; i += 1) {
        await page.keyboard.press('Tab');
        assert.equal(
          await page.evaluate(() => document.querySelector('[role="dialog"]').contains(document.activeElement)),
          true,
        );
      }
    });
  });

  it('Enter generates from the site and the username fields; the saved usernames open only when asked for', async () => {
    await withShell({}, async (t) => {
      const { page } = t;
      await page.click('.activitybar [data-tooltip="Passwords"]');
      await page.fill('#site', 'example.com');
      await page.press('#site', 'Enter');
      await page.waitForSelector('.password-result');
      assert.equal(countCalls(await t.calls(), 'generate_password_v2'), 1);
      // The reload of the saved usernames after the password does not open their list.
      await page.waitForFunction(() => window.__scripted.calls().some((c) => c.name === 'get_site_usernames'));
      await page.waitForTimeout(400);
      assert.equal(await page.locator('.username-dropdown').count(), 0);
      await page.focus('#username');
      await page.keyboard.press('ArrowDown');
      await page.waitForSelector('.username-dropdown');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      assert.equal(await page.inputValue('#username'), 'bob@example.com');
      await page.keyboard.press('Enter');
      await page.waitForFunction(
        () => window.__scripted.calls().filter((c) => c.name === 'generate_password_v2').length === 2,
      );
    });
  });

  it('Enter adds an account and verifies its code in the Add TOTP dialog', async () => {
    await withShell({}, async (t) => {
      const { page } = t;
      await page.click('.activitybar [data-tooltip="2FA / MFA"]');
      await page.click('.btn-add-account');
      await page.fill('#totp-site', 'example.com');
      await page.fill('#totp-username', 'ann');
      await page.fill('#totp-secret', 'JBSWY3DPEHPK3PXP');
      await page.press('#totp-secret', 'Enter');
      await page.waitForSelector('#totp-test-code');
      await page.fill('#totp-test-code', '123456');
      await page.press('#totp-test-code', 'Enter');
      await page.waitForSelector('text=✓ TOTP account verified and saved!');
    });
  });

  it('the primary action of a dialog is in view in the window without scrolling', async () => {
    await withShell(
      {
        get_pending_passkey_requests: {
          value: [
            {
              request_id: 'p1',
              request_type: 'create',
              site: 'Example',
              rp_id: 'example.com',
              username: 'ann',
              expires_at: Date.now() / 1000 + 100,
            },
          ],
        },
      },
      async (t) => {
        const { page } = t;
        const inView = (selector) =>
          page.locator(selector).evaluate((e) => {
            const r = e.getBoundingClientRect();
            const box = e.closest('[role="dialog"]').getBoundingClientRect();
            return r.top >= Math.max(0, box.top) && r.bottom <= Math.min(window.innerHeight, box.bottom);
          });
        await page.click('.activitybar [data-tooltip="2FA / MFA"]');
        await page.click('.btn-add-account');
        assert.equal(await inView('.totp-add-submit'), true, '"Add Account"');
        await page.keyboard.press('Escape');
        await t.emit('show-passkey-approvals');
        await page.waitForSelector('.passkey-deny-btn');
        assert.equal(await inView('.passkey-deny-btn'), true, '"Deny"');
      },
    );
  });
});

describe('ways out and one story', () => {
  it('the installation wizard opened from the settings has a Close on every step, and Escape, back to the shell', async () => {
    const failing = {
      get_setup_status: { error: 'Not available yet: get_setup_status' },
      needs_upgrade: { value: false },
    };
    await withShell(failing, async ({ page }) => {
      await page.click('.activitybar [data-tooltip="Settings"]');
      await page.click('.setup-wizard-button');
      await page.waitForSelector('.setup-error >> text=Failed to load setup status');
      await page.click('[aria-label="Close setup wizard"]');
      await page.waitForSelector('.app-shell');
      await page.click('.activitybar [data-tooltip="Settings"]');
      await page.click('.setup-wizard-button');
      await page.waitForSelector('.wizard-container');
      await page.keyboard.press('Escape');
      await page.waitForSelector('.app-shell');
    });
  });

  it('the push dialog claims no connection state the application cannot tell, so it never contradicts the status bar', async () => {
    await withShell(
      { get_push_connection_state: { error: 'Not available yet: get_push_connection_state' } },
      async (t) => {
        const { page } = t;
        await page.waitForSelector('.statusbar >> text=Connected');
        await t.emit('show-push-approvals');
        await page.waitForSelector('.push-approval-modal .no-requests');
        assert.equal(await page.locator('.push-approval-modal >> text=Disconnected').count(), 0);
      },
    );
  });

  it('no control carries a title whose box could outlive it; a tooltip goes with its control', async () => {
    await withShell({}, async (t) => {
      const { page } = t;
      await page.click('.activitybar [data-tooltip="Passwords"]');
      await page.fill('#site', 'example.com');
      await page.hover('.btn-generate');
      await page.waitForSelector('.page-tooltip:not([hidden]) >> text=Generate password for this site and username');
      await page.click('.btn-generate');
      await page.waitForSelector('.password-result');
      assert.equal(await page.locator('.page-tooltip:not([hidden])').count(), 0);
      await page.hover('.btn-note');
      await page.waitForSelector('.page-tooltip:not([hidden]) >> text=Add note for this site/username');
      await page.click('.btn-note');
      await page.waitForSelector('.note-textarea');
      assert.equal(await page.locator('.page-tooltip:not([hidden])').count(), 0);
      assert.equal(await page.locator('[title]').count(), 0);
    });
  });
});
