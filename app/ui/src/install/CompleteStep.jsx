// The installation wizard's last step: what was done, as a summary.
import { completionSummary } from '../lib/install.js';
import { StepError, StatusIcon } from './parts.jsx';

export function CompleteStep({ state }) {
  const { flags, status, error } = state;
  const summary = completionSummary(flags, status);
  return (
    <div class="setup-step-content">
      <div class="completion-summary">
        <div class="completion-icon">
          <StatusIcon word={summary.icon} size={40} />
        </div>
        <h3>Setup Summary</h3>
        <div class="summary-list">
          {summary.items.map((item) => (
            <div key={item.label} class={`summary-item ${item.state}`}>
              <StatusIcon word={item.word} />
              <span>{item.label}</span>
            </div>
          ))}
        </div>
        <p class="completion-note">
          {flags.nativeHost
            ? 'Setup is complete! You can now use Hollistern with your browsers.'
            : 'Please complete at least the native host installation to use Hollistern.'}
        </p>
      </div>
      <StepError error={error} />
    </div>
  );
}
