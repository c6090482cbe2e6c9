// Every screen of the page in both themes: axe-core finds no serious or critical violation, and a
// walk with Tab finds every control marked when focused, named, and never in a hidden part.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { auditScreen } from './audit.mjs';
import { openPage, usePageServer } from './harness.mjs';

const env = usePageServer();
const kNow = Date.parse('2027-01-05T10:00:00Z') / 1000;

const kAccount = (i) => ({
  site: `site${i}.example`,
  username: `user${i}`,
  issuer: `Issuer ${i}`,
  account: `user${i}@site${i}.example`,
  algorithm: 'SHA1',
  digits: 6,
  period: 30,
});
const kStatus = {
  native_host_installed: true,
  services_installed: false,
  chrome_manifest_installed: false,
  chromium_manifest_installed: true,
  firefox_manifest_installed: false,
  extensions_extracted: true,
  browsers: [
    { browser_type: 'Chrome', installed: true },
    { browser_type: 'Chromium', installed: true },
    { browser_type: 'Firefox', installed: true },
  ],
  native_host_path: '/home/ann/.local/bin/hollistern-host',
  chrome_extension_path: '/home/ann/.local/share/hollistern/hollistern-chrome.zip',
  firefox_extension_path: '/home/ann/.local/share/hollistern/hollistern-firefox.xpi',
};
const kShellAnswers = {
  get_session_settings: {
    value: {
      opaque_background: true,
      inactivity_timeout_minutes: 5,
      pin_attempts_before_lockout: 5,
      lockout_duration_seconds: 30,
      totp_frequency_mode: 'Always',
      totp_validity_minutes: 15,
    },
  },
  get_verification_fingerprint: { value: 'a1b2c3d4' },
  get_sync_status: { value: { is_logged_in: false, last_synced: null, pending: false, error: null } },
  get_default_username: { value: 'ann@example.com' },
  get_username_registry: { value: { usernames: [[1, 'ann@example.com']] } },
  get_site_usernames: { value: ['ann@example.com', 'bob@example.com'] },
  get_site_metadata: { value: null },
  get_password_counter: { value: 2 },
  generate_password_v2: { value: 'Kx8!mQ2#pL5$wR9&' },
  register_username: { value: 1 },
  set_site_metadata: { value: null },
  load_site_note: { value: 'the old note' },
  get_sso_association: { value: 'google.com' },
  should_prompt_for_totp: { value: false },
  list_totp_accounts: { value: [kAccount(1), kAccount(2)] },
  get_totp_code: { value: '123456' },
  list_passkeys: {
    value: [{ credential_id: [1, 2, 3, 4, 5, 6, 7, 8, 9], rp_id: 'example.com', username: 'ann', created_at: kNow }],
  },
  get_active_passkey_for_rp: { value: [1, 2, 3, 4, 5, 6, 7, 8, 9] },
  get_pending_push_requests: {
    value: [
      {
        request_id: 'r1',
        site: 'bank.example.com',
        username: 'ann',
        ip_address: '203.0.113.7',
        user_agent: 'Firefox 140 on Linux',
        location: 'Lyon, FR',
        expires_at: kNow + 300,
      },
    ],
  },
  get_push_connection_state: { value: 'connected' },
  set_push_approval_active: { value: null },
  set_push_approval_inactive: { value: null },
  remove_always_on_top: { value: null },
  get_pending_passkey_requests: {
    value: [
      {
        request_id: 'p1',
        request_type: 'create',
        site: 'Example',
        rp_id: 'example.com',
        username: 'ann',
        user_display_name: 'Ann',
        expires_at: kNow + 200,
      },
    ],
  },
};

