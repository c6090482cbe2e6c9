// The password generator in Chromium: site normalisation on paste, Generate with and without the
// session-code prompt, New and Reset, copy, customisation, the note editor, the 300 ms lookups,
// and the SSO tab with its masked password and counter catch-up.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { countCalls, usePageServer } from './harness.mjs';
import { withScreen } from './screens.mjs';

const env = usePageServer();
const kBullets = '••••••••••••••••';
const kGeneratorAnswers = {
  get_default_username: { value: 'ann@example.com' },
  get_username_registry: { value: { usernames: [[4, 'ann@example.com']] } },
  get_session_settings: { value: { opaque_background: true, default_password_length: 20 } },
  get_site_usernames: { value: [] },
  get_site_metadata: { value: null },
  get_password_counter: { value: 0 },
  get_sso_association: { value: null },
  load_site_note: { value: null },
  register_username: { value: 4 },
  set_site_metadata: { value: null },
  should_prompt_for_totp: { value: false },
  generate_password_v2: [{ value: 'first-password' }, { value: 'second-password' }, { value: 'third-password' }],
  rotate_password: { value: 1 },
  reset_password: { value: null },
  save_site_note: { value: null },
  set_sso_association: { value: null },
};

async function withGenerator(answers, run, clock = false) {
  await withScreen(
    env,
    { ...kGeneratorAnswers, ...answers },
    '.app-shell',
    async (t) => {
      await t.page.click('[data-tooltip="Passwords"]');
      await t.page.waitForSelector('.password-generator');
      await run(t);
    },
    clock,
  );
}

// The lookups of a typed site have answered: what the user does next is not overwritten by them.
const lookedUp = (page) =>
  page.waitForFunction(() => {
    const names = window.__scripted.calls().map((c) => c.name);
    return (
      names.includes('load_site_note') &&
      names.includes('get_password_counter') &&
      names.includes('get_sso_association')
    );
  });
const argsOf = async (t, name) => (await t.calls()).filter((c) => c.name === name).map((c) => c.args);
const pasteInto = (page, selector, text) =>
  page.evaluate(
    ([sel, value]) => {
      const field = document.querySelector(sel);
      field.focus();
      const data = new DataTransfer();
      data.setData('text/plain', value);
      field.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true }));
      field.value = value;
      field.dispatchEvent(new Event('input', { bubbles: true }));
    },
    [selector, text],
  );

