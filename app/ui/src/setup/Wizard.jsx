// The generic step-by-step frame: progress, the current step, and the footer's buttons.

// A step title like "Chrome/Chromium" is one word wider than its label: it may break after a slash
// instead of running into its neighbour. The text itself stays as it is.
import './setup.css';
function breakAfterSlashes(title) {
  return title.split('/').flatMap((part, i) => (i === 0 ? [part] : ['/', <wbr key={i} />, part]));
}

export function Wizard({ steps, current, onNext, onPrevious, onComplete, nextDisabled = false, lastStepLabel, loading = false }) {
  const last = current === steps.length - 1;
  const step = steps[current];
  const fill = steps.length > 1 ? (current / (steps.length - 1)) * 100 : 100;
  const onPrimary = () => (last && onComplete ? onComplete() : onNext());
  return (
    <div class="wizard-container">
      <div class="wizard-progress">
        <div class="progress-steps">
          {steps.map((s, i) => (
            <div key={s.title} class={`progress-step${i === current ? ' active' : ''}${i < current ? ' completed' : ''}`}>
              <div class="step-circle">
                {i < current ? <span class="step-check">✓</span> : <span class="step-number">{i + 1}</span>}
              </div>
              <div class="step-label">{breakAfterSlashes(s.title)}</div>
            </div>
          ))}
        </div>
        <div class="progress-bar-track">
          <div class="progress-bar-fill" style={{ width: `${fill}%` }} />
        </div>
      </div>
      <div class="wizard-content">
        <div class="wizard-header">
          <h2 class="wizard-title">{step.title}</h2>
          {step.subtitle && <p class="wizard-subtitle">{step.subtitle}</p>}
        </div>
        <div class="wizard-body">{step.content}</div>
      </div>
      <div class="wizard-footer">
        <div class="wizard-actions">
          {current > 0 && (
            <button type="button" class="wizard-button wizard-button-secondary" disabled={loading} onClick={onPrevious}>
              ← Previous
            </button>
          )}
          <div class="wizard-spacer" />
          <button type="button" class="wizard-button wizard-button-primary" disabled={nextDisabled || loading} onClick={onPrimary}>
            {loading ? (
              <span class="button-loading">
                <span class="spinner" /> Processing...
              </span>
            ) : last ? (
              lastStepLabel ?? 'Complete Setup'
            ) : (
              'Next →'
            )}
          </button>
        </div>
        <div class="wizard-step-indicator">
          Step {current + 1} of {steps.length}
        </div>
      </div>
    </div>
  );
}
