// The set-up flows' field rules and the order of their completion calls.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, it } from 'node:test';
import { backspaceFocus, countWords, pasteDigits, pinFailure, pinFromPages, typeDigit } from '../../src/lib/pin.js';
import { identityFailure, resetVault, wrongAnswer } from '../../src/lib/identity.js';
import {
  acceptsWizardIsbn,
  completePinWizard,
  completeVaultCreation,
  isbnForSetup,
  passphraseWordHint,
  photoFileError,
  pinPreview,
  vaultStepCheck,
  vaultStepError,
  wizardStepValid,
} from '../../src/lib/setup.js';

function recording(failures = {}) {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push({ name, args });
    if (name in failures) throw failures[name];
    return name === 'validate_pin' ? true : null;
  };
  return { invoke, calls, names: () => calls.map((c) => c.name) };
}

// The table the programs' own rule is held to: the page must make the PIN they check.
describe('the PIN from the pages', () => {
  const table = JSON.parse(readFileSync(new URL('../../../../common/tests/fixtures/pins.json', import.meta.url)));
  for (const { page1, page2, pin } of table) {
    it(`pages ${page1} and ${page2} give ${pin}`, () => assert.equal(pinFromPages(page1, page2), pin));
  }
});

describe('the ISBN and words', () => {
  const isbns = [
    ['978-0-14-303943-3', '9780143039433'],
    ['0 306 40615 x', '030640615X'],
    ['isbn: 0-8044-2957-X ', '080442957X'],
    ['x123', '123'],
  ];
  for (const [typed, sent] of isbns) it(`"${typed}" is sent as ${sent}`, () => assert.equal(isbnForSetup(typed), sent));
  it('lets the PIN wizard field take digits, hyphens and a final X only', () => {
    assert.deepEqual(['978-0', '080442957X', '12a', 'X1', ''].map(acceptsWizardIsbn), [true, true, false, false, true]);
  });
  it('counts words and says how the passphrase stands', () => {
    assert.equal(countWords('  a  b\tc\n'), 3);
    assert.deepEqual(passphraseWordHint('one'), { text: '1 word — need 6+', ok: false });
    assert.deepEqual(passphraseWordHint('a b c d e f'), { text: '6 words (8 recommended)', ok: true });
    assert.deepEqual(passphraseWordHint('a b c d e f g h'), { text: '8 words ✓', ok: true });
    assert.equal(passphraseWordHint('  '), null);
  });
});

describe('the PIN the pages make', () => {
  const cases = [
    ['7', '42', '007042'],
    ['12', '345', '012345'],
    ['204', '036', '204036'],
    ['0', '42', null],
    ['7', '', null],
    ['1000', '1', null],
  ];
  for (const [page1, page2, pin] of cases) {
    it(`pages ${page1} and ${page2}: ${pin}`, () => assert.equal(pinPreview(page1, page2), pin));
  }
});

