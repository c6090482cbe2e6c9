// The two set-up flows in Chromium: each step's checks and texts, the template editor's word
// choice, the photo step's limits, and the calls each completion makes, in order.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { usePageServer } from './harness.mjs';
import { withScreen } from './screens.mjs';

const env = usePageServer();
const kShell = '.app-shell';
const kNoVault = {
  is_enclave_configured: { value: false },
  is_pin_setup: { value: false },
  is_session_unlocked: { value: false },
};
const kNoPin = { is_pin_setup: { value: false }, is_session_unlocked: { value: false } };
const kSetupAnswers = {
  setup_pin: { value: null },
  setup_passphrases: { value: null },
  unlock_session: { value: { storage_tier: 'Software' } },
  validate_pin: { value: true },
  save_verification_photo: { value: null },
};

const withSetup = (answers, screen, run) => withScreen(env, { ...kSetupAnswers, ...answers }, screen, run);

const setupCalls = async (t) =>
  (await t.calls())
    .filter((c) => c.name in kSetupAnswers || c.name === 'start_enclave')
    .map((c) => ({ name: c.name, args: c.args }));

// Waits until the element `selector` reads exactly `text` (effects apply after the paint).
const readsExactly = (page, selector, text) =>
  page.waitForFunction(([sel, expected]) => document.querySelector(sel)?.textContent === expected, [selector, text]);

// Types a sentence into the visible template editor and chooses the word `word`.
async function template(page, sentence, word) {
  await page.fill('.phrase-input', sentence);
  await page.locator('.word-button', { hasText: new RegExp(`^${word}$`) }).click();
}

