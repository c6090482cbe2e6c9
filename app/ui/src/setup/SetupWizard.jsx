// The PIN set-up wizard over a configured vault without a PIN: the book's ISBN and pages, the two
// templates and the defaults, reviewed before the answers are stored and the PIN is set.
import { useEffect, useState } from 'preact/hooks';
import { PhraseTemplateEditor } from './PhraseTemplateEditor.jsx';
import { Wizard } from './Wizard.jsx';
import { invoke } from '../lib/bridge.js';
import { kExamplePin } from '../lib/pin.js';
import { acceptsWizardIsbn, acceptsWizardPage, completePinWizard, isbnForSetup, wizardStepValid } from '../lib/setup.js';

const kExampleIsbn = '978-0-14-303943-3';
const kLengths = [
  { value: 20, label: '20 characters (Standard)' },
  { value: 32, label: '32 characters (Maximum Security)' },
];

export function SetupWizard({ onCompleted }) {
  const [index, setIndex] = useState(0);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [answers, setAnswers] = useState({
    isbn: '',
    page1: '',
    page2: '',
    template1: '',
    template2: '',
    defaultUsername: '',
    passwordLength: 32,
  });
  const set = (key) => (value) => setAnswers((a) => ({ ...a, [key]: value }));
  // A filtered field: a change the filter refuses puts the old value back.
  const filtered = (key, accepts) => (event) => {
    const value = event.currentTarget.value;
    if (accepts(value)) set(key)(value);
    else event.currentTarget.value = answers[key];
  };
  const pin = `${answers.page1}${answers.page2}`;

  const steps = [
    {
      title: 'Book ISBN',
      subtitle: 'Enter the ISBN from your Hollistern book',
      content: (
        <div class="step-content">
          <p class="step-description">Your ISBN will be part of the master seed for password generation.</p>
          <div class="input-group">
            <label for="wizard-isbn">ISBN Number</label>
            <input id="wizard-isbn" class="text-input" type="text" inputMode="numeric" data-autofocus placeholder={kExampleIsbn}
              value={answers.isbn} onInput={filtered('isbn', acceptsWizardIsbn)} />
            <p class="input-hint">10-13 digits (with or without hyphens)</p>
          </div>
          <div class="example-box">
            <span class="example-label">Example:</span> <span class="example-text">ISBN: {isbnForSetup(kExampleIsbn)}</span>
          </div>
        </div>
      ),
    },
    {
      title: 'Page Numbers',
      subtitle: 'Select two page numbers from your book',
      content: (
        <div class="step-content">
          <p class="step-description">
            These pages contain your secret passphrases. Your PIN will be created from these page numbers ({answers.page1}
            {answers.page2 || 'XXX'}).
          </p>
          <div class="pages-grid">
            <div class="input-group">
              <label for="wizard-page1">Page 1</label>
              <input id="wizard-page1" class="text-input text-center" type="text" inputMode="numeric" maxLength={3} data-autofocus
                placeholder={kExamplePin.slice(0, 3)} value={answers.page1} onInput={filtered('page1', acceptsWizardPage)} />
              <p class="input-hint">3 digits (001-999)</p>
            </div>
            <span class="pages-separator">+</span>
            <div class="input-group">
              <label for="wizard-page2">Page 2</label>
              <input id="wizard-page2" class="text-input text-center" type="text" inputMode="numeric" maxLength={3}
                placeholder={kExamplePin.slice(3)} value={answers.page2} onInput={filtered('page2', acceptsWizardPage)} />
              <p class="input-hint">3 digits (001-999)</p>
            </div>
          </div>
          {answers.page1.length === 3 && answers.page2.length === 3 && (
            <div class="pin-preview">
              <span class="pin-label">Your PIN will be:</span> <span class="pin-value">{pin}</span>
            </div>
          )}
        </div>
      ),
    },
    {
      title: 'Passphrase Template 1',
      subtitle: 'Create a phrase template with {username} placeholder',
      content: (
        <div class="step-content">
          <p class="step-description">
            Enter a phrase from page {answers.page1 || '___'}. Click a word to mark it as the <strong>{'{username}'}</strong> placeholder.
          </p>
          <PhraseTemplateEditor placeholder="username" value={answers.template1} onChange={set('template1')} label="Passphrase from Page 1"
            example="Tonight may be loud after one old tadpole hums a hymn" hint="Type your phrase, then click the word you want to replace with {username}" />
        </div>
      ),
    },
    {
      title: 'Passphrase Template 2',
      subtitle: 'Create a phrase template with {site} placeholder',
      content: (
        <div class="step-content">
          <p class="step-description">
            Enter a phrase from page {answers.page2 || '___'}. Click a word to mark it as the <strong>{'{site}'}</strong> placeholder.
          </p>
          <PhraseTemplateEditor placeholder="site" value={answers.template2} onChange={set('template2')} label="Passphrase from Page 2"
            example="Soon after a grey sea, our gull ate!" hint="Type your phrase, then click the word you want to replace with {site}" />
        </div>
      ),
    },
    {
      title: 'Default Settings',
      subtitle: 'Configure your preferences',
      content: (
        <div class="step-content">
          <div class="input-group">
            <label for="wizard-username">Default Username/Email</label>
            <input id="wizard-username" class="text-input" type="email" data-autofocus placeholder="alex@example.com"
              value={answers.defaultUsername} onInput={(e) => set('defaultUsername')(e.currentTarget.value)} />
            <p class="input-hint">This will be used when {'{username}'} is not provided</p>
          </div>
          <div class="input-group">
            <label>Default Password Length</label>
            <div class="radio-group">
              {kLengths.map((option) => (
                <label key={option.value} class="radio-option">
                  <input type="radio" name="wizard-length" checked={answers.passwordLength === option.value}
                    onChange={() => set('passwordLength')(option.value)} />
                  {option.label}
                </label>
              ))}
            </div>
          </div>
        </div>
      ),
    },
    {
      title: 'Review & Confirm',
      subtitle: 'Verify your setup before creating the vault',
      content: (
        <div class="step-content">
          <div class="summary-section">
            <h3>Master Seed</h3>
            <Summary label="ISBN:" value={isbnForSetup(answers.isbn)} />
            <Summary label="Pages:" value={`${answers.page1} + ${answers.page2}`} />
            <Summary label="PIN:" value={pin} extra="pin-monospace" />
          </div>
          <div class="summary-section">
            <h3>Passphrase Templates</h3>
            <Summary label="Template 1:" value={answers.template1} extra="template-preview" />
            <Summary label="Template 2:" value={answers.template2} extra="template-preview" />
          </div>
          <div class="summary-section">
            <h3>Default Settings</h3>
            <Summary label="Username:" value={answers.defaultUsername} />
            <Summary label="Password Length:" value={`${answers.passwordLength} characters`} />
          </div>
          {error && <div class="error-message">{error}</div>}
          <div class="warning-box">
            <p class="warning-text">
              <strong>Important:</strong> Your ISBN and page numbers cannot be recovered if lost. Remember and keep the book used in a safe place.
            </p>
          </div>
        </div>
      ),
    },
  ];

  // Each step's first field takes the focus when the step is shown.
  useEffect(() => {
    document.querySelector('.wizard-body [data-autofocus]')?.focus();
  }, [index]);

  const complete = async () => {
    setLoading(true);
    setError('');
    const failure = await completePinWizard(invoke, answers);
    if (failure) {
      setError(failure);
      setLoading(false);
    } else {
      onCompleted();
    }
  };

  return (
    <div class="setup-wizard">
      <Wizard
        steps={steps}
        current={index}
        onNext={() => {
          setError('');
          setIndex(index + 1);
        }}
        onPrevious={() => {
          setError('');
          setIndex(index - 1);
        }}
        onComplete={complete}
        nextDisabled={!wizardStepValid(index, answers)}
        loading={loading}
      />
    </div>
  );
}

function Summary({ label, value, extra }) {
  return (
    <div class="summary-item">
      <span class="summary-label">{label}</span>
      <span class={extra ? `summary-value ${extra}` : 'summary-value'}>{value}</span>
    </div>
  );
}