describe('step checks', () => {
  it('names the field it refuses', () => {
    assert.deepEqual(vaultStepCheck(1, { isbn: 'my favourite novel', page1: '', page2: '' }), {
      field: 'isbn',
      text: 'ISBN must have 10-13 digits (with or without hyphens)',
    });
    assert.equal(vaultStepCheck(4, { passphrase: 'a b' }).field, 'passphrase');
  });
  const form = {
    isbn: '978-0-14-303943-3',
    page1: '12',
    page2: '345',
    template1: 'a {username}',
    template2: 'b {site}',
    passphrase: 'a b c d e f',
    defaultUsername: 'me',
    passwordLength: '32',
  };
  const cases = [
    [1, { isbn: ' ' }, 'Please enter a book ISBN'],
    [1, { isbn: 'my favourite novel' }, 'ISBN must have 10-13 digits (with or without hyphens)'],
    [1, { isbn: '123-456-789' }, 'ISBN must have 10-13 digits (with or without hyphens)'],
    [1, { isbn: '12345678901234' }, 'ISBN must have 10-13 digits (with or without hyphens)'],
    [1, { isbn: '0-19-853453-X' }, null],
    [1, { page2: '' }, 'Please enter both page numbers'],
    [1, { page1: '0' }, 'Page numbers must be positive integers'],
    [1, { page1: '1000' }, 'Page numbers must be between 1 and 999'],
    [1, {}, null],
    [2, { template1: 'no placeholder' }, 'Template 1 must include {username}'],
    [3, { template2: '{username}' }, 'Template 2 must include {site}'],
    [4, { passphrase: 'a b c d e' }, 'Passphrase must be at least 6 words (8 recommended)'],
    [5, { defaultUsername: ' ' }, 'Please enter a default username'],
    [5, { passwordLength: '15' }, 'Password length must be between 16 and 64'],
    [5, { passwordLength: '65' }, 'Password length must be between 16 and 64'],
    [5, { passwordLength: '6.0' }, 'Password length must be between 16 and 64'],
    [5, { passwordLength: '16' }, null],
    [5, { passwordLength: '64' }, null],
  ];
  for (const [step, change, error] of cases) {
    it(`step ${step} with ${JSON.stringify(change)}: ${error}`, () =>
      assert.equal(vaultStepError(step, { ...form, ...change }), error));
  }
  it('accepts a photo of exactly 1 MiB and refuses one byte more or a non-image', () => {
    assert.equal(photoFileError({ type: 'image/png', size: 1_048_576 }), null);
    assert.equal(photoFileError({ type: 'image/png', size: 1_048_577 }), 'Photo must be less than 1MB');
    assert.equal(photoFileError({ type: 'text/plain', size: 10 }), 'Please select an image file');
  });
  it('enables the PIN wizard steps by their rules', () => {
    const answers = {
      isbn: '123-456-789',
      page1: '070',
      page2: '7',
      template1: '',
      template2: '',
      defaultUsername: '',
    };
    assert.equal(wizardStepValid(0, answers), false);
    assert.equal(wizardStepValid(0, { ...answers, isbn: '123-456-789-0' }), true);
    assert.equal(wizardStepValid(0, { ...answers, isbn: '123456789X' }), true);
    assert.equal(wizardStepValid(0, { ...answers, isbn: '97801430394331' }), false);
    assert.equal(wizardStepValid(1, answers), false);
    assert.equal(wizardStepValid(1, { ...answers, page2: '007' }), true);
    assert.equal(wizardStepValid(1, { ...answers, page2: '000' }), false);
  });
});

describe('completions', () => {
  const form = {
    isbn: '978-0-14 303943-3',
    page1: '7',
    page2: '215',
    template1: ' a {username} ',
    template2: 'b {site}',
    passphrase: ' a b c d e f ',
    defaultUsername: ' me@example.com ',
    passwordLength: '32',
  };
  const data = {
    isbn: '9780143039433',
    page1: 7,
    page2: 215,
    template1: 'a {username}',
    template2: 'b {site}',
    default_username: 'me@example.com',
    password_length: 32,
  };

  it('creates the vault in the order that passes the set-up gates, the photo last', async () => {
    const r = recording();
    assert.equal(await completeVaultCreation(r.invoke, form, 'data:image/png;base64,AQID'), null);
    assert.deepEqual(r.calls, [
      { name: 'setup_pin', args: { page1: 7, page2: 215 } },
      { name: 'setup_passphrases', args: { data } },
      { name: 'unlock_session', args: { pepper: 'a b c d e f' } },
      { name: 'validate_pin', args: { pin: '007215' } },
      { name: 'save_verification_photo', args: { photoData: [1, 2, 3] } },
    ]);
  });
  it('stops the vault creation at its first failure, and sends no photo when none was chosen', async () => {
    const r = recording({ unlock_session: 'Wrong passphrase' });
    assert.equal(await completeVaultCreation(r.invoke, form, null), 'Wrong passphrase');
    assert.deepEqual(r.names(), ['setup_pin', 'setup_passphrases', 'unlock_session']);
    const ok = recording();
    await completeVaultCreation(ok.invoke, form, null);
    assert.equal(ok.names().includes('save_verification_photo'), false);
  });
  it('sets the PIN last in the PIN wizard, past a daemon that did not start', async () => {
    const r = recording({ start_enclave: 'Failed to start enclave' });
    const answers = { ...form, template1: 'x {username}', defaultUsername: 'Me', passwordLength: 20 };
    assert.equal(await completePinWizard(r.invoke, answers), null);
    assert.deepEqual(r.names(), ['start_enclave', 'setup_passphrases', 'setup_pin']);
    assert.deepEqual(r.calls[1].args.data, {
      ...data,
      template1: 'x {username}',
      template2: 'b {site}',
      default_username: 'Me',
      password_length: 20,
    });
    const failing = recording({ setup_passphrases: 'Session is locked. Please unlock first.' });
    assert.equal(await completePinWizard(failing.invoke, answers), 'Session is locked. Please unlock first.');
    assert.deepEqual(failing.names(), ['start_enclave', 'setup_passphrases']);
  });
});

