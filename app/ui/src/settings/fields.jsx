// The settings panel's controls: a number field that refuses values outside its range as they are
// typed (the refusal beside it), a switch, and a result line.
import { useEffect, useState } from 'preact/hooks';
import { numberInput } from '../lib/settingsState.js';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { fieldProps } from '../parts/Field.jsx';

export function NumberField({ id, label, settingKey, min, max, value, onChange, onRefused }) {
  const [text, setText] = useState(String(value ?? ''));
  const [error, setError] = useState(null);
  // A value the record takes from elsewhere (loaded, or the fallback of an emptied field) shows.
  useEffect(() => {
    if (!error && text !== '' && Number.parseInt(text, 10) !== value) setText(String(value ?? ''));
  }, [value]);
  const onInput = (event) => {
    const typed = event.currentTarget.value;
    const answer = numberInput(settingKey, typed);
    setError(answer.error);
    onRefused(settingKey, answer.accept ? answer.error : null);
    if (!answer.accept) {
      event.currentTarget.value = text;
      return;
    }
    setText(typed);
    if (answer.value !== null) onChange(settingKey, answer.value);
  };
  return (
    <div class="setting-item setting-number">
      <label for={id}>{label}</label>
      <input
        {...fieldProps(id, { error })}
        type="text"
        inputMode="numeric"
        data-min={min}
        data-max={max}
        value={text}
        onInput={onInput}
      />
      <ErrorMessage id={`${id}-error`} class="field-error">
        {error}
      </ErrorMessage>
    </div>
  );
}

export function Toggle({ label, description, checked, onChange }) {
  return (
    <div class="setting-item checkbox-item">
      <label style={{ display: 'flex', alignItems: 'center', gap: '10px' }}>
        <span class="toggle">
          <input type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
          <span class="toggle-slider" aria-hidden="true" />
        </span>
        {label}
      </label>
      <p class="setting-description">{description}</p>
    </div>
  );
}

export function Message({ text, success, className = 'settings-message' }) {
  if (!text) return null;
  return (
    <p
      class={className}
      role={success ? 'status' : 'alert'}
      style={{ color: success ? 'var(--success-text)' : 'var(--error-text)' }}
    >
      {text}
    </p>
  );
}
