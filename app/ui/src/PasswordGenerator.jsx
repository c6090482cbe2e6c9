// The password generator: a site's derived password for a username, with its customisation,
// version, note and the session-code gate; and the passwords of the single-sign-on providers.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Check, ChevronDown, ChevronUp, CircleAlert, Copy, Eye, EyeOff, FilePen, Lock, LogIn, Save, X } from './icons.js';
import { invoke, listen } from './lib/bridge.js';
import {
  catchUpCounter,
  failureText,
  kLengths,
  kSsoProviders,
  lookupCustomisation,
  noteCounter,
  noteKey,
  normalizeSite,
  normalizeUsername,
  providerByDomain,
  saveCustomisation,
  sessionId,
  ssoCounterInput,
  ssoErrorText,
  ssoKey,
  ssoRecord,
  SymbolsMode,
  trimNote,
} from './lib/generator.js';

// Lookups wait for a pause in the typing.
const kLookupDelayMs = 300;
const kUsernameRewriteMs = 300;
const kPasteNormalizeMs = 10;
const kCopiedMs = 3000;
const kSsoCopiedMs = 2000;
const kNoteSavedMs = 2000;
const kDefaultLength = 20;
const kHidden = '••••••••••••••••';
const kSitePlaceholder = 'Site (e.g., example.com)';
const kSiteFocusedPlaceholder = 'Paste or drag URL · type domain';

const logFailure = (name) => (error) => console.error(`${name} failed:`, error);

// A timer that a later start replaces; cleared when the view goes away.
function useTimers() {
  const timers = useRef(new Map());
  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  return (name, ms, fn) => {
    clearTimeout(timers.current.get(name));
    timers.current.set(name, setTimeout(fn, ms));
  };
}

function MaskedPassword({ password, revealed, onReveal, copied, onCopy, className = 'password-display' }) {
  return (
    <div class={className}>
      <span class="password-value">{revealed ? password : kHidden}</span>
      <div class="password-actions">
        <button type="button" class="btn-icon" title={revealed ? 'Hide password' : 'Show password'} onClick={onReveal}>
          {revealed ? <EyeOff size={14} /> : <Eye size={14} />}
        </button>
        <button type="button" class={copied ? 'btn-icon copied' : 'btn-icon'} title="Copy password to clipboard" onClick={onCopy}>
          {copied ? <Check size={14} /> : <Copy size={14} />}
        </button>
      </div>
    </div>
  );
}

