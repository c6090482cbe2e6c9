// The vault creation form's steps: the book with the PIN its pages make, the passphrase, the
// defaults and the photo. Each shows its own refusal beside its field.
import { useRef } from 'preact/hooks';
import { photoFileError } from '../lib/setup.js';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { PinPreview, SetupField } from './fields.jsx';
import { kPaddingNote, kVaultTexts as T } from './texts.js';

function PageField({ id, texts, value, onInput }) {
  return (
    <SetupField
      id={id}
      look="vault"
      label={texts.label}
      render={(props) => (
        <input
          {...props}
          class="form-input"
          type="number"
          min={1}
          placeholder={texts.placeholder}
          value={value}
          onInput={onInput}
        />
      )}
    />
  );
}

export function BookStep({ form, input, errorOf, pin }) {
  return (
    <>
      <SetupField
        id="setup-isbn"
        look="vault"
        label={T.isbn.label}
        hint={T.isbn.hint}
        error={errorOf('isbn')}
        render={(props) => (
          <input
            {...props}
            class="form-input"
            type="text"
            placeholder={T.isbn.placeholder}
            value={form.isbn}
            onInput={input('isbn')}
            data-autofocus
          />
        )}
      />
      <div class="form-row">
        <PageField id="setup-page1" texts={T.page1} value={form.page1} onInput={input('page1')} />
        <PageField id="setup-page2" texts={T.page2} value={form.page2} onInput={input('page2')} />
      </div>
      <ErrorMessage id="setup-pages-error" class="field-error">
        {errorOf('pages')}
      </ErrorMessage>
      <PinPreview pin={pin} paddingNote={kPaddingNote} />
      <p class="field-hint">{T.pagesHint}</p>
    </>
  );
}

export function PassphraseStep({ form, input, errorOf, hint }) {
  return (
    <>
      <SetupField
        id="setup-passphrase"
        look="vault"
        label={T.passphrase.label}
        error={errorOf('passphrase')}
        render={(props) => (
          <input
            {...props}
            class="form-input"
            type="text"
            placeholder={T.passphrase.placeholder}
            autocomplete="off"
            spellcheck={false}
            value={form.passphrase}
            onInput={input('passphrase')}
          />
        )}
      />
      {hint && <p class={`field-hint word-count ${hint.ok ? 'word-count-ok' : 'word-count-short'}`}>{hint.text}</p>}
      <div class="info-box">{T.passphraseInfo}</div>
    </>
  );
}

export function DefaultsStep({ form, input, errorOf }) {
  return (
    <>
      <SetupField
        id="setup-username"
        look="vault"
        label={T.username.label}
        hint={T.username.hint}
        error={errorOf('defaultUsername')}
        render={(props) => (
          <input
            {...props}
            class="form-input"
            type="email"
            placeholder={T.username.placeholder}
            value={form.defaultUsername}
            onInput={input('defaultUsername')}
          />
        )}
      />
      <SetupField
        id="setup-length"
        look="vault"
        label={T.length.label}
        hint={T.length.hint}
        error={errorOf('passwordLength')}
        render={(props) => (
          <input
            {...props}
            class="form-input"
            type="number"
            min={16}
            max={64}
            value={form.passwordLength}
            onInput={input('passwordLength')}
          />
        )}
      />
    </>
  );
}

export function PhotoStep({ photo, onPhoto, onError }) {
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
