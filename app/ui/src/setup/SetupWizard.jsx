// The PIN set-up wizard over a configured vault without a PIN: the book's ISBN and pages, the two
// templates and the defaults, reviewed before the answers are stored and the PIN is set.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { completePinWizard, wizardStepValid } from '../lib/setup.js';
import { kWizardTexts as T } from './texts.js';
import { Wizard } from './Wizard.jsx';
import { DefaultsStep, IsbnStep, PagesStep, ReviewStep, Template1Step, Template2Step } from './wizardSteps.jsx';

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

  const props = { answers, set, filtered, pin, error };
  const contents = [IsbnStep, PagesStep, Template1Step, Template2Step, DefaultsStep, ReviewStep].map((Step) => (
    <Step {...props} />
  ));
  const steps = T.steps.map((texts, i) => ({ ...texts, content: contents[i] }));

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