describe('the generator tab', () => {
  it('reduces a pasted address, generates a masked password, reveals and copies exactly it', async () => {
    await withGenerator({}, async (t) => {
      const { page } = t;
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await page.waitForFunction(() => document.querySelector('#username').value === 'ann@example.com');
      await pasteInto(page, '#site', 'https://WWW.Example.co.uk/login');
      await page.waitForFunction(() => document.querySelector('#site').value === 'example.co.uk');
      await page.click('.btn-generate');
      await page.waitForSelector(`.password-value >> text=${kBullets}`);
      await page.click('[aria-label="Show password"]');
      assert.equal(await page.locator('.password-value').textContent(), 'first-password');
      await page.click('[aria-label="Copy password to clipboard"]');
      await page.waitForSelector('.success-message >> text=Copied');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'first-password');
      assert.deepEqual(await argsOf(t, 'generate_password_v2'), [
        { site: 'example.co.uk', username: 'ann@example.com', counter: 0 },
      ]);
      assert.deepEqual((await argsOf(t, 'set_site_metadata')).at(-1), {
        site: 'example.co.uk#4',
        metadata: { flags: 0, length_override: 20, username_ids: [4], usernames: ['ann@example.com'] },
      });
    });
  });

  it('asks for the session code when the gate wants it: a wrong code keeps the prompt, the right one makes the password', async () => {
    const answers = {
      should_prompt_for_totp: { value: true },
      generate_totp_for_request: { value: '482913' },
      validate_totp_code: [{ value: false }, { value: true }],
      record_valid_totp: { value: null },
    };
    await withGenerator(answers, async (t) => {
      const { page } = t;
      await page.fill('#site', 'github.com');
      await page.fill('#username', ' Ann ');
      await page.click('.btn-generate');
      await page.waitForSelector('.totp-validation .totp-code >> text=482913');
      assert.equal(await page.inputValue('#username').catch(() => null), null);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'totp-input');
      await page.keyboard.type('12a3456');
      assert.equal(await page.inputValue('#totp-input'), '123456');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.error-message >> text=Invalid TOTP code. Please check and try again.');
      await page.click('[aria-label="Verify TOTP code and generate password"]');
      await page.waitForSelector(`.password-value >> text=${kBullets}`);
      const validations = await argsOf(t, 'validate_totp_code');
      assert.equal(validations.length, 2);
      assert.match(validations[0].sessionId, /^generator-\d+$/);
      assert.deepEqual(
        { ...validations[1], sessionId: undefined },
        { sessionId: undefined, site: 'github.com', username: 'ann', code: '123456' },
      );
      assert.equal(countCalls(await t.calls(), 'record_valid_totp'), 1);
    });
  });

  it('New shows version 1 and another password; Reset returns to 0; a failed counter read makes no password', async () => {
    const answers = {
      get_password_counter: [
        { value: 0 },
        { value: 0 },
        { error: 'Failed to get password counter: Enclave not running' },
      ],
    };
    await withGenerator(answers, async (t) => {
      const { page } = t;
      await page.fill('#site', 'example.com');
      await lookedUp(page);
      await page.click('.btn-generate');
      await page.waitForSelector('.password-result');
      assert.equal(await page.locator('.password-generator button:has-text("Reset")').count(), 0);
      await page.click('.password-generator button:has-text("New")');
      await page.waitForSelector('.version-indicator >> text=Version: 1');
      await page.click('[aria-label="Show password"]');
      assert.equal(await page.locator('.password-value').textContent(), 'second-password');
      await page.click('.password-generator button:has-text("Reset")');
      await page.waitForSelector('.version-indicator', { state: 'detached' });
      assert.deepEqual(
        (await argsOf(t, 'generate_password_v2')).map((a) => a.counter),
        [0, 1, 0],
      );
      await page.click('.btn-generate');
      await page.waitForSelector('.error-message >> text=Failed to get password counter: Enclave not running');
      assert.equal(countCalls(await t.calls(), 'generate_password_v2'), 3);
      assert.equal(await page.locator('.password-result').count(), 0);
    });
  });

  it('stores a picked length and symbol rule before any password, and reads a stored one back', async () => {
    const answers = {
      get_site_metadata: {
        value: {
          flags: 0,
          length_override: 64,
          allowed_symbols: '',
          username_ids: [4],
          usernames: ['ann@example.com'],
        },
      },
      get_password_counter: { value: 2 },
    };
    await withGenerator(answers, async (t) => {
      const { page } = t;
      await page.fill('#site', 'example.com');
      await page.waitForSelector('.version-indicator >> text=Version: 2');
      await page.click('.customize-toggle-btn');
      assert.equal(await page.isChecked('.password-generator .customize-option:has-text("64") input'), true);
      assert.equal(
        await page.isChecked('.password-generator .customize-option:has-text("Alphanumeric only") input'),
        true,
      );
      await page.click('.password-generator .customize-option:has-text("32") input');
      await page.waitForFunction(() => window.__scripted.calls().some((c) => c.name === 'set_site_metadata'));
      assert.deepEqual(await argsOf(t, 'set_site_metadata'), [
        {
          site: 'example.com#4',
          metadata: {
            flags: 0,
            length_override: 32,
            allowed_symbols: '',
            username_ids: [4],
            usernames: ['ann@example.com'],
          },
        },
      ]);
      assert.equal(countCalls(await t.calls(), 'generate_password_v2'), 0);
    });
  });

  it('keeps a note within 12 lines of 64 characters and saves it under the site and username', async () => {
    await withGenerator({}, async (t) => {
      const { page } = t;
      await page.fill('#site', 'example.com');
      await lookedUp(page);
      await page.click('.btn-generate');
      await page.click('.btn-note');
      const lines = Array.from({ length: 13 }, (_, i) => (i === 11 ? 'x'.repeat(70) : `line ${i}`));
      await page.fill('.note-textarea', lines.join('\n'));
      assert.equal(await page.locator('.note-counter').textContent(), '12/12 · 64/64');
      await page.click('.btn-note-save');
      await page.waitForSelector('.btn-note-save >> text=Saved');
      const [saved] = await argsOf(t, 'save_site_note');
      assert.equal(saved.key, 'example.com#ann@example.com');
      assert.equal(saved.note, [...lines.slice(0, 11), 'x'.repeat(64)].join('\n'));
      await page.click('.btn-note-back');
      await page.waitForSelector('.btn-note-has-content >> text=Note ●');
    });
  });

  it('runs the lookups 300 ms after the last keystroke, once', async () => {
    await withGenerator(
      {},
      async (t) => {
        const { page } = t;
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        await page.locator('#site').pressSequentially('example.org');
        await page.clock.runFor(299);
        assert.equal(countCalls(await t.calls(), 'get_site_usernames'), 0);
        await page.clock.runFor(1);
        assert.deepEqual(await argsOf(t, 'get_site_usernames'), [{ site: 'example.org' }]);
        assert.deepEqual(await argsOf(t, 'get_sso_association'), [{ origin: 'example.org' }]);
      },
      true,
    );
  });
});