describe('lock screen and identity check rules', () => {
  const empty = ['', '', '', '', '', ''];
  it('types, moves the focus and submits only from the last box of a full grid', () => {
    assert.equal(typeDigit(empty, 0, 'a'), null);
    assert.equal(typeDigit(empty, 0, '12'), null);
    assert.deepEqual(typeDigit(empty, 0, '4'), { digits: ['4', '', '', '', '', ''], focus: 1, submit: false });
    assert.equal(typeDigit(['1', '2', '3', '4', '5', ''], 5, '6').submit, true);
    assert.equal(typeDigit(['1', '', '3', '4', '5', ''], 5, '6').submit, false);
    assert.equal(backspaceFocus(['1', '', '', '', '', ''], 1), 0);
    assert.equal(backspaceFocus(empty, 0), null);
  });
  it('pastes up to six digits from the first box on', () => {
    assert.deepEqual(pasteDigits(empty, 'PIN: 20-40 36 99'), { digits: ['2', '0', '4', '0', '3', '6'], focus: 5 });
    assert.deepEqual(pasteDigits(['1', '2', '3', '4', '5', '6'], '98'), {
      digits: ['9', '8', '3', '4', '5', '6'],
      focus: 2,
    });
  });
  const failures = [
    ['Failed to unlock: TPM_NOT_PROVISIONED (activation needed)', { error: '', passphrase: 'tpm' }],
    ['PIN unlock is not set up', { error: 'PIN unlock is not set up', passphrase: 'not-set-up' }],
    [
      'PIN blocked after too many failed attempts. Re-enter your passphrase to reset.',
      {
        error: 'PIN blocked after too many failed attempts. Re-enter your passphrase to reset.',
        passphrase: 'blocked',
      },
    ],
    [
      'Too many failed attempts (3 total). Try again in 30 seconds. [Tier 1/4 — 30 seconds]',
      {
        error: 'Too many failed attempts (3 total). Try again in 30 seconds. [Tier 1/4 — 30 seconds]',
        passphrase: null,
      },
    ],
    ['Enclave not running', { error: 'Enclave not running', passphrase: null }],
  ];
  for (const [text, shown] of failures)
    it(`shows "${text.slice(0, 30)}…"`, () => assert.deepEqual(pinFailure(text), shown));

  it('counts the wrong answers down and erases after the third', () => {
    assert.equal(wrongAnswer(1).error, 'Incorrect ISBN or page numbers. 2 attempts remaining before vault is cleared.');
    assert.equal(wrongAnswer(2).error, 'Incorrect ISBN or page numbers. 1 attempt remaining before vault is cleared.');
    assert.deepEqual(wrongAnswer(3), { error: '3 incorrect attempts. Clearing vault and resetting...', reset: true });
  });
  it('shows a lockout as it is and anything else as unreadable credentials', () => {
    assert.deepEqual(
      identityFailure('Too many failed attempts (5 total). Try again in 5 minutes. [Tier 2/4 — 5 minutes]'),
      {
        error: 'Too many failed attempts (5 total). Try again in 5 minutes. [Tier 2/4 — 5 minutes]',
        offerReset: false,
      },
    );
    assert.deepEqual(identityFailure('Enclave not running'), {
      error: 'Could not read stored credentials: Enclave not running',
      offerReset: true,
    });
  });
  it('answers a failed reset with its text', async () => {
    assert.equal(
      await resetVault(async () => {
        throw 'Not available yet: reset_to_initialization';
      }),
      'Reset failed: Not available yet: reset_to_initialization',
    );
    assert.equal(await resetVault(async () => null), null);
  });
});
