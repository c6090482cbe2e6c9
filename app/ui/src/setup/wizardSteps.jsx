// The PIN set-up wizard's six steps, each drawn from the wizard's answers and its texts' table.
import { acceptsWizardIsbn, acceptsWizardPage, isbnForSetup, pinPreview } from '../lib/setup.js';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { PinPreview, SetupField, TemplateField } from './fields.jsx';
import { kWizardTexts as T } from './texts.js';

export function IsbnStep({ answers, set, filtered, pin, error }) {
  return (
    <div class="step-content">
      <p class="step-description">Your ISBN will be part of the master seed for password generation.</p>
      <SetupField
        id="wizard-isbn"
        label={T.isbn.label}
        hint={T.isbn.hint}
        render={(props) => (
          <input
            {...props}
            class="text-input"
            type="text"
            inputMode="numeric"
            data-autofocus
            placeholder={T.isbn.placeholder}
            value={answers.isbn}
            onInput={filtered('isbn', acceptsWizardIsbn)}
          />
        )}
      />
      <div class="example-box">
        <span class="example-label">Example:</span>{' '}
        <span class="example-text">ISBN: {isbnForSetup(T.isbn.placeholder)}</span>
      </div>
    </div>
  );
}

export function PagesStep({ answers, set, filtered, pin, error }) {
  return (
    <div class="step-content">
      <p class="step-description">
        These pages contain your secret passphrases. Your PIN will be created from these page numbers ({answers.page1}
        {answers.page2 || 'XXX'}).
      </p>
      <div class="pages-grid">
        {['page1', 'page2'].map((key, i) => (
          <>
            {i === 1 && (
              <span class="pages-separator" aria-hidden="true">
                +
              </span>
            )}
            <SetupField
              id={`wizard-${key}`}
              label={T[key].label}
              hint={T[key].hint}
              render={(props) => (
                <input
                  {...props}
                  class="text-input text-center"
                  type="text"
                  inputMode="numeric"
                  maxLength={3}
                  data-autofocus={i === 0 ? true : undefined}
                  placeholder={T[key].placeholder}
                  value={answers[key]}
                  onInput={filtered(key, acceptsWizardPage)}
                />
              )}
            />
          </>
        ))}
      </div>
      {answers.page1.length === 3 && answers.page2.length === 3 && (
        <PinPreview pin={pinPreview(answers.page1, answers.page2) ?? pin} />
      )}
    </div>
  );
}

export function Template1Step({ answers, set, filtered, pin, error }) {
  return (
    <div class="step-content">
      <p class="step-description">
        Enter a phrase from page {answers.page1 || '___'}. Click a word to mark it as the{' '}
        <strong>{'{username}'}</strong> placeholder.
      </p>
      <TemplateField
        id="wizard-template1"
        texts={T.template1}
        placeholder="username"
        value={answers.template1}
        onChange={set('template1')}
      />
    </div>
  );
}

export function Template2Step({ answers, set, filtered, pin, error }) {
  return (
    <div class="step-content">
      <p class="step-description">
        Enter a phrase from page {answers.page2 || '___'}. Click a word to mark it as the <strong>{'{site}'}</strong>{' '}
        placeholder.
      </p>
      <TemplateField
        id="wizard-template2"
        texts={T.template2}
        placeholder="site"
        value={answers.template2}
        onChange={set('template2')}
      />
    </div>
  );
}

export function DefaultsStep({ answers, set, filtered, pin, error }) {
  return (
    <div class="step-content">
      <SetupField
        id="wizard-username"
        label={T.username.label}
        hint={T.username.hint}
        render={(props) => (
          <input
            {...props}
            class="text-input"
            type="email"
            data-autofocus
            placeholder={T.username.placeholder}
            value={answers.defaultUsername}
            onInput={(e) => set('defaultUsername')(e.currentTarget.value)}
          />
        )}
      />
      <fieldset class="input-group">
        <legend>Default Password Length</legend>
        <div class="radio-group">
          {T.lengths.map((option) => (
            <label key={option.value} class="radio-option">
              <input
                type="radio"
                name="wizard-length"
                checked={answers.passwordLength === option.value}
                onChange={() => set('passwordLength')(option.value)}
              />
              {option.label}
            </label>
          ))}
        </div>
      </fieldset>
    </div>
  );
}

export function ReviewStep({ answers, set, filtered, pin, error }) {
  return (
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
      <ErrorMessage>{error}</ErrorMessage>
      <div class="warning-box">
        <p class="warning-text">
          <strong>Important:</strong> Your ISBN and page numbers cannot be recovered if lost. Remember and keep the book
          used in a safe place.
        </p>
      </div>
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
