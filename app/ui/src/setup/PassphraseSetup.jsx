// The vault creation form: the book, two templates, the passphrase, the defaults and the
// verification photo, in six steps of the shared wizard frame; its completion stores the answers
// and opens the vault. A refused answer is shown beside its field and goes when that field changes.
import { useRef, useState } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { completeVaultCreation, passphraseWordHint, photoFileError, pinPreview, vaultStepCheck } from '../lib/setup.js';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { PinPreview, SetupField, TemplateField } from './fields.jsx';
import { kPaddingNote, kVaultTexts as T } from './texts.js';
import { Wizard } from './Wizard.jsx';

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
// The fields whose change clears a refusal of their step's check.
const kFieldOf = { page1: 'pages', page2: 'pages' };

function PhotoStep({ photo, onPhoto, onError }) {
  const chooser = useRef(null);
  const choose = (event) => {
    const file = event.currentTarget.files?.[0];
    event.currentTarget.value = '';
    if (!file) return;
    const failure = photoFileError(file);
    if (failure) return onError(failure);
    const reader = new FileReader();
    reader.onload = () => onPhoto(reader.result);
    reader.onerror = () => onError('Failed to read photo file');
    return reader.readAsDataURL(file);
  };
  return (
    <div class="photo-upload-section">
      <div class="photo-preview-container">
        {photo ? (
          <img class="photo-preview" src={photo} alt="Verification photo preview" />
        ) : (
          <div class="photo-placeholder">
            <span aria-hidden="true">📷</span>
            <span>No photo selected</span>
          </div>
        )}
      </div>
      <div class="photo-upload-controls">
        {/* A real button opens the hidden chooser, so the keyboard reaches it too. */}
        <button type="button" class="btn-secondary photo-select-btn" onClick={() => chooser.current?.click()}>
          {photo ? 'Change Photo' : 'Select Photo'}
        </button>
        <input ref={chooser} type="file" accept="image/*" hidden onChange={choose} />
        {photo && (
          <button type="button" class="btn-secondary" onClick={() => onPhoto(null)}>
            Remove
          </button>
        )}
      </div>
      <p class="field-hint">{T.photoHint}</p>
    </div>
  );
}

export function PassphraseSetup({ onCompleted }) {
  const [step, setStep] = useState(1);
  // { field, text }: a refused field, or the completion's failure (field null).
  const [error, setError] = useState(null);
  const [loading, setLoading] = useState(false);
  const [form, setForm] = useState(initialForm);
  const [photo, setPhoto] = useState(null);
  const set = (key) => (value) => {
    setForm((f) => ({ ...f, [key]: value }));
    setError((e) => (e && e.field === (kFieldOf[key] ?? key) ? null : e));
  };
  const input = (key) => (event) => set(key)(event.currentTarget.value);
  const errorOf = (field) => (error?.field === field ? error.text : null);

  const complete = async () => {
    setError(null);
    setLoading(true);
    const failure = await completeVaultCreation(invoke, form, photo);
    setLoading(false);
    if (failure) setError({ field: null, text: failure });
    else onCompleted();
  };
  const next = () => {
    setError(null);
    const refused = vaultStepCheck(step, form);
    if (refused) setError(refused);
    else setStep(step + 1);
  };

  const hint = passphraseWordHint(form.passphrase);
  const pin = pinPreview(form.page1, form.page2);
  const page = (key, texts) => (
    <SetupField id={`setup-${key}`} look="vault" label={texts.label} render={(props) => (
      <input {...props} class="form-input" type="number" min={1} placeholder={texts.placeholder} value={form[key]} onInput={input(key)} />
    )} />
  );
  const contents = [
    <>
      <SetupField id="setup-isbn" look="vault" label={T.isbn.label} hint={T.isbn.hint} error={errorOf('isbn')} render={(props) => (
        <input {...props} class="form-input" type="text" placeholder={T.isbn.placeholder} value={form.isbn} onInput={input('isbn')} data-autofocus />
      )} />
      <div class="form-row">
        {page('page1', T.page1)}
        {page('page2', T.page2)}
      </div>
      <ErrorMessage id="setup-pages-error" class="field-error">
        {errorOf('pages')}
      </ErrorMessage>
      <PinPreview pin={pin} paddingNote={kPaddingNote} />
      <p class="field-hint">{T.pagesHint}</p>
    </>,
    <TemplateField id="setup-template1" texts={T.template1} placeholder="username" value={form.template1} onChange={set('template1')} error={errorOf('template1')} />,
    <TemplateField id="setup-template2" texts={T.template2} placeholder="site" value={form.template2} onChange={set('template2')} error={errorOf('template2')} />,
    <>
      <SetupField id="setup-passphrase" look="vault" label={T.passphrase.label} error={errorOf('passphrase')} render={(props) => (
        <input {...props} class="form-input" type="text" placeholder={T.passphrase.placeholder} autocomplete="off" spellcheck={false}
          value={form.passphrase} onInput={input('passphrase')} />
      )} />
      {hint && <p class={`field-hint word-count ${hint.ok ? 'word-count-ok' : 'word-count-short'}`}>{hint.text}</p>}
      <div class="info-box">{T.passphraseInfo}</div>
    </>,
    <>
      <SetupField id="setup-username" look="vault" label={T.username.label} hint={T.username.hint} error={errorOf('defaultUsername')} render={(props) => (
        <input {...props} class="form-input" type="email" placeholder={T.username.placeholder} value={form.defaultUsername} onInput={input('defaultUsername')} />
      )} />
      <SetupField id="setup-length" look="vault" label={T.length.label} hint={T.length.hint} error={errorOf('passwordLength')} render={(props) => (
        <input {...props} class="form-input" type="number" min={16} max={64} value={form.passwordLength} onInput={input('passwordLength')} />
      )} />
    </>,
    <PhotoStep
      photo={photo}
      onPhoto={(value) => {
        setPhoto(value);
        setError(null);
      }}
      onError={(text) => setError({ field: null, text })}
    />,
  ];
  const steps = T.steps.map((texts, i) => ({
    title: texts.title,
    content: (
      <>
        <p class="step-description">{texts.description}</p>
        {contents[i]}
      </>
    ),
  }));
  // Only a failure that is about no one field stays above the step.
  const general = error && error.field === null && <ErrorMessage>⚠️ {error.text}</ErrorMessage>;
  return (
    <Wizard
      look="vault"
      heading={T.heading}
      subtitle={T.subtitle}
      error={general}
      steps={steps}
      current={step - 1}
      onNext={next}
      onPrevious={() => {
        setError(null);
        setStep(step - 1);
      }}
      onComplete={complete}
      lastStepLabel="Complete Setup"
      busyLabel="Setting up..."
      loading={loading}
    />
  );
}
