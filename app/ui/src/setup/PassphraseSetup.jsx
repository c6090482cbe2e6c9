// The vault creation form: the book, two templates, the passphrase, the defaults and the
// verification photo, in six steps; its completion stores the answers and opens the vault.
import { useState } from 'preact/hooks';
import { PhraseTemplateEditor } from './PhraseTemplateEditor.jsx';
import { invoke } from '../lib/bridge.js';
import { kExamplePin } from '../lib/pin.js';
import { completeVaultCreation, passphraseWordHint, photoFileError, vaultStepError } from '../lib/setup.js';
import { kPassphrasePlaceholder } from '../lock/PinEntryScreen.jsx';

const kSteps = 6;
const kExampleIsbn = '9780143039433';
// The second example PIN of the pages' hint.
const kSecondExamplePin = '391628';

const initialForm = {
  isbn: '',
  page1: '',
  page2: '',
  template1: '',
  template2: '',
  defaultUsername: '',
  passwordLength: '32',
  passphrase: '',
};

function Field({ label, children, hint }) {
  return (
    <div class="form-group">
      <label>{label}</label>
      {children}
      {hint && <p class="field-hint">{hint}</p>}
    </div>
  );
}

export function PassphraseSetup({ onCompleted }) {
  const [step, setStep] = useState(1);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(false);
  const [form, setForm] = useState(initialForm);
  const [photo, setPhoto] = useState(null);
  const set = (key) => (value) => setForm((f) => ({ ...f, [key]: value }));
  const input = (key) => (event) => set(key)(event.currentTarget.value);

  const next = () => {
    setError('');
    const failure = vaultStepError(step, form);
    if (failure) setError(failure);
    else setStep(step + 1);
  };
  const back = () => {
    setError('');
    setStep(step - 1);
  };

  const choosePhoto = (event) => {
    const file = event.currentTarget.files?.[0];
    event.currentTarget.value = '';
    if (!file) return;
    const failure = photoFileError(file);
    if (failure) {
      setError(failure);
      return;
    }
    const reader = new FileReader();
    reader.onload = () => {
      setPhoto(reader.result);
      setError('');
    };
    reader.onerror = () => setError('Failed to read photo file');
    reader.readAsDataURL(file);
  };

  const complete = async () => {
    setError('');
    setLoading(true);
    const failure = await completeVaultCreation(invoke, form, photo);
    setLoading(false);
    if (failure) setError(failure);
    else onCompleted();
  };

  const hint = passphraseWordHint(form.passphrase);
  return (
    <div class="passphrase-setup">
      <div class="setup-container">
        <h1>🔐 Hollistern Setup</h1>
        <p class="setup-subtitle">Configure your passphrase templates</p>
        <div class="step-indicator">
          {Array.from({ length: kSteps }, (_, i) => (
            <>
              {i > 0 && <div class="step-line" />}
              <div class={step >= i + 1 ? 'step active' : 'step'}>{i + 1}</div>
            </>
          ))}
        </div>
        {error && <div class="error-message">⚠️ {error}</div>}

        {step === 1 && (
          <div class="setup-step">
            <h2>Step 1: Book Information</h2>
            <p class="step-description">
              Choose a book you own and will always have access to. The page numbers you enter will also be used as your PIN to unlock this app.
            </p>
            <Field label="Book ISBN" hint="The ISBN number is usually on the back cover or copyright page">
              <input class="form-input" id="setup-isbn" type="text" placeholder={`e.g., ${kExampleIsbn}`} value={form.isbn} onInput={input('isbn')} />
            </Field>
            <div class="form-row">
              <Field label="Page 1">
                <input class="form-input" id="setup-page1" type="number" min={1} placeholder={`e.g., ${kExamplePin.slice(0, 3)}`} value={form.page1} onInput={input('page1')} />
              </Field>
              <Field label="Page 2">
                <input class="form-input" id="setup-page2" type="number" min={1} placeholder={`e.g., ${kExamplePin.slice(4)}`} value={form.page2} onInput={input('page2')} />
              </Field>
            </div>
            <p class="field-hint">
              Choose two page numbers that you'll remember. Your PIN will be these numbers combined (e.g., Page 1: {kSecondExamplePin.slice(0, 3)}, Page 2:{' '}
              {kSecondExamplePin.slice(3)} → PIN: {kSecondExamplePin})
            </p>
          </div>
        )}
        {step === 2 && (
          <div class="setup-step">
            <h2>Step 2: Username Template</h2>
            <p class="step-description">Create a memorable sentence and click the word you want to replace with your username.</p>
            <PhraseTemplateEditor
              placeholder="username"
              value={form.template1}
              onChange={set('template1')}
              label="Template 1 (with username)"
              example="e.g., Tonight may be loud after our choir hums a hymn"
              hint="Type your sentence, then click the word to replace with {username}"
            />
          </div>
        )}
        {step === 3 && (
          <div class="setup-step">
            <h2>Step 3: Site Template</h2>
            <p class="step-description">Create another memorable sentence and click the word you want to replace with the website name.</p>
            <PhraseTemplateEditor
              placeholder="site"
              value={form.template2}
              onChange={set('template2')}
              label="Template 2 (with site)"
              example="e.g., Soon after a grey sea, our gull ate!"
              hint="Type your sentence, then click the word to replace with {site}"
            />
          </div>
        )}
        {step === 4 && (
          <div class="setup-step">
            <h2>Step 4: Diceware Passphrase</h2>
            <p class="step-description">
              Choose 6–8 random words as your session passphrase. You will enter this once each time you unlock the app — it is never stored anywhere.
            </p>
            <Field label="Diceware Passphrase (6–8 words)">
              <input class="form-input" id="setup-passphrase" type="text" placeholder={kPassphrasePlaceholder} autocomplete="off" spellcheck={false}
                value={form.passphrase} onInput={input('passphrase')} />
              {hint && <p class={`field-hint word-count ${hint.ok ? 'word-count-ok' : 'word-count-short'}`}>{hint.text}</p>}
            </Field>
            <div class="info-box">
              Use a Diceware word list or any 6–8 unrelated words you can memorize. This passphrase protects your master seed — write it down and keep it safe.
            </div>
          </div>
        )}
        {step === 5 && (
          <div class="setup-step">
            <h2>Step 5: Final Settings</h2>
            <p class="step-description">Configure your default username and password preferences.</p>
            <Field label="Default Username/Email" hint="This will be used as the default when generating passwords">
              <input class="form-input" id="setup-username" type="email" placeholder="e.g., alex@example.com" value={form.defaultUsername} onInput={input('defaultUsername')} />
            </Field>
            <Field label="Default Password Length" hint="Length between 16 and 64 characters (default: 32)">
              <input class="form-input" id="setup-length" type="number" min={16} max={64} value={form.passwordLength} onInput={input('passwordLength')} />
            </Field>
          </div>
        )}
        {step === 6 && (
          <div class="setup-step">
            <h2>Step 6: Verification Photo</h2>
            <p class="step-description">
              Choose a personal photo that only you would recognize. This photo will be displayed in the app to help you verify it's the real Hollistern app and not a fake or spoofed version.
            </p>
            <div class="photo-upload-section">
              <div class="photo-preview-container">
                {photo ? (
                  <img class="photo-preview" src={photo} alt="Verification photo preview" />
                ) : (
                  <div class="photo-placeholder">
                    <span>📷</span>
                    <span>No photo selected</span>
                  </div>
                )}
              </div>
              <div class="photo-upload-controls">
                <label class="btn-secondary photo-select-btn">
                  {photo ? 'Change Photo' : 'Select Photo'}
                  <input type="file" accept="image/*" hidden onChange={choosePhoto} />
                </label>
                {photo && (
                  <button type="button" class="btn-secondary" onClick={() => setPhoto(null)}>
                    Remove
                  </button>
                )}
              </div>
              <p class="field-hint">
                Choose a photo that's meaningful to you - a pet, family photo, or favorite place. This helps you spot fake apps that won't have your photo.
              </p>
            </div>
          </div>
        )}

        <div class="button-group">
          {step > 1 && (
            <button type="button" class="btn-secondary" onClick={back} disabled={loading}>
              ← Back
            </button>
          )}
          {step < kSteps ? (
            <button type="button" class="btn-primary" onClick={next}>
              Next →
            </button>
          ) : (
            <button type="button" class="btn-primary" onClick={complete} disabled={loading}>
              {loading ? 'Setting up...' : 'Complete Setup'}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
