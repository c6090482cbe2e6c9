// The username field with the site's saved usernames: a combobox whose list opens when the user
// types or focuses the field (never by itself), walked with the arrow keys, picked with Enter or
// the pointer, closed with Escape.
import { useState } from 'preact/hooks';
import { ChevronDown, ChevronUp } from '../icons.js';
import { normalizeUsername } from '../lib/generator.js';

const kUsernameRewriteMs = 300;
const kListId = 'username-options';
const optionId = (i) => `username-option-${i}`;

export function UsernameField({ state, actions }) {
  const { site, username, siteUsernames, dropdownOpen, busy } = state;
  const [active, setActive] = useState(-1);
  const saved = siteUsernames.length;
  const showToggle = site.trim() !== '' && saved > 0;
  const open = dropdownOpen && showToggle;
  const setOpen = (value) => {
    setActive(-1);
    actions.dispatch({ type: 'dropdown', open: value });
  };
  const choose = (name) => {
    actions.type('username', name);
    setOpen(false);
  };
  const onKeyDown = (event) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      if (!showToggle) return;
      event.preventDefault();
      if (!open) actions.dispatch({ type: 'dropdown', open: true });
      const step = event.key === 'ArrowDown' ? 1 : -1;
      setActive((i) => (i + step + saved) % saved);
    } else if (event.key === 'Enter' && open && active >= 0) {
      // Enter picks the marked name; without one it submits the form.
      event.preventDefault();
      choose(siteUsernames[active]);
    } else if (event.key === 'Escape' && open) {
      event.preventDefault();
      event.stopPropagation();
      setOpen(false);
    }
  };
  const hint = saved > 0 ? `Enter username or select from ${saved} saved username(s)` : 'Enter username';
  return (
    <div class="username-field">
      <label class="visually-hidden" for="username">
        Username
      </label>
      <input
        id="username"
        class="form-input"
        type="text"
        placeholder="Username"
        autocomplete="off"
        role={showToggle ? 'combobox' : undefined}
        aria-expanded={showToggle ? open : undefined}
        aria-controls={showToggle ? kListId : undefined}
        aria-autocomplete={showToggle ? 'list' : undefined}
        aria-activedescendant={open && active >= 0 ? optionId(active) : undefined}
        aria-description={hint}
        data-tooltip={hint}
        style={{ paddingRight: showToggle ? '30px' : '10px' }}
        disabled={busy}
        value={username}
        onInput={(e) => {
          actions.type('username', e.currentTarget.value);
          if (showToggle) setOpen(true);
        }}
        onFocus={() => showToggle && setOpen(true)}
        onBlur={() => {
          setOpen(false);
          actions.later('username-rewrite', kUsernameRewriteMs, actions.normalizeUsername);
        }}
        onKeyDown={onKeyDown}
      />
      {showToggle && (
        <button
          type="button"
          class="username-toggle"
          tabIndex={-1}
          aria-label={`${saved} saved username(s) - Click to ${open ? 'hide' : 'show'}`}
          data-tooltip={`${saved} saved username(s) - Click to ${open ? 'hide' : 'show'}`}
          style={{ color: open ? 'var(--accent)' : 'var(--text-dim)' }}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => {
            setOpen(!open);
            document.getElementById('username')?.focus();
          }}
        >
          {open ? <ChevronUp size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
        </button>
      )}
      {open && (
        <div class="username-dropdown" id={kListId} role="listbox" aria-label="Saved usernames">
          {siteUsernames.map((name, i) => (
            <div
              key={name}
              id={optionId(i)}
              role="option"
              aria-selected={normalizeUsername(name) === normalizeUsername(username)}
              class={`username-option${i === active ? ' active' : ''}`}
              style={name.toLowerCase() === username.toLowerCase() ? { background: 'var(--info-border)' } : undefined}
              onMouseDown={(e) => {
                e.preventDefault();
                choose(name);
              }}
            >
              {name}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
