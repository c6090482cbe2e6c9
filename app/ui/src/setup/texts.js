// The texts of the two vault set-up flows, as data: each flow's steps, labels, placeholders and
// hints. The step pieces they share take their words from here.
import { kExamplePin } from '../lib/pin.js';
import { kIsbnRule } from '../lib/setup.js';

export const kPassphrasePlaceholder = 'amber violet canyon pebble orchid dunes';
// Pages under 100 still make three digits of the PIN each.
export const kPaddingNote = 'Each page is written as three digits: page 7 is 007.';

// The second example PIN of the vault form's pages hint.
const kSecondExamplePin = '391628';

export const kVaultTexts = {
  heading: '🔐 Hollistern Setup',
  subtitle: 'Configure your passphrase templates',
  steps: [
    {
      title: 'Step 1: Book Information',
      description:
        'Choose a book you own and will always have access to. The page numbers you enter will also be used as your PIN to unlock this app.',
    },
    {
      title: 'Step 2: Username Template',
      description: 'Create a memorable sentence and click the word you want to replace with your username.',
    },
    {
      title: 'Step 3: Site Template',
      description: 'Create another memorable sentence and click the word you want to replace with the website name.',
    },
    {
      title: 'Step 4: Diceware Passphrase',
      description:
        'Choose 6–8 random words as your session passphrase. You will enter this once each time you unlock the app — it is never stored anywhere.',
    },
    { title: 'Step 5: Final Settings', description: 'Configure your default username and password preferences.' },
    {
      title: 'Step 6: Verification Photo',
      description:
        "Choose a personal photo that only you would recognize. This photo will be displayed in the app to help you verify it's the real Hollistern app and not a fake or spoofed version.",
    },
  ],
  isbn: {
    label: 'Book ISBN',
    placeholder: 'e.g., 9780143039433',
    hint: 'The ISBN number is usually on the back cover or copyright page',
  },
  page1: { label: 'Page 1', placeholder: `e.g., ${kExamplePin.slice(0, 3)}` },
  page2: { label: 'Page 2', placeholder: `e.g., ${kExamplePin.slice(4)}` },
  pagesHint:
    "Choose two page numbers that you'll remember. Your PIN will be these numbers combined (e.g., Page 1: " +
    `${kSecondExamplePin.slice(0, 3)}, Page 2: ${kSecondExamplePin.slice(3)} → PIN: ${kSecondExamplePin})`,
  template1: {
    label: 'Template 1 (with username)',
    example: 'e.g., Tonight may be loud after our choir hums a hymn',
    hint: 'Type your sentence, then click the word to replace with {username}',
  },
  template2: {
    label: 'Template 2 (with site)',
    example: 'e.g., Soon after a grey sea, our gull ate!',
    hint: 'Type your sentence, then click the word to replace with {site}',
  },
  passphrase: { label: 'Diceware Passphrase (6–8 words)', placeholder: kPassphrasePlaceholder },
  passphraseInfo:
    'Use a Diceware word list or any 6–8 unrelated words you can memorize. This passphrase protects your master seed — write it down and keep it safe.',
  username: {
    label: 'Default Username/Email',
    placeholder: 'e.g., alex@example.com',
    hint: 'This will be used as the default when generating passwords',
  },
  length: { label: 'Default Password Length', hint: 'Length between 16 and 64 characters (default: 32)' },
  photoHint:
    "Choose a photo that's meaningful to you - a pet, family photo, or favorite place. This helps you spot fake apps that won't have your photo.",
};

export const kWizardTexts = {
  steps: [
    { title: 'Book ISBN', subtitle: 'Enter the ISBN from your Hollistern book' },
    { title: 'Page Numbers', subtitle: 'Select two page numbers from your book' },
    { title: 'Passphrase Template 1', subtitle: 'Create a phrase template with {username} placeholder' },
    { title: 'Passphrase Template 2', subtitle: 'Create a phrase template with {site} placeholder' },
    { title: 'Default Settings', subtitle: 'Configure your preferences' },
    { title: 'Review & Confirm', subtitle: 'Verify your setup before creating the vault' },
  ],
  isbn: { label: 'ISBN Number', placeholder: '978-0-14-303943-3', hint: kIsbnRule },
  page1: { label: 'Page 1', placeholder: kExamplePin.slice(0, 3), hint: '3 digits (001-999)' },
  page2: { label: 'Page 2', placeholder: kExamplePin.slice(3), hint: '3 digits (001-999)' },
  template1: {
    label: 'Passphrase from Page 1',
    example: 'Tonight may be loud after one old tadpole hums a hymn',
    hint: 'Type your phrase, then click the word you want to replace with {username}',
  },
  template2: {
    label: 'Passphrase from Page 2',
    example: 'Soon after a grey sea, our gull ate!',
    hint: 'Type your phrase, then click the word you want to replace with {site}',
  },
  username: {
    label: 'Default Username/Email',
    placeholder: 'alex@example.com',
    hint: 'This will be used when {username} is not provided',
  },
  lengths: [
    { value: 20, label: '20 characters (Standard)' },
    { value: 32, label: '32 characters (Maximum Security)' },
  ],
};
