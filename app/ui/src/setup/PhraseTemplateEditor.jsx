// Turns a typed sentence into a template: the user clicks the word that the placeholder replaces.
import { useEffect, useRef, useState } from 'preact/hooks';
import { buildTemplate, tokenize, toggleChoice } from '../lib/template.js';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { fieldProps } from '../parts/Field.jsx';

// The template with this editor's placeholder picked out.
function Preview({ template, placeholder }) {
  const mark = `{${placeholder}}`;
  const parts = template.split(mark);
  return (
    <span class="preview-text">
      {parts.map((part, i) => (
        <>
          {part}
          {i < parts.length - 1 && <span class="placeholder-highlight">{mark}</span>}
        </>
      ))}
    </span>
  );
}

export function PhraseTemplateEditor({
  id = `template-${placeholder}`,
  placeholder,
  value,
  onChange,
  label,
  example,
  hint,
  error,
}) {
  // The editor starts empty: a template cannot be turned back into the sentence and its choice.
  const [sentence, setSentence] = useState('');
  const [chosen, setChosen] = useState(null);
  const tokens = tokenize(sentence);
  const template = buildTemplate(sentence, tokens, chosen, placeholder);
  const mounted = useRef(false);

  // The caller hears the template after every change of the sentence, choice or placeholder only.
  useEffect(() => {
    if (!mounted.current) {
      mounted.current = true;
      return;
    }
    onChange(template);
  }, [sentence, chosen, placeholder]);

  return (
    <div class="phrase-template-editor">
      <label class="editor-label" for={id}>
        {label}
      </label>
      <textarea
        {...fieldProps(id, { hint, error })}
        class="phrase-input"
        rows={3}
        placeholder={example}
        value={sentence}
        onInput={(event) => {
          setSentence(event.currentTarget.value);
          setChosen(null);
        }}
      />
      {hint && (
        <p id={`${id}-hint`} class="editor-hint">
          {hint}
        </p>
      )}
      <ErrorMessage id={`${id}-error`} class="field-error">
        {error}
      </ErrorMessage>
      {tokens.length > 0 && (
        <div class="word-selector">
          <p class="selector-instruction">
            Click the word you want to replace with <strong class="placeholder-name">{`{${placeholder}}`}</strong>:
          </p>
          <div class="word-grid">
            {tokens.map((token, i) => (
              <button
                key={i}
                type="button"
                class={`word-button${i === chosen ? ' selected' : ''}${token.punctuation ? ' punctuation' : ''}`}
                disabled={token.punctuation}
                aria-pressed={token.punctuation ? undefined : i === chosen}
                onClick={() => setChosen(toggleChoice(tokens, chosen, i))}
              >
                {token.text}
              </button>
            ))}
          </div>
        </div>
      )}
      {value && (
        <div class="template-preview">
          <span class="preview-label">Template Preview:</span> <Preview template={value} placeholder={placeholder} />
        </div>
      )}
    </div>
  );
}
