// The password generator's commands around its reducer: the lookups that follow the fields (300 ms
// after the last change), the generation with its session-code gate, New and Reset, the note and
// the SSO tab. Each reply is handed to the reducer with the inputs it was asked for.
import { useEffect, useReducer, useRef } from 'preact/hooks';
import { invoke, listen } from '../lib/bridge.js';
import {
  failureText,
  lookupCustomisation,
  noteKey,
  normalizeSite,
  normalizeUsername,
  providerByDomain,
  saveCustomisation,
  sessionId,
} from '../lib/generator.js';
import { generatorReducer, initialGeneratorState, kDefaultLength } from '../lib/generatorState.js';
import { logFailure } from '../lib/log.js';
import { ssoActions, useSsoAccount } from './sso.js';

// Lookups wait for a pause in the typing.
const kLookupDelayMs = 300;
export const kCopiedMs = 3000;
export const kSsoCopiedMs = 2000;
const kNoteSavedMs = 2000;

// A timer that a later start of the same name replaces; all are cleared when the view goes away.
function useTimers() {
  const timers = useRef(new Map());
  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  return (name, ms, fn) => {
    clearTimeout(timers.current.get(name));
    timers.current.set(name, setTimeout(fn, ms));
  };
}

export function useGenerator(startSite, onLocked) {
  const [state, dispatch] = useReducer(generatorReducer, startSite, initialGeneratorState);
  // The latest state, for replies and timers that outlive the render that started them.
  const latest = useRef(state);
  latest.current = state;
  const later = useTimers();

  const readDefaultLength = () =>
    invoke('get_session_settings')
      .then((settings) => dispatch({ type: 'default-length', value: settings?.default_password_length ?? kDefaultLength }))
      .catch(logFailure('get_session_settings'));

  useEffect(() => {
    invoke('update_user_activity').catch(logFailure('update_user_activity'));
    invoke('get_default_username')
      .then((name) => typeof name === 'string' && type('username', name))
      .catch(logFailure('get_default_username'));
    invoke('get_username_registry')
      .then((answer) => dispatch({ type: 'registry', pairs: answer?.usernames ?? [] }))
      .catch(logFailure('get_username_registry'));
    readDefaultLength();
    try {
      return listen('settings-updated', readDefaultLength);
    } catch (failure) {
      logFailure('listen settings-updated')(failure);
      return undefined;
    }
  }, []);

  const reloadSiteUsernames = async (site) => {
    const normalized = normalizeSite(site);
    if (!normalized) return;
    let list = [];
    try {
      list = (await invoke('get_site_usernames', { site: normalized })) ?? [];
    } catch (failure) {
      logFailure('get_site_usernames')(failure); // No list.
    }
    dispatch({ type: 'site-usernames', site, list });
  };

  // The note and the customisation of the pair, 300 ms after the last change of either field, asked
  // for with the counter's generation of that moment.
  const lookUpPair = (site, username) => {
    if (!site.trim() || !username.trim()) return;
    const { generation } = latest.current;
    later('pair-lookup', kLookupDelayMs, async () => {
      invoke('load_site_note', { key: noteKey(normalizeSite(site), username) })
        .then((text) => dispatch({ type: 'note-loaded', site, username, text: text ?? '' }))
        .catch(() => dispatch({ type: 'note-loaded', site, username, text: '' })); // No note shown.
      const found = await lookupCustomisation(invoke, {
        site,
        username,
        registry: latest.current.registry,
        defaultLength: latest.current.defaultLength,
      });
      dispatch({ type: 'looked-up', site, username, generation, found });
    });
  };
  // The saved usernames and the SSO association of the site, 300 ms after its last change.
  const lookUpSite = (site) => {
    if (!site.trim()) return;
    later('site-lookup', kLookupDelayMs, () => {
      reloadSiteUsernames(site);
      invoke('get_sso_association', { origin: normalizeSite(site) })
        .then((domain) => dispatch({ type: 'association', site, provider: providerByDomain(domain) }))
        .catch(() => dispatch({ type: 'association', site, provider: null })); // No association.
    });
  };
  // The fields as last typed, ahead of the render that shows them.
  const fields = useRef({ site: state.site, username: state.username });
  const type = (field, value) => {
    if (fields.current[field] === value) return;
    fields.current = { ...fields.current, [field]: value };
    dispatch({ type: 'typed', field, value });
    lookUpPair(fields.current.site, fields.current.username);
    if (field === 'site') lookUpSite(value);
  };
  useEffect(() => {
    if (startSite) lookUpSite(startSite);
  }, []);

  useSsoAccount(state.sso.domain, dispatch);

  const save = async (forSite, forUser, length, mode) => {
    const updated = await saveCustomisation(invoke, { site: forSite, username: forUser, length, mode, registry: latest.current.registry });
    if (!updated) return;
    dispatch({ type: 'registry', pairs: updated });
    await reloadSiteUsernames(forSite);
  };

  // Counter read, password made, customisation remembered.
  const generateProper = async (forSite, forUser) => {
    dispatch({ type: 'version-started' });
    try {
      const counter = await invoke('get_password_counter', { site: forSite, username: forUser });
      const password = await invoke('generate_password_v2', { site: forSite, username: forUser, counter });
      dispatch({ type: 'generated', counter, password });
      await save(forSite, forUser, latest.current.length, latest.current.mode);
    } catch (failure) {
      dispatch({ type: 'failed', text: failureText(failure, 'Failed to generate password') });
    }
  };

  const generate = async () => {
    dispatch({ type: 'generate-started' });
    const current = fields.current;
    const forSite = normalizeSite(current.site);
    if (!forSite) return dispatch({ type: 'failed', text: 'Please enter a site' });
    type('site', forSite);
    const forUser = normalizeUsername(current.username);
    if (!forUser) return dispatch({ type: 'failed', text: 'Please enter a username' });
    type('username', forUser);
    try {
      if ((await invoke('is_session_unlocked')) !== true) {
        dispatch({ type: 'failed', text: 'Session locked. Please unlock to continue.' });
        // The shell's own path to the lock screen, as for any lock.
        onLocked?.();
        return undefined;
      }
    } catch {
      return dispatch({ type: 'failed', text: 'Session check failed. Please refresh.' });
    }
    dispatch({ type: 'busy', value: true });
    try {
      if ((await invoke('should_prompt_for_totp')) === true) {
        const code = await invoke('generate_totp_for_request', { sessionId: sessionId(), site: forSite, username: forUser });
        return dispatch({ type: 'prompted', prompt: { code, site: forSite, username: forUser } });
      }
    } catch (failure) {
      return dispatch({ type: 'failed', text: failureText(failure, 'Failed to generate password') });
    }
    return generateProper(forSite, forUser);
  };

  const verify = async () => {
    const { codeInput, prompt } = latest.current;
    if (!/^[0-9]{6}$/.test(codeInput)) return dispatch({ type: 'failed', text: 'Please enter the 6-digit TOTP code' });
    dispatch({ type: 'verifying', value: true });
    try {
      const args = { sessionId: sessionId(), site: prompt.site, username: prompt.username, code: codeInput };
      if ((await invoke('validate_totp_code', args)) === true) {
        await invoke('record_valid_totp');
        await generateProper(prompt.site, prompt.username);
        dispatch({ type: 'prompt-closed', cancelled: false });
        return undefined;
      }
      dispatch({ type: 'failed', text: 'Invalid TOTP code. Please check and try again.' });
    } catch (failure) {
      dispatch({ type: 'failed', text: failureText(failure, 'TOTP validation failed') });
    }
    return dispatch({ type: 'verifying', value: false });
  };

  // New and Reset: a counter change, then the password of the new counter.
  const changeVersion = async (change, fallback) => {
    const forSite = normalizeSite(latest.current.site);
    const forUser = normalizeUsername(latest.current.username);
    dispatch({ type: 'version-started' });
    try {
      const counter = await change(forSite, forUser);
      dispatch({ type: 'counter', value: counter });
      const password = await invoke('generate_password_v2', { site: forSite, username: forUser, counter });
      dispatch({ type: 'generated', counter, password });
    } catch (failure) {
      dispatch({ type: 'failed', text: failureText(failure, fallback) });
      // The counter may or may not have moved: show what is stored.
      invoke('get_password_counter', { site: forSite, username: forUser })
        .then((stored) => dispatch({ type: 'counter', value: stored ?? 0 }))
        .catch(logFailure('get_password_counter'));
    }
  };
  const rotate = () =>
    changeVersion((s, u) => invoke('rotate_password', { site: s, username: u }), 'Failed to regenerate password');
  const reset = () =>
    changeVersion(async (s, u) => {
      await invoke('reset_password', { site: s, username: u });
      return 0;
    }, 'Failed to reset password');

  const copy = async (text, copiedType, ms, errorType) => {
    try {
      await navigator.clipboard.writeText(text);
      dispatch({ type: copiedType, value: true });
      later(copiedType, ms, () => dispatch({ type: copiedType, value: false }));
    } catch {
      dispatch({ type: errorType, text: 'Failed to copy to clipboard' });
    }
  };

  const pick = (length, mode) => {
    dispatch({ type: 'picked', length, mode });
    save(latest.current.site, latest.current.username, length, mode);
  };

  const saveNote = async () => {
    const { site: s, username: u, note } = latest.current;
    try {
      await invoke('save_site_note', { key: noteKey(normalizeSite(s), u), note });
      dispatch({ type: 'note-saved', value: true });
      later('note-saved', kNoteSavedMs, () => dispatch({ type: 'note-saved', value: false }));
    } catch (failure) {
      dispatch({ type: 'note-failed', text: String(failure) });
    }
  };

  const forgetAssociation = async () => {
    await invoke('clear_sso_association', { origin: normalizeSite(latest.current.site) }).catch(logFailure('clear_sso_association'));
    dispatch({ type: 'association', site: latest.current.site, provider: null });
  };

  const { ssoGenerate, ssoRotate } = ssoActions(dispatch, latest);

  const actions = {
    dispatch,
    later,
    generate,
    verify,
    rotate,
    reset,
    pick,
    saveNote,
    forgetAssociation,
    ssoGenerate,
    ssoRotate,
    copyPassword: () => copy(latest.current.password, 'copied', kCopiedMs, 'failed'),
    copySso: () => copy(latest.current.sso.password, 'sso-copied', kSsoCopiedMs, 'sso-error'),
    type,
    normalizeSite: () => type('site', normalizeSite(fields.current.site)),
    normalizeUsername: () => type('username', normalizeUsername(fields.current.username)),
  };
  return { state, actions };
}