describe('a lapsed daemon session', () => {
  it('shows the failure, and the application\'s "session-locked" then returns the page to the lock screen', async () => {
    const locked = 'Failed to generate password: SESSION_LOCKED';
    await withGenerator({ generate_password_v2: { error: locked } }, async (t) => {
      await t.page.fill('#site', 'example.com');
      await t.page.click('.btn-generate');
      await t.page.waitForSelector(`.error-message >> text=${locked}`);
      await t.emit('session-locked');
      await t.page.waitForSelector('.pin-entry-screen');
    });
  });
});

describe('the SSO tab', () => {
  it('lists six providers, masks the password until revealed, and catches the stored counter up', async () => {
    const answers = {
      get_password_counter: { value: 1 },
      rotate_password: [{ value: 2 }, { value: 3 }],
      generate_password_v2: { value: 'sso-password' },
    };
    await withGenerator(answers, async (t) => {
      const { page } = t;
      await page.fill('#site', 'example.com');
      await page.click('button:has-text("SSO Passwords")');
      assert.deepEqual(await page.locator('#sso-provider option').allTextContents(), [
        'Google',
        'Apple',
        'Microsoft',
        'GitHub',
        'Amazon',
        'Facebook',
      ]);
      await page.fill('#sso-username', 'ann@gmail.com');
      await page.fill('#sso-counter', '0');
      assert.equal(await page.inputValue('#sso-counter'), '1');
      await page.fill('#sso-counter', '3');
      await page.click('button:has-text("Generate SSO Password")');
      await page.waitForSelector(`.sso-password .password-value >> text=${kBullets}`);
      await page.click('.sso-password [aria-label="Show password"]');
      assert.equal(await page.locator('.sso-password .password-value').textContent(), 'sso-password');
      await page.waitForFunction(() => window.__scripted.calls().some((c) => c.name === 'set_sso_association'));
      assert.deepEqual(await argsOf(t, 'generate_password_v2'), [
        { site: 'google.com', username: 'ann@gmail.com', counter: 3 },
      ]);
      assert.equal(countCalls(await t.calls(), 'rotate_password'), 2);
      assert.deepEqual(await argsOf(t, 'set_sso_association'), [{ origin: 'example.com', provider: 'google.com' }]);
    });
  });

  it('shows a lapsed daemon session in its own words', async () => {
    await withGenerator(
      { generate_password_v2: { error: 'Failed to generate password: SESSION_LOCKED' } },
      async (t) => {
        const { page } = t;
        await page.click('button:has-text("SSO Passwords")');
        await page.fill('#sso-username', 'ann@gmail.com');
        await page.click('button:has-text("Generate SSO Password")');
        await page.waitForSelector('.error-message >> text=App session expired — lock and unlock the app to resume');
      },
    );
  });
});
