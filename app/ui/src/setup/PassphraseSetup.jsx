// The vault creation form: the book, two templates, the passphrase, the defaults and the
// verification photo, in six steps of the shared wizard frame; its completion stores the answers
// and opens the vault. A refused answer is shown beside its field and goes when that field changes.
import { useState } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { completeVaultCreation, passphraseWordHint, pinPreview, vaultStepCheck } from '../lib/setup.js';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { TemplateField } from './fields.jsx';
import { kVaultTexts as T } from './texts.js';
import { BookStep, DefaultsStep, PassphraseStep, PhotoStep } from './vaultSteps.jsx';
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
  const fields = { form, input, errorOf };
  const contents = [
    <BookStep {...fields} pin={pin} />,
    <TemplateField
      id="setup-template1"
      texts={T.template1}
      placeholder="username"
      value={form.template1}
      onChange={set('template1')}
      error={errorOf('template1')}
    />,
    <TemplateField
      id="setup-template2"
      texts={T.template2}
      placeholder="site"
      value={form.template2}
      onChange={set('template2')}
      error={errorOf('template2')}
    />,
    <PassphraseStep {...fields} hint={hint} />,
    <DefaultsStep {...fields} />,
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