describe('the vault creation form', () => {
  it('checks each step, then stores, unlocks, sets and checks the PIN and saves the photo, in that order', async () => {
    await withSetup(kNoVault, '.passphrase-setup', async (t) => {
      const { page } = t;
      const next = page.getByRole('button', { name: 'Next →' });
      // Each refusal stands beside the field it is about, and goes as soon as that field changes.
      const fieldError = (id) => page.locator(`#${id}-error`);
      const error = page.locator('.field-error, .error-message');
      assert.equal(await page.locator('.step.active').count(), 1);
      await next.click();
      assert.equal(await fieldError('setup-isbn').textContent(), 'Please enter a book ISBN');
      assert.equal(await page.locator('#setup-isbn').getAttribute('aria-invalid'), 'true');
      await page.fill('#setup-isbn', 'my favourite novel');
      assert.equal(await error.count(), 0);
      await next.click();
      assert.equal(
        await fieldError('setup-isbn').textContent(),
        'ISBN must have 10-13 digits (with or without hyphens)',
      );
      await page.fill('#setup-isbn', '978 0-14 303943-3');
      await next.click();
      assert.equal(await fieldError('setup-pages').textContent(), 'Please enter both page numbers');
      await page.fill('#setup-page1', '1000');
      assert.equal(await error.count(), 0);
      await page.fill('#setup-page2', '215');
      await next.click();
      assert.equal(await fieldError('setup-pages').textContent(), 'Page numbers must be between 1 and 999');
      await page.fill('#setup-page1', '7');
      // The PIN the pages make, as the lock screen will want it.
      await page.waitForSelector('.pin-preview .pin-value >> text=007215');
      await next.click();
      await page.waitForSelector('h2 >> text=Step 2: Username Template');
      assert.equal(await error.count(), 0);

      await next.click();
      assert.equal(await error.textContent(), 'Template 1 must include {username}');
      await template(page, 'Tonight  may be loud', 'may');
      await readsExactly(page, '.preview-text', 'Tonight {username} be loud');
      assert.equal(await page.locator('.placeholder-highlight').textContent(), '{username}');
      await next.click();

      await page.waitForSelector('h2 >> text=Step 3: Site Template');
      await template(page, 'Soon after a grey sea, our gull ate!', 'a');
      assert.equal(await page.locator('.word-button.punctuation').count(), 2);
      assert.equal(await page.locator('.word-button.punctuation').first().isDisabled(), true);
      await readsExactly(page, '.preview-text', 'Soon after {site} grey sea, our gull ate!');
      await page.fill('.phrase-input', 'Soon after a grey sea');
      await readsExactly(page, '.preview-text', 'Soon after a grey sea');
      await next.click();
      assert.equal(await error.textContent(), 'Template 2 must include {site}');
      await template(page, 'Soon after a grey sea, our gull ate!', 'a');
      await next.click();

      await page.waitForSelector('h2 >> text=Step 4: Diceware Passphrase');
      const hint = page.locator('.word-count');
      await page.fill('#setup-passphrase', 'amber');
      assert.equal(await hint.textContent(), '1 word — need 6+');
      await next.click();
      assert.equal(
        await fieldError('setup-passphrase').textContent(),
        'Passphrase must be at least 6 words (8 recommended)',
      );
      await page.fill('#setup-passphrase', ' amber violet canyon pebble orchid dunes ');
      assert.equal(await error.count(), 0);
      assert.equal(await hint.textContent(), '6 words (8 recommended)');
      await next.click();

      await page.waitForSelector('h2 >> text=Step 5: Final Settings');
      await page.fill('#setup-username', ' me@example.com ');
      await page.fill('#setup-length', '65');
      await next.click();
      assert.equal(await fieldError('setup-length').textContent(), 'Password length must be between 16 and 64');
      await page.fill('#setup-length', '64');
      await next.click();

      await page.waitForSelector('h2 >> text=Step 6: Verification Photo');
      const chooser = page.locator('input[type=file]');
      await chooser.setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') });
      assert.equal(await error.textContent(), '⚠️ Please select an image file');
      await chooser.setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(1_048_577) });
      assert.equal(await error.textContent(), '⚠️ Photo must be less than 1MB');
      const photo = Buffer.alloc(1_048_576);
      photo.set([0x89, 0x50, 0x4e, 0x47]);
      await chooser.setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: photo });
      await page.waitForSelector('.photo-preview');
      assert.equal(await error.count(), 0);
      await page.getByRole('button', { name: 'Remove' }).click();
      await page.waitForSelector('text=No photo selected');
      const small = Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]);
      await chooser.setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: small });
      await page.waitForSelector('button.photo-select-btn >> text=Change Photo');
      await page.getByRole('button', { name: 'Complete Setup' }).click();
      await page.waitForSelector(kShell);

      assert.deepEqual(await setupCalls(t), [
        { name: 'setup_pin', args: { page1: 7, page2: 215 } },
        {
          name: 'setup_passphrases',
          args: {
            data: {
              isbn: '9780143039433',
              page1: 7,
              page2: 215,
              template1: 'Tonight {username} be loud',
              template2: 'Soon after {site} grey sea, our gull ate!',
              default_username: 'me@example.com',
              password_length: 64,
            },
          },
        },
        { name: 'unlock_session', args: { pepper: 'amber violet canyon pebble orchid dunes' } },
        { name: 'validate_pin', args: { pin: '007215' } },
        { name: 'save_verification_photo', args: { photoData: [...small] } },
      ]);
    });
  });

  it('stops at the first failure, shows it, and repeats the chain on the next press', async () => {
    const answers = { ...kNoVault, unlock_session: [{ error: 'Wrong passphrase' }, { value: {} }] };
    await withSetup(answers, '.passphrase-setup', async (t) => {
      const { page } = t;
      const next = page.getByRole('button', { name: 'Next →' });
      await page.fill('#setup-isbn', '9780143039433');
      await page.fill('#setup-page1', '204');
      await page.fill('#setup-page2', '36');
      await next.click();
      await template(page, 'my name', 'name');
      await next.click();
      await template(page, 'my site', 'site');
      await next.click();
      await page.fill('#setup-passphrase', 'a b c d e f g h');
      assert.equal(await page.locator('.word-count').textContent(), '8 words ✓');
      await next.click();
      await page.fill('#setup-username', 'me');
      await next.click();
      await page.getByRole('button', { name: 'Complete Setup' }).click();
      await page.waitForSelector('.error-message >> text=Wrong passphrase');
      assert.deepEqual(
        (await setupCalls(t)).map((c) => c.name),
        ['setup_pin', 'setup_passphrases', 'unlock_session'],
      );
      await page.getByRole('button', { name: 'Complete Setup' }).click();
      await page.waitForSelector(kShell);
      const names = (await setupCalls(t)).map((c) => c.name);
      assert.deepEqual(names.slice(3), ['setup_pin', 'setup_passphrases', 'unlock_session', 'validate_pin']);
    });
  });
});

