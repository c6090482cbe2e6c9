// The Generator tab's form: the site and username fields, the customisation, the SSO banner, the
// Generate button and the result. Enter in either field generates.
import { ChevronDown, ChevronUp, LogIn, X } from '../icons.js';
import { kLengths, SymbolsMode } from '../lib/generator.js';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { IconButton } from '../parts/IconButton.jsx';
import { PasswordResult } from './PasswordResult.jsx';
import { UsernameField } from './UsernameField.jsx';
import { useState } from 'preact/hooks';

const kPasteNormalizeMs = 10;
const kSitePlaceholder = 'Site (e.g., example.com)';
const kSiteFocusedPlaceholder = 'Paste or drag URL · type domain';
const kSiteHint = 'Enter domain, paste URL, or drag a URL from your browser address bar';

function SiteField({ state, actions }) {
  const [focused, setFocused] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const onDragOver = (event) => {
    event.preventDefault();
    setDragOver(true);
  };
  const onDrop = (event) => {
    event.preventDefault();
    setDragOver(false);
    const data = event.dataTransfer;
    const dropped = data?.getData('text/uri-list') || data?.getData('text/plain') || '';
    if (dropped.trim()) {
      actions.type('site', dropped.split('\n')[0]);
      actions.normalizeSite();
    }
  };
  return (
    <>
      <label class="visually-hidden" for="site">
        Site
      </label>
      <input
        id="site"
        class={dragOver ? 'form-input drag-over' : 'form-input'}
        type="text"
        autocomplete="off"
        placeholder={focused ? kSiteFocusedPlaceholder : kSitePlaceholder}
        aria-description={kSiteHint}
        data-tooltip={kSiteHint}
        disabled={state.busy}
        value={state.site}
        onInput={(e) => actions.type('site', e.currentTarget.value)}
        onFocus={() => setFocused(true)}
        onBlur={() => {
          setFocused(false);
          actions.normalizeSite();
        }}
        onPaste={() => actions.later('paste', kPasteNormalizeMs, actions.normalizeSite)}
        onDragEnter={onDragOver}
        onDragOver={onDragOver}
        onDragLeave={() => setDragOver(false)}
        onDrop={onDrop}
      />
    </>
  );
}

function Customise({ state, actions }) {
  const { customiseOpen: open, length, mode } = state;
  return (
    <div class="customize-container">
      <button
        type="button"
        class={
          open ? 'btn-secondary customize-toggle-btn customize-toggle-btn--open' : 'btn-secondary customize-toggle-btn'
        }
        aria-expanded={open}
        data-tooltip="Customize password length and allowed symbols"
        onClick={() => actions.dispatch({ type: 'customise-toggled' })}
      >
        Customize {open ? <ChevronUp size={12} aria-hidden="true" /> : <ChevronDown size={12} aria-hidden="true" />}
      </button>
      {open && (
        <div class="customize-dropdown customize-dropdown--panel">
          <fieldset class="customize-section">
            <legend class="customize-section-label">Length</legend>
            <div class="customize-length-row">
              {kLengths.map((n) => (
                <label key={n} class="customize-option">
                  <input type="radio" name="length" checked={length === n} onChange={() => actions.pick(n, mode)} /> {n}
                </label>
              ))}
            </div>
          </fieldset>
          <fieldset class="customize-section">
            <legend class="customize-section-label">Symbols</legend>
            <label class="customize-option">
              <input
                type="radio"
                name="symbols"
                checked={mode === SymbolsMode.symbols}
                onChange={() => actions.pick(length, SymbolsMode.symbols)}
              />{' '}
              Symbols
            </label>
            <label class="customize-option">
              <input
                type="radio"
                name="symbols"
                checked={mode === SymbolsMode.alphanumeric}
                onChange={() => actions.pick(length, SymbolsMode.alphanumeric)}
              />{' '}
              Alphanumeric only
            </label>
          </fieldset>
        </div>
      )}
    </div>
  );
}

function SsoBanner({ association, actions }) {
  return (
    <div class="sso-banner">
      <LogIn size={14} aria-hidden="true" />
      <span>
        You previously used <strong>{association.name}</strong> SSO on this site
      </span>
      <button
        type="button"
        class="btn-secondary"
        onClick={() => actions.dispatch({ type: 'use-sso', domain: association.domain })}
      >
        Use SSO
      </button>
      <IconButton label="Forget this association" class="btn-secondary" onClick={actions.forgetAssociation}>
        <X size={11} aria-hidden="true" />
      </IconButton>
    </div>
  );
}

export function GeneratorForm({ state, actions }) {
  const { site, username, counter, error, busy, password, association } = state;
  const pairSet = site.trim() !== '' && username.trim() !== '';
  return (
    <form
      noValidate
      class="generator-fields"
      onSubmit={(e) => {
        e.preventDefault();
        if (!busy && pairSet) actions.generate();
      }}
    >
      <SiteField state={state} actions={actions} />
      <UsernameField state={state} actions={actions} />
      {counter > 0 && <div class="version-indicator">Version: {counter}</div>}
      <ErrorMessage icon>{error}</ErrorMessage>
      {pairSet && <Customise state={state} actions={actions} />}
      {association && site.trim() && <SsoBanner association={association} actions={actions} />}
      <button
        type="submit"
        class="btn-primary btn-generate"
        data-tooltip="Generate password for this site and username"
        disabled={busy || !pairSet}
      >
        {busy ? '...' : 'Generate'}
      </button>
      {password && <PasswordResult state={state} actions={actions} />}
    </form>
  );
}
