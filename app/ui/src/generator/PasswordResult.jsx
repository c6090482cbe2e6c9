// The generated password with its version buttons, or the note editor of the site and username.
import { useEffect, useRef } from 'preact/hooks';
import { Check, FilePen, Save } from '../icons.js';
import { normalizeSite, noteCounter, trimNote } from '../lib/generator.js';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { SecretField } from '../parts/SecretField.jsx';

function NoteEditor({ state, actions }) {
  const { note, noteSaved, noteError, site, username } = state;
  // The Note button that opened the editor is gone: the focus goes to the note itself.
  const field = useRef(null);
  useEffect(() => field.current?.focus(), []);
  return (
    <div class="password-result note-editor-panel">
      <label class="visually-hidden" for="site-note">
        Note for {normalizeSite(site)} / {username}
      </label>
      <textarea
        id="site-note"
        class="note-textarea"
        rows={8}
        spellcheck={false}
        placeholder={`Notes for ${normalizeSite(site)} / ${username}\n(12 lines · 64 chars/line)`}
        value={note}
        ref={field}
        onInput={(e) => {
          const trimmed = trimNote(e.currentTarget.value);
          e.currentTarget.value = trimmed;
          actions.dispatch({ type: 'note-edited', text: trimmed });
        }}
      />
      <div class="note-footer">
        <span class="note-counter">{noteCounter(note)}</span>
        <div class="note-actions">
          <button
            type="button"
            class="btn-secondary btn-note-back"
            data-tooltip="Back to password"
            onClick={() => actions.dispatch({ type: 'note-opened', open: false })}
          >
            ← Back
          </button>
          <button
            type="button"
            class="btn-primary btn-note-save"
            data-tooltip="Save note"
            disabled={noteSaved}
            onClick={actions.saveNote}
          >
            {noteSaved ? (
              <>
                <Check size={12} aria-hidden="true" /> Saved
              </>
            ) : (
              <>
                <Save size={12} aria-hidden="true" /> Save
              </>
            )}
          </button>
        </div>
      </div>
      <ErrorMessage>{noteError}</ErrorMessage>
    </div>
  );
}

export function PasswordResult({ state, actions }) {
  const { password, revealed, copied, counter, busy, note, noteOpen } = state;
  if (noteOpen) return <NoteEditor state={state} actions={actions} />;
  return (
    <div class="password-result">
      <SecretField
        value={password}
        revealed={revealed}
        onReveal={() => actions.dispatch({ type: 'revealed' })}
        copied={copied}
        onCopy={actions.copyPassword}
      />
      {copied && (
        <div class="success-message" role="status">
          Copied
        </div>
      )}
      <div class="password-actions-grid">
        <div class="version-controls">
          <button
            type="button"
            class="btn-secondary"
            disabled={busy}
            data-tooltip={`Rotate password (current counter: v${counter}, next: v${counter + 1})`}
            onClick={actions.rotate}
          >
            New
          </button>
          {counter > 0 && (
            <button
              type="button"
              class="btn-secondary"
              disabled={busy}
              data-tooltip="Reset to initial version (counter: 0)"
              onClick={actions.reset}
            >
              Reset
            </button>
          )}
          <button
            type="button"
            class={note ? 'btn-secondary btn-note btn-note-has-content' : 'btn-secondary btn-note'}
            data-tooltip={note ? 'Edit note for this site/username' : 'Add note for this site/username'}
            onClick={() => actions.dispatch({ type: 'note-opened', open: true })}
          >
            <FilePen size={12} aria-hidden="true" /> {note ? 'Note ●' : 'Note'}
          </button>
        </div>
      </div>
    </div>
  );
}