export function PasswordGenerator({ startSite = '' }) {
  const [site, setSite] = useState(startSite);
  const [username, setUsername] = useState('');
  const [siteUsernames, setSiteUsernames] = useState([]);
  const [dropdownOpen, setDropdownOpen] = useState(false);
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [revealed, setRevealed] = useState(false);
  const [copied, setCopied] = useState(false);
  const [customiseOpen, setCustomiseOpen] = useState(false);
  const [counter, setCounter] = useState(0);
  const [length, setLength] = useState(kDefaultLength);
  const [mode, setMode] = useState(SymbolsMode.symbols);
  const [dragOver, setDragOver] = useState(false);
  const [siteFocused, setSiteFocused] = useState(false);
  const [noteOpen, setNoteOpen] = useState(false);
  const [note, setNote] = useState('');
  const [noteSaved, setNoteSaved] = useState(false);
  const [noteError, setNoteError] = useState('');
  const [tab, setTab] = useState('generator');
  const [ssoDomain, setSsoDomain] = useState(kSsoProviders[0].domain);
  const [ssoUsername, setSsoUsername] = useState('');
  const [ssoCounter, setSsoCounter] = useState(0);
  const [ssoPassword, setSsoPassword] = useState('');
  const [ssoRevealed, setSsoRevealed] = useState(false);
  const [ssoCopied, setSsoCopied] = useState(false);
  const [ssoBusy, setSsoBusy] = useState(false);
  const [ssoError, setSsoError] = useState('');
  const [association, setAssociation] = useState(null);
  const [prompt, setPrompt] = useState(null); // { code, site, username } while the gate asks
  const [codeInput, setCodeInput] = useState('');
  const [verifying, setVerifying] = useState(false);

  const registry = useRef([]);
  // Counts the actions that set the counter, so that an older lookup cannot overwrite it.
  const generations = useRef(0);
  const defaultLengthRef = useRef(kDefaultLength);
  const hasOverrideRef = useRef(false);
  // The inputs the latest lookups were made for: a reply for older input is dropped.
  const current = useRef({ site, username, sso: ssoDomain });
  current.current = { site, username, sso: ssoDomain };
  const later = useTimers();
  const codeField = useRef(null);

  const applyDefaultLength = (value) => {
    defaultLengthRef.current = value;
    if (!hasOverrideRef.current) setLength(value);
  };
  const readDefaultLength = () =>
    invoke('get_session_settings')
      .then((settings) => applyDefaultLength(settings?.default_password_length ?? kDefaultLength))
      .catch(() => {});

  useEffect(() => {
    invoke('update_user_activity').catch(logFailure('update_user_activity'));
    invoke('get_default_username')
      .then((name) => typeof name === 'string' && changeUsername(name))
      .catch(() => {});
    invoke('get_username_registry')
      .then((answer) => (registry.current = answer?.usernames ?? []))
      .catch(() => {});
    readDefaultLength();
    if (startSite) scheduleLookups(startSite, '', true);
    let stop = () => {};
    try {
      stop = listen('settings-updated', readDefaultLength);
    } catch (failure) {
      console.error('settings-updated cannot be heard:', failure);
    }
    return stop;
  }, []);

  const reloadSiteUsernames = async (forSite) => {
    const normalized = normalizeSite(forSite);
    if (!normalized) return;
    let list = [];
    try {
      list = (await invoke('get_site_usernames', { site: normalized })) ?? [];
    } catch {
      // No list.
    }
    if (current.current.site !== forSite) return;
    setSiteUsernames(list);
    if (list.length > 0) setDropdownOpen(true);
  };

  const setCustomisation = ({ counter: c, hasOverride: o, length: l, mode: m }) => {
    setCounter(c);
    hasOverrideRef.current = o;
    setLength(l);
    setMode(m);
  };

  // What was shown for one site and username goes when either changes.
  const clearShown = () => {
    setPassword('');
    setRevealed(false);
    setCopied(false);
    setCustomiseOpen(false);
    setNoteOpen(false);
    setNoteSaved(false);
    setNoteError('');
  };
  // The latest field values, for timers and replies that outlive the render that made them.
  const changeSite = (value) => {
    if (value === current.current.site) return;
    clearShown();
    current.current = { ...current.current, site: value };
    setSite(value);
    scheduleLookups(value, current.current.username, true);
  };
  const changeUsername = (value) => {
    if (value === current.current.username) return;
    clearShown();
    current.current = { ...current.current, username: value };
    setUsername(value);
    scheduleLookups(current.current.site, value, false);
  };

  // The lookups for the fields' values, 300 ms after the last change; a reply is applied only while
  // its inputs are still the fields' values and no generation has changed the counter since the
  // change.
  const scheduleLookups = (forSite, forUser, siteChanged) => {
    const still = () => current.current.site === forSite && current.current.username === forUser;
    if (!forSite.trim() || !forUser.trim()) {
      setNote('');
      setCustomisation({ counter: 0, hasOverride: false, length: defaultLengthRef.current, mode: SymbolsMode.symbols });
    } else {
      // Taken when the lookup is asked for, not when its delay ends: a generation, New or Reset in
      // between has set the counter itself, and a late lookup must not put an older one back.
      const generation = generations.current;
      later('pair-lookup', kLookupDelayMs, async () => {
        invoke('load_site_note', { key: noteKey(normalizeSite(forSite), forUser) })
          .then((text) => still() && setNote(text ?? ''))
          .catch(() => still() && setNote(''));
        const found = await lookupCustomisation(invoke, {
          site: forSite,
          username: forUser,
          registry: registry.current,
          defaultLength: defaultLengthRef.current,
        });
        if (found.registry) registry.current = found.registry;
        if (still() && generation === generations.current) setCustomisation(found);
      });
    }
    if (!siteChanged) return;
    if (!forSite.trim()) {
      setAssociation(null);
      setSiteUsernames([]);
      return;
    }
    later('site-lookup', kLookupDelayMs, () => {
      reloadSiteUsernames(forSite);
      invoke('get_sso_association', { origin: normalizeSite(forSite) })
        .then((domain) => current.current.site === forSite && setAssociation(providerByDomain(domain)))
        .catch(() => current.current.site === forSite && setAssociation(null));
    });
  };

  // The provider's stored account: its username and counter.
  useEffect(() => {
    const domain = ssoDomain;
    const still = () => current.current.sso === domain;
    (async () => {
      let name = '';
      let stored = 0;
      try {
        const record = await invoke('get_site_metadata', { site: ssoKey(domain) });
        name = record?.usernames?.[0] ?? '';
        if (name) {
          try {
            stored = (await invoke('get_password_counter', { site: ssoKey(domain), username: name })) ?? 0;
          } catch {
            stored = 0;
          }
        }
      } catch {
        name = '';
      }
      if (!still()) return;
      setSsoUsername(name);
      setSsoCounter(stored);
      setSsoPassword('');
    })();
  }, [ssoDomain]);

  const save = async (forSite, forUser, forLength, forMode) => {
    const updated = await saveCustomisation(invoke, { site: forSite, username: forUser, length: forLength, mode: forMode, registry: registry.current });
    if (!updated) return;
    registry.current = updated;
    await reloadSiteUsernames(forSite);
  };

  const show = (value) => {
    setPassword(value);
    setRevealed(false);
  };

  // Counter read, password made, customisation remembered.
  const generateProper = async (forSite, forUser) => {
    generations.current += 1;
    setBusy(true);
    try {
      const stored = await invoke('get_password_counter', { site: forSite, username: forUser });
      const value = await invoke('generate_password_v2', { site: forSite, username: forUser, counter: stored });
      setCounter(stored);
      show(value);
      await save(forSite, forUser, length, mode);
    } catch (failure) {
      setError(failureText(failure, 'Failed to generate password'));
    }
    setBusy(false);
  };

  const generate = async () => {
    setError('');
    setPassword('');
    setCopied(false);
    setPrompt(null);
    setCodeInput('');
    setCustomiseOpen(false);
    const forSite = normalizeSite(site);
    if (!forSite) return setError('Please enter a site');
    if (forSite !== site) changeSite(forSite);
    const forUser = normalizeUsername(username);
    if (!forUser) return setError('Please enter a username');
    if (forUser !== username) changeUsername(forUser);
    try {
      if ((await invoke('is_session_unlocked')) !== true) {
        setError('Session locked. Please unlock to continue.');
        window.location.reload();
        return;
      }
    } catch {
      return setError('Session check failed. Please refresh.');
    }
    setBusy(true);
    try {
      if ((await invoke('should_prompt_for_totp')) === true) {
        const code = await invoke('generate_totp_for_request', { sessionId: sessionId(), site: forSite, username: forUser });
        setPrompt({ code, site: forSite, username: forUser });
        setBusy(false);
        return;
      }
    } catch (failure) {
      setError(failureText(failure, 'Failed to generate password'));
      setBusy(false);
      return;
    }
    await generateProper(forSite, forUser);
  };

  useEffect(() => {
    if (prompt) codeField.current?.focus();
  }, [prompt]);

  const verify = async () => {
    if (!/^[0-9]{6}$/.test(codeInput)) return setError('Please enter the 6-digit TOTP code');
    setVerifying(true);
    setError('');
    const { site: forSite, username: forUser } = prompt;
    try {
      const valid = await invoke('validate_totp_code', { sessionId: sessionId(), site: forSite, username: forUser, code: codeInput });
      if (valid === true) {
        await invoke('record_valid_totp');
        await generateProper(forSite, forUser);
        setPrompt(null);
        setCodeInput('');
      } else {
        setError('Invalid TOTP code. Please check and try again.');
      }
    } catch (failure) {
      setError(failureText(failure, 'TOTP validation failed'));
    }
    setVerifying(false);
  };

  const cancelPrompt = () => {
    setPrompt(null);
    setCodeInput('');
    setError('');
    setBusy(false);
  };

  // New and Reset: a counter change, then the password of the new counter.
  const changeVersion = async (change, fallback) => {
    const forSite = normalizeSite(site);
    const forUser = normalizeUsername(username);
    setPassword('');
    setCopied(false);
    setBusy(true);
    setError('');
    generations.current += 1;
    try {
      const next = await change(forSite, forUser);
      setCounter(next);
      show(await invoke('generate_password_v2', { site: forSite, username: forUser, counter: next }));
    } catch (failure) {
      setError(failureText(failure, fallback));
      // The counter may or may not have moved: show what is stored.
      invoke('get_password_counter', { site: forSite, username: forUser })
        .then((stored) => setCounter(stored ?? 0))
        .catch(() => {});
    }
    setBusy(false);
  };
  const rotate = () => changeVersion((s, u) => invoke('rotate_password', { site: s, username: u }), 'Failed to regenerate password');
  const reset = () =>
    changeVersion(async (s, u) => {
      await invoke('reset_password', { site: s, username: u });
      return 0;
    }, 'Failed to reset password');

  const copy = async (text, onCopied, onFailure) => {
    try {
      await navigator.clipboard.writeText(text);
      onCopied();
    } catch {
      onFailure('Failed to copy to clipboard');
    }
  };
  const copyPassword = () =>
    copy(password, () => {
      setCopied(true);
      later('copied', kCopiedMs, () => setCopied(false));
    }, setError);

  const pick = (forLength, forMode) => {
    setLength(forLength);
    setMode(forMode);
    hasOverrideRef.current = true;
    setPassword('');
    setCopied(false);
    save(site, username, forLength, forMode);
  };

  const normalizeSiteField = () => {
    changeSite(normalizeSite(current.current.site));
  };

  const onDrop = (event) => {
    event.preventDefault();
    setDragOver(false);
    const data = event.dataTransfer;
    const dropped = data?.getData('text/uri-list') || data?.getData('text/plain') || '';
    if (dropped.trim()) changeSite(normalizeSite(dropped.split('\n')[0]));
  };
  const onDragOver = (event) => {
    event.preventDefault();
    setDragOver(true);
  };

  const saveNote = async () => {
    try {
      await invoke('save_site_note', { key: noteKey(normalizeSite(site), username), note });
      setNoteSaved(true);
      later('note-saved', kNoteSavedMs, () => setNoteSaved(false));
    } catch (failure) {
      setNoteError(String(failure));
    }
  };

  // ---- SSO tab ----
  const ssoProvider = providerByDomain(ssoDomain) ?? kSsoProviders[0];
  const ssoFailed = (failure) => setSsoError(ssoErrorText(failure));
  const ssoGenerate = async () => {
    setSsoBusy(true);
    setSsoError('');
    setSsoCopied(false);
    const key = ssoKey(ssoDomain);
    try {
      setSsoPassword(await invoke('generate_password_v2', { site: ssoDomain, username: ssoUsername, counter: ssoCounter }));
      setSsoRevealed(false);
    } catch (failure) {
      ssoFailed(failure);
      setSsoBusy(false);
      return;
    }
    await invoke('set_site_metadata', { site: key, metadata: ssoRecord(ssoUsername) }).catch(() => {});
    const behind = await catchUpCounter(invoke, key, ssoUsername, ssoCounter);
    if (behind) ssoFailed(behind);
    const origin = site.trim() ? normalizeSite(site) : '';
    if (origin && origin !== ssoDomain) {
      await invoke('set_sso_association', { origin, provider: ssoDomain }).catch(() => {});
      if (current.current.site === site) setAssociation(ssoProvider);
    }
    setSsoBusy(false);
  };
  const ssoRotate = async () => {
    if (!ssoUsername.trim()) return;
    setSsoBusy(true);
    setSsoError('');
    setSsoCopied(false);
    const key = ssoKey(ssoDomain);
    try {
      const next = await invoke('rotate_password', { site: key, username: ssoUsername });
      setSsoCounter(next);
      setSsoPassword(await invoke('generate_password_v2', { site: ssoDomain, username: ssoUsername, counter: next }));
      setSsoRevealed(false);
    } catch (failure) {
      ssoFailed(failure);
      setSsoPassword('');
      await invoke('get_password_counter', { site: key, username: ssoUsername })
        .then((stored) => setSsoCounter(stored ?? 0))
        .catch(() => {});
    }
    setSsoBusy(false);
  };

  const siteBlank = !site.trim();
  const pairSet = !siteBlank && username.trim() !== '';
  const savedCount = siteUsernames.length;
  const showToggle = !siteBlank && savedCount > 0;

  const tabs = (
    <div class="generator-tabs">
      <button type="button" class={tab === 'generator' ? 'btn-primary' : 'btn-secondary'} onClick={() => setTab('generator')}>
        <Lock size={12} /> Generator
      </button>
      <button type="button" class={tab === 'sso' ? 'btn-primary' : 'btn-secondary'} onClick={() => setTab('sso')}>
        <LogIn size={12} /> SSO Passwords
      </button>
    </div>
  );

  const frame = (body) => (
    <div class="password-generator">
      <div class="generator-form">
        {tabs}
        {body}
      </div>
    </div>
  );

  if (tab === 'sso') {
    return frame(
      <>
          {ssoError && (
            <div class="error-message">
              <CircleAlert size={14} /> {ssoError}
            </div>
          )}
          <div class="form-group">
            <label for="sso-provider">Provider</label>
            <select id="sso-provider" class="form-input" value={ssoDomain} onChange={(e) => {
              setSsoDomain(e.currentTarget.value);
              setSsoPassword('');
            }}>
              {kSsoProviders.map((p) => (
                <option key={p.domain} value={p.domain}>
                  {p.name}
                </option>
              ))}
            </select>
          </div>
          <div class="form-group">
            <label for="sso-username">Username</label>
            <input id="sso-username" class="form-input" type="text" placeholder="you@gmail.com" value={ssoUsername}
              onInput={(e) => {
                setSsoUsername(e.currentTarget.value);
                setSsoPassword('');
              }} />
          </div>
          <div class="form-group">
            <label for="sso-counter">Counter</label>
            <input id="sso-counter" class="form-input sso-counter" type="number" min={1} value={ssoCounter}
              onInput={(e) => {
                setSsoCounter(ssoCounterInput(e.currentTarget.value));
                setSsoPassword('');
              }} />
          </div>
          <div class="sso-actions">
            <button type="button" class="btn-primary" disabled={!ssoUsername.trim() || ssoBusy} onClick={ssoGenerate}>
              <LogIn size={13} /> {ssoBusy ? 'Generating…' : 'Generate SSO Password'}
            </button>
            {ssoPassword && (
              <button type="button" class="btn-secondary" disabled={ssoBusy}
                title={`Rotate to next counter (current: ${ssoCounter}, next: ${ssoCounter + 1})`} onClick={ssoRotate}>
                Rotate
              </button>
            )}
          </div>
          {ssoPassword && (
            <MaskedPassword
              className="sso-password"
              password={ssoPassword}
              revealed={ssoRevealed}
              onReveal={() => setSsoRevealed(!ssoRevealed)}
              copied={ssoCopied}
              onCopy={() =>
                copy(ssoPassword, () => {
                  setSsoCopied(true);
                  later('sso-copied', kSsoCopiedMs, () => setSsoCopied(false));
                }, setSsoError)
              }
            />
          )}
      </>
    );
  }

  if (prompt) {
    return frame(
      <>
          <div class="totp-validation">
            <div class="totp-display">
              <h3>{prompt.site}</h3>
              <div class="totp-username">{prompt.username}</div>
              <div class="totp-code">{prompt.code}</div>
              <input
                ref={codeField}
                id="totp-input"
                class="form-input totp-input"
                placeholder="000000"
                maxLength={6}
                inputMode="numeric"
                title="Enter the 6-digit TOTP code shown above"
                disabled={verifying}
                value={codeInput}
                onInput={(e) => {
                  const digits = e.currentTarget.value.replace(/[^0-9]/g, '').slice(0, 6);
                  e.currentTarget.value = digits;
                  setCodeInput(digits);
                }}
                onKeyDown={(e) => e.key === 'Enter' && codeInput.length === 6 && verify()}
              />
              {error && (
                <div class="error-message">
                  <CircleAlert size={14} /> {error}
                </div>
              )}
              <div class="totp-actions">
                <button type="button" class="btn-primary" title="Verify TOTP code and generate password"
                  disabled={codeInput.length !== 6 || verifying} onClick={verify}>
                  {verifying ? '...' : <Check size={14} />}
                </button>
                <button type="button" class="btn-secondary" title="Cancel password generation" disabled={verifying} onClick={cancelPrompt}>
                  <X size={14} />
                </button>
              </div>
            </div>
          </div>
      </>
    );
  }

  return frame(
    <>
        <input
          id="site"
          class={dragOver ? 'form-input drag-over' : 'form-input'}
          type="text"
          placeholder={siteFocused ? kSiteFocusedPlaceholder : kSitePlaceholder}
          title="Enter domain, paste URL, or drag a URL from your browser address bar"
          disabled={busy}
          value={site}
          onInput={(e) => changeSite(e.currentTarget.value)}
          onFocus={() => setSiteFocused(true)}
          onBlur={() => {
            setSiteFocused(false);
            normalizeSiteField();
          }}
          onPaste={() => later('paste', kPasteNormalizeMs, normalizeSiteField)}
          onDragEnter={onDragOver}
          onDragOver={onDragOver}
          onDragLeave={() => setDragOver(false)}
          onDrop={onDrop}
        />
        <div class="username-field">
          <input
            id="username"
            class="form-input"
            type="text"
            placeholder="Username"
            style={{ paddingRight: showToggle ? '30px' : '10px' }}
            title={savedCount > 0 ? `Enter username or select from ${savedCount} saved username(s)` : 'Enter username'}
            disabled={busy}
            value={username}
            onInput={(e) => {
              changeUsername(e.currentTarget.value);
              if (showToggle) setDropdownOpen(true);
            }}
            onFocus={() => showToggle && setDropdownOpen(true)}
            onBlur={() => {
              setDropdownOpen(false);
              later('username-rewrite', kUsernameRewriteMs, () => changeUsername(normalizeUsername(current.current.username)));
            }}
          />
          {showToggle && (
            <button
              type="button"
              class="username-toggle"
              style={{ color: dropdownOpen ? 'var(--accent)' : 'var(--text-dim)' }}
              title={`${savedCount} saved username(s) - Click to ${dropdownOpen ? 'hide' : 'show'}`}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => {
                setDropdownOpen(!dropdownOpen);
                document.getElementById('username')?.focus();
              }}
            >
              {dropdownOpen ? <ChevronUp size={14} /> : <ChevronDown size={14} />}
            </button>
          )}
          {dropdownOpen && showToggle && (
            <div class="username-dropdown">
              {siteUsernames.map((name) => (
                <div
                  key={name}
                  class="username-option"
                  style={name.toLowerCase() === username.toLowerCase() ? { background: 'var(--info-border)' } : undefined}
                  onMouseDown={(e) => {
                    e.preventDefault();
                    changeUsername(name);
                    setDropdownOpen(false);
                  }}
                >
                  {name}
                </div>
              ))}
            </div>
          )}
        </div>
        {counter > 0 && <div class="version-indicator">Version: {counter}</div>}
        {error && (
          <div class="error-message">
            <CircleAlert size={14} /> {error}
          </div>
        )}
        {pairSet && (
          <div class="customize-container">
            <button type="button" class={customiseOpen ? 'btn-secondary customize-toggle-btn customize-toggle-btn--open' : 'btn-secondary customize-toggle-btn'}
              title="Customize password length and allowed symbols" onClick={() => setCustomiseOpen(!customiseOpen)}>
              Customize {customiseOpen ? <ChevronUp size={12} /> : <ChevronDown size={12} />}
            </button>
            {customiseOpen && (
              <div class="customize-dropdown customize-dropdown--panel">
                <div class="customize-section">
                  <span class="customize-section-label">Length</span>
                  <div class="customize-length-row">
                    {kLengths.map((n) => (
                      <label key={n} class="customize-option">
                        <input type="radio" name="length" checked={length === n} onChange={() => pick(n, mode)} /> {n}
                      </label>
                    ))}
                  </div>
                </div>
                <div class="customize-section">
                  <span class="customize-section-label">Symbols</span>
                  <label class="customize-option">
                    <input type="radio" name="symbols" checked={mode === SymbolsMode.symbols} onChange={() => pick(length, SymbolsMode.symbols)} /> Symbols
                  </label>
                  <label class="customize-option">
                    <input type="radio" name="symbols" checked={mode === SymbolsMode.alphanumeric} onChange={() => pick(length, SymbolsMode.alphanumeric)} /> Alphanumeric only
                  </label>
                </div>
              </div>
            )}
          </div>
        )}
        {association && !siteBlank && (
          <div class="sso-banner">
            <LogIn size={14} />
            <span>
              You previously used <strong>{association.name}</strong> SSO on this site
            </span>
            <button type="button" class="btn-secondary" onClick={() => {
              setSsoDomain(association.domain);
              setTab('sso');
            }}>
              Use SSO
            </button>
            <button type="button" class="btn-secondary" title="Forget this association" onClick={async () => {
              await invoke('clear_sso_association', { origin: normalizeSite(site) }).catch(() => {});
              setAssociation(null);
            }}>
              <X size={11} />
            </button>
          </div>
        )}
        <button type="button" class="btn-primary btn-generate" title="Generate password for this site and username"
          disabled={busy || !pairSet} onClick={generate}>
          {busy ? '...' : 'Generate'}
        </button>
        {password && noteOpen && (
          <div class="password-result note-editor-panel">
            <textarea
              class="note-textarea"
              rows={8}
              spellcheck={false}
              placeholder={`Notes for ${normalizeSite(site)} / ${username}\n(12 lines · 64 chars/line)`}
              value={note}
              onInput={(e) => {
                const trimmed = trimNote(e.currentTarget.value);
                e.currentTarget.value = trimmed;
                setNote(trimmed);
                setNoteSaved(false);
                setNoteError('');
              }}
            />
            <div class="note-footer">
              <span class="note-counter">{noteCounter(note)}</span>
              <div class="note-actions">
                <button type="button" class="btn-secondary btn-note-back" title="Back to password" onClick={() => {
                  setNoteOpen(false);
                  setNoteError('');
                }}>
                  ← Back
                </button>
                <button type="button" class="btn-primary btn-note-save" title="Save note" disabled={noteSaved} onClick={saveNote}>
                  {noteSaved ? <><Check size={12} /> Saved</> : <><Save size={12} /> Save</>}
                </button>
              </div>
            </div>
            {noteError && <div class="error-message">{noteError}</div>}
          </div>
        )}
        {password && !noteOpen && (
          <div class="password-result">
            <MaskedPassword password={password} revealed={revealed} onReveal={() => setRevealed(!revealed)} copied={copied} onCopy={copyPassword} />
            {copied && <div class="success-message">Copied</div>}
            <div class="password-actions-grid">
              <div class="version-controls">
                <button type="button" class="btn-secondary" disabled={busy}
                  title={`Rotate password (current counter: v${counter}, next: v${counter + 1})`} onClick={rotate}>
                  New
                </button>
                {counter > 0 && (
                  <button type="button" class="btn-secondary" disabled={busy} title="Reset to initial version (counter: 0)" onClick={reset}>
                    Reset
                  </button>
                )}
                <button type="button" class={note ? 'btn-secondary btn-note btn-note-has-content' : 'btn-secondary btn-note'}
                  title={note ? 'Edit note for this site/username' : 'Add note for this site/username'}
                  onClick={() => {
                    setNoteOpen(true);
                    setCustomiseOpen(false);
                  }}>
                  <FilePen size={12} /> {note ? 'Note ●' : 'Note'}
                </button>
              </div>
            </div>
          </div>
        )}
    </>
  );
}
