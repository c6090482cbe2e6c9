// The step pieces both vault set-up flows use: the ISBN, the two pages with the PIN they make, a
// template step and the default username. Each takes its texts from its flow's table and shows its
// own error beside itself.
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { fieldProps } from '../parts/Field.jsx';
import { PhraseTemplateEditor } from './PhraseTemplateEditor.jsx';

/** A label, the input (given as `render(props)` with the ids that tie it to its hint and error), hint, error. */
export function SetupField({ id, label, hint, error, look, render }) {
  const vault = look === 'vault';
  return (
    <div class={vault ? 'form-group' : 'input-group'}>
      <label for={id}>{label}</label>
      {render(fieldProps(id, { hint, error }))}
      {hint && (
        <p id={`${id}-hint`} class={vault ? 'field-hint' : 'input-hint'}>
          {hint}
        </p>
      )}
      <ErrorMessage id={`${id}-error`} class="field-error">
        {error}
      </ErrorMessage>
    </div>
  );
}

/** "Your PIN will be: 007042" once both pages are page numbers, with how short pages are padded. */
export function PinPreview({ pin, paddingNote }) {
  if (!pin) return null;
  return (
    <div class="pin-preview" role="status">
      <span class="pin-label">Your PIN will be:</span> <span class="pin-value">{pin}</span>
      {paddingNote && <p class="pin-padding-note">{paddingNote}</p>}
    </div>
  );
}

/** A template step's editor with its texts; its error goes under it. */
export function TemplateField({ id, texts, placeholder, value, onChange, error }) {
  return (
    <>
      <PhraseTemplateEditor
        id={id}
        placeholder={placeholder}
        value={value}
        onChange={onChange}
        label={texts.label}
        example={texts.example}
        hint={texts.hint}
        error={error}
      />
    </>
  );
}
