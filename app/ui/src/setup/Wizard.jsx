// The step-by-step frame of the three wizards: the progress, the current step and the footer's
// buttons, with the navigation in one place. Each step is a form: Enter in its fields presses the
// primary button. Two looks: the wizards' own ("wizard"), and the vault creation form's ("vault").
// With `onClose`, a Close button and Escape leave the wizard on every step.
import { useEffect, useRef } from 'preact/hooks';
import { X } from '../icons.js';
import { IconButton } from '../parts/IconButton.jsx';
import './setup.css';
import './setup-fields.css';
import './setup-flow.css';

// A step title like "Chrome/Chromium" is one word wider than its label: it may break after a slash
// instead of running into its neighbour. The text itself stays as it is.
function breakAfterSlashes(title) {
  return title.split('/').flatMap((part, i) => (i === 0 ? [part] : ['/', <wbr key={i} />, part]));
}

function WizardProgress({ steps, current }) {
  const fill = steps.length > 1 ? (current / (steps.length - 1)) * 100 : 100;
  return (
    <div class="wizard-progress" role="group" aria-label={`Step ${current + 1} of ${steps.length}`}>
      <div class="progress-steps">
        {steps.map((s, i) => (
          <div
            key={s.title}
            class={`progress-step${i === current ? ' active' : ''}${i < current ? ' completed' : ''}`}
            aria-current={i === current ? 'step' : undefined}
          >
            <div class="step-circle" aria-hidden="true">
              {i < current ? <span class="step-check">✓</span> : <span class="step-number">{i + 1}</span>}
            </div>
            <div class="step-label">{breakAfterSlashes(s.title)}</div>
          </div>
        ))}
      </div>
      <div class="progress-bar-track" aria-hidden="true">
        <div class="progress-bar-fill" style={{ width: `${fill}%` }} />
      </div>
    </div>
  );
}

function VaultProgress({ steps, current }) {
  return (
    <div class="step-indicator" role="group" aria-label={`Step ${current + 1} of ${steps.length}`}>
      {steps.map((s, i) => (
        <>
          {i > 0 && <div class="step-line" aria-hidden="true" />}
          <div class={current >= i ? 'step active' : 'step'} aria-hidden="true">
            {i + 1}
          </div>
        </>
      ))}
    </div>
  );
}

function primaryLabel({ loading, last, lastStepLabel, busyLabel, look }) {
  if (loading && look === 'vault') return last ? busyLabel : 'Next →';
  if (loading) {
    return (
      <span class="button-loading">
        <span class="spinner" aria-hidden="true" /> Processing...
      </span>
    );
  }
  return last ? (lastStepLabel ?? 'Complete Setup') : 'Next →';
}

/**
 * `steps`: [{ title, subtitle?, content }]; `current`: the step index. The primary button calls
 * `onComplete` on the last step (when given) and `onNext` otherwise. `look` "vault" also takes
 * `heading`, `subtitle`, `error` (shown above the step) and `busyLabel`.
 */
export function Wizard(props) {
  const {
    steps,
    current,
    onNext,
    onPrevious,
    onComplete,
    onClose,
    nextDisabled = false,
    loading = false,
    look = 'wizard',
  } = props;
  const last = current === steps.length - 1;
  const step = steps[current];
  const vault = look === 'vault';
  const primary = () => {
    if (nextDisabled || loading) return;
    if (last && onComplete) onComplete();
    else onNext();
  };
  // Escape leaves from anywhere in the window: the control that opened the wizard is gone with the
  // screen it was on, so the focus may be nowhere inside it.
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!onClose) return undefined;
    const onKeyDown = (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      event.preventDefault();
      close.current?.();
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, [Boolean(onClose)]);
  const label = primaryLabel({ ...props, last, look });
  const back = current > 0 && (
    <button
      type="button"
      class={vault ? 'btn-secondary' : 'wizard-button wizard-button-secondary'}
      disabled={loading}
      onClick={onPrevious}
    >
      {vault ? '← Back' : '← Previous'}
    </button>
  );
  const next = (
    <button
      type="submit"
      class={vault ? 'btn-primary' : 'wizard-button wizard-button-primary'}
      disabled={nextDisabled || loading}
    >
      {label}
    </button>
  );
  const form = (body, footer) => (
    <form
      noValidate
      class={vault ? 'setup-step' : 'wizard-form'}
      onSubmit={(event) => {
        event.preventDefault();
        primary();
      }}
    >
      {body}
      {footer}
    </form>
  );
  const closeButton = onClose && (
    <IconButton label="Close setup wizard" class="btn-icon wizard-close" onClick={onClose}>
      <X size={16} aria-hidden="true" />
    </IconButton>
  );

  if (vault) {
    return (
      <div class="passphrase-setup">
        <div class="setup-container">
          <h1>{props.heading}</h1>
          <p class="setup-subtitle">{props.subtitle}</p>
          <VaultProgress steps={steps} current={current} />
          {props.error}
          {form(
            <>
              <h2>{step.title}</h2>
              {step.content}
            </>,
            <div class="button-group">
              {back}
              {next}
            </div>,
          )}
        </div>
      </div>
    );
  }
  return (
    <div class="wizard-container">
      <WizardProgress steps={steps} current={current} />
      {form(
        <div class="wizard-content">
          {closeButton}
          <div class="wizard-header">
            <h2 class="wizard-title">{step.title}</h2>
            {step.subtitle && <p class="wizard-subtitle">{step.subtitle}</p>}
          </div>
          <div class="wizard-body">{step.content}</div>
        </div>,
        <div class="wizard-footer">
          <div class="wizard-actions">
            {back}
            <div class="wizard-spacer" />
            {next}
          </div>
          <div class="wizard-step-indicator">
            Step {current + 1} of {steps.length}
          </div>
        </div>,
      )}
    </div>
  );
}
