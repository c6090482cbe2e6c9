// The password generator's commands around its reducer: the lookups that follow the fields (300 ms
// after the last change), the generation with its session-code gate, New and Reset, the note and
// the SSO tab. Each reply is handed to the reducer with the inputs it was asked for.
import { useEffect, useReducer, useRef } from 'preact/hooks';
import { invoke, listen } from '../lib/bridge.js';
import {
  lookupCustomisation,
  noteKey,
  normalizeSite,
  normalizeUsername,
  providerByDomain,
  saveCustomisation,
} from '../lib/generator.js';
import { generatorReducer, initialGeneratorState, kDefaultLength } from '../lib/generatorState.js';
import { logFailure } from '../lib/log.js';
import { generationActions } from './generate.js';
import { resultActions } from './resultActions.js';
import { ssoActions, useSsoAccount } from './sso.js';

// Lookups wait for a pause in the typing.
const kLookupDelayMs = 300;
export const kCopiedMs = 3000;
export const kSsoCopiedMs = 2000;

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
      .then((settings) =>
        dispatch({ type: 'default-length', value: settings?.default_password_length ?? kDefaultLength }),
      )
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
    const updated = await saveCustomisation(invoke, {
      site: forSite,
      username: forUser,
      length,
      mode,
      registry: latest.current.registry,
    });
    if (!updated) return;
    dispatch({ type: 'registry', pairs: updated });
    await reloadSiteUsernames(forSite);
  };

  const { generate, verify, rotate, reset } = generationActions({ dispatch, latest, fields, type, save, onLocked });

  const { copy, pick, saveNote, forgetAssociation } = resultActions({ dispatch, latest, later, save });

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