describe('the PIN set-up wizard', () => {
  it('enables each step by its rules, then starts the daemon, stores the answers and sets the PIN; the lock screen follows', async () => {
    const answers = { ...kNoPin, start_enclave: { error: 'Failed to start enclave' } };
    await withSetup(answers, '.wizard-container', async (t) => {
      const { page } = t;
      const next = page.getByRole('button', { name: 'Next →' });
      assert.equal(await page.locator('.wizard-step-indicator').textContent(), 'Step 1 of 6');
      await page.locator('#wizard-isbn').pressSequentially('0-80a44-2957-x');
      assert.equal(await page.inputValue('#wizard-isbn'), '0-8044-2957-x');
      assert.equal(await next.isDisabled(), false);
      await page.fill('#wizard-isbn', '978-0-14-3');
      assert.equal(await next.isDisabled(), true);
      await page.fill('#wizard-isbn', '978-0-14-303943-3');
      await next.click();

      assert.equal(await page.locator('.wizard-title').textContent(), 'Page Numbers');
      await page.waitForFunction(() => document.activeElement.id === 'wizard-page1');
      await page.locator('#wizard-page1').pressSequentially('0707');
      assert.equal(await page.inputValue('#wizard-page1'), '070');
      await page.locator('#wizard-page2').pressSequentially('7');
      assert.equal(await next.isDisabled(), true);
      assert.match(await page.locator('.step-description').textContent(), /\(0707\)\.$/);
      await page.locator('#wizard-page2').pressSequentially('15');
      assert.equal(await page.locator('.pin-value').textContent(), '070715');
      await next.click();

      await template(page, 'one old tadpole', 'tadpole');
      await next.click();
      await template(page, 'a grey sea', 'sea');
      await next.click();
      assert.equal(await next.isDisabled(), true);
      await page.fill('#wizard-username', 'Me@Example.com');
      await page.getByText('20 characters (Standard)').click();
      await next.click();

      assert.equal(await page.locator('.wizard-title').textContent(), 'Review & Confirm');
      assert.equal(await page.locator('.pin-monospace').textContent(), '070715');
      assert.equal(await page.locator('.summary-item >> nth=0').innerText(), 'ISBN:\n9780143039433');
      await page.getByRole('button', { name: 'Complete Setup' }).click();
      await page.waitForSelector('.pin-entry-screen');

      assert.deepEqual(await setupCalls(t), [
        { name: 'start_enclave', args: {} },
        {
          name: 'setup_passphrases',
          args: {
            data: {
              isbn: '9780143039433',
              page1: 70,
              page2: 715,
              template1: 'one old {username}',
              template2: 'a grey {site}',
              default_username: 'Me@Example.com',
              password_length: 20,
            },
          },
        },
        { name: 'setup_pin', args: { page1: 70, page2: 715 } },
      ]);
    });
  });

  it('shows a failed completion on the review step and stays', async () => {
    const answers = { ...kNoPin, setup_passphrases: { error: 'Session is locked. Please unlock first.' } };
    await withSetup(answers, '.wizard-container', async (t) => {
      const { page } = t;
      const next = page.getByRole('button', { name: 'Next →' });
      await page.fill('#wizard-isbn', '9780143039433');
      await next.click();
      await page.fill('#wizard-page1', '204');
      await page.fill('#wizard-page2', '036');
      await next.click();
      await template(page, 'my name', 'name');
      await next.click();
      await template(page, 'my site', 'site');
      await next.click();
      await page.fill('#wizard-username', 'me');
      await next.click();
      await page.getByRole('button', { name: 'Complete Setup' }).click();
      await page.waitForSelector('.error-message >> text=Session is locked. Please unlock first.');
      assert.equal(await page.getByRole('button', { name: 'Complete Setup' }).isDisabled(), false);
      assert.equal(
        (await setupCalls(t)).some((c) => c.name === 'setup_pin'),
        false,
      );
    });
  });
});
