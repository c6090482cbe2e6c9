// The small pieces of the installation wizard's steps: badges, the action button, status icons.
import { Check, CircleAlert, Trash2, X } from '../icons.js';
import { browserBadge } from '../lib/install.js';

// The summary's status words as icons.
const kStatusIcons = { done: Check, warning: CircleAlert, close: X, remove: Trash2 };

export function StatusIcon({ word, size = 16 }) {
  const Icon = kStatusIcons[word];
  return (
    <span class="summary-check" data-status={word}>
      <Icon size={size} aria-label={word} />
    </span>
  );
}

export function Badge({ ok, yes, no }) {
  return <span class={`status-badge ${ok ? 'success' : 'pending'}`}>{ok ? yes : no}</span>;
}

export function BrowserBadge({ status, name }) {
  const badge = browserBadge(status, name);
  if (!badge) return null;
  return (
    <span class="browser-status">
      <span class={`browser-indicator ${badge.installed ? 'installed' : 'not-installed'}`}>{badge.text}</span>
    </span>
  );
}

export function ActionButton({ label, busyLabel, loading, disabled, secondary, onClick }) {
  return (
    <button
      type="button"
      class={`setup-action-button${secondary ? ' secondary' : ''}`}
      disabled={loading || disabled}
      onClick={onClick}
    >
      {loading && busyLabel ? busyLabel : label}
    </button>
  );
}

export function StepError({ error }) {
  if (!error) return null;
  return (
    <div class="setup-error" role="alert">
      {error}
    </div>
  );
}