/** Opens the page with `answers`, waits for `selector`, runs `walk(t, audit)`. */
async function withPage(answers, selector, walk) {
  const t = await openPage(env.browser, env.server.url, { loads: [{ answers }], clock: true });
  try {
    await t.page.waitForSelector(selector);
    const problems = [];
    await walk(t, async (name) => problems.push(...(await auditScreen(t.page, name))));
    assert.deepEqual(problems, []);
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
}

describe('every screen, in both themes, for the keyboard and screen readers', () => {
  it('the starting screen, its retry, and the quarantine screen', async () => {
    await withPage({ is_enclave_configured: { error: 'connection refused' } }, '.starting-error', async (t, audit) => {
      await audit('starting screen with its retry');
    });
    await withPage({ get_quarantine_status: { value: true } }, 'text=SECURITY ALERT', async (t, audit) =>
      audit('quarantine screen'),
    );
  });

  it('the identity check and the lock screen with its passphrase card', async () => {
    await withPage({ consume_reset_flag: { value: 'verify' } }, '#identity-isbn', async (t, audit) =>
      audit('identity check'),
    );
    await withPage(
      { is_session_unlocked: { value: false }, validate_pin: { error: 'TPM_NOT_PROVISIONED' } },
      '.pin-entry-screen',
      async (t, audit) => {
        await audit('lock screen');
        await t.page.locator('.pin-digit').first().focus();
        await t.page.keyboard.type('123456');
        await t.page.waitForSelector('.passphrase-card');
        await audit('lock screen with the passphrase card');
      },
    );
  });

  it('the installation wizard, every step', async () => {
    const answers = {
      is_first_run: { value: true },
      is_enclave_configured: { value: false },
      get_setup_status: { value: kStatus },
    };
    await withPage(answers, '.wizard-container .setup-step-content', async (t, audit) => {
      for (let step = 0; step < 6; step += 1) {
        await audit(`installation wizard step ${step + 1}`);
        await t.page.click('.wizard-button-primary');
      }
      await audit('installation wizard summary');
    });
  });

  it('the vault creation form, every step', async () => {
    const answers = {
      is_enclave_configured: { value: false },
      is_pin_setup: { value: false },
      is_session_unlocked: { value: false },
    };
    await withPage(answers, '.passphrase-setup', async (t, audit) => {
      const { page } = t;
      const next = () => page.click('button:has-text("Next →")');
      await next();
      await audit('vault step 1 with its refusal');
      await page.fill('#setup-isbn', '9780143039433');
      await page.fill('#setup-page1', '7');
      await page.fill('#setup-page2', '42');
      await audit('vault step 1 with the PIN');
      await next();
      await page.fill('.phrase-input', 'Tonight may be loud');
      await page.click('.word-button:has-text("may")');
      await audit('vault step 2');
      await next();
      await page.fill('.phrase-input', 'Soon after a grey sea, our gull ate!');
      await page.click('.word-button:has-text("gull")');
      await audit('vault step 3');
      await next();
      await page.fill('#setup-passphrase', 'amber violet canyon pebble orchid dunes');
      await audit('vault step 4');
      await next();
      await page.fill('#setup-username', 'ann@example.com');
      await audit('vault step 5');
      await next();
      await audit('vault step 6');
    });
  });

  it('the PIN set-up wizard, every step', async () => {
    await withPage(
      { is_pin_setup: { value: false }, is_session_unlocked: { value: false } },
      '.wizard-container',
      async (t, audit) => {
        const { page } = t;
        const next = () => page.click('.wizard-button-primary');
        await page.fill('#wizard-isbn', '978-0-14-303943-3');
        await audit('PIN wizard ISBN');
        await next();
        await page.fill('#wizard-page1', '012');
        await page.fill('#wizard-page2', '345');
        await audit('PIN wizard pages');
        await next();
        await page.fill('.phrase-input', 'Tonight may be loud');
        await page.click('.word-button:has-text("may")');
        await audit('PIN wizard template 1');
        await next();
        await page.fill('.phrase-input', 'Soon after a grey sea');
        await page.click('.word-button:has-text("sea")');
        await audit('PIN wizard template 2');
        await next();
        await page.fill('#wizard-username', 'ann@example.com');
        await audit('PIN wizard defaults');
        await next();
        await audit('PIN wizard review');
      },
    );
  });

  it('the main shell: every view, the settings panel and every dialog', async () => {
    await withPage(kShellAnswers, '.app-shell', async (t, audit) => {
      const { page } = t;
      const view = (tooltip) => page.click(`.activitybar [data-tooltip="${tooltip}"]`);
      await audit('TOTP codes view');
      await t.emit('totp-display', { site: 'bank.example.com', username: 'ann', totp_code: '123456' });
      await page.waitForSelector('.panel-body .totp-display');
      await audit('TOTP codes view with a code');
      await view('2FA / MFA');
      await page.waitForSelector('.totp-account-card');
      await audit('2FA accounts');
      await page.click('.btn-remove');
      await page.waitForSelector('.confirm-dialog');
      await audit('remove confirmation');
      await page.keyboard.press('Escape');
      await page.click('.btn-add-account');
      await page.waitForSelector('#totp-site');
      await audit('add TOTP dialog');
      await page.click('.mode-btn:has-text("Paste URI")');
      await audit('add TOTP dialog, URI');
      await page.keyboard.press('Escape');
      await view('Passwords');
      await page.fill('#site', 'example.com');
      await audit('password generator');
      await page.click('.btn-generate');
      await page.waitForSelector('.password-result');
      await audit('password generator with a password');
      await page.click('.btn-note');
      await audit('note editor');
      await page.click('button:has-text("SSO Passwords")');
      await audit('SSO passwords');
      await view('Passkeys');
      await page.waitForSelector('.passkey-account');
      await audit('passkeys');
      await page.click('.activitybar [data-tooltip="Settings"]');
      await page.waitForSelector('.settings-panel.open .setting-group');
      await audit('settings panel');
      await page.click('button:has-text("List Usernames")');
      await page.waitForSelector('.username-dialog');
      await audit('username dialog');
      await page.keyboard.press('Escape');
      await page.click('.reset-button');
      await audit('reset dialog');
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
      await t.emit('show-push-approvals');
      await page.waitForSelector('.request-card');
      await audit('push approvals');
      await page.keyboard.press('Escape');
      await t.emit('show-passkey-approvals');
      await page.waitForSelector('.security-key-visual');
      await audit('passkey approval');
      await page.keyboard.press('Escape');
      await t.emit('show-passkey-manager');
      await page.waitForSelector('.passkey-manager-modal .passkey-account');
      await audit('passkey manager dialog');
    });
  });
});
