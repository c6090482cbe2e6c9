// The password generator's state as one reducer with named events. Replies of lookups carry the
// inputs they were asked for (and the generation of the counter at that moment): the reducer drops
// a reply whose inputs are no longer the fields' values, or that an action which set the counter
// itself (Generate, New, Reset) has overtaken, so a late lookup never puts an older counter back.
import { kSsoProviders, SymbolsMode } from './generator.js';

export const kDefaultLength = 20;
export const Tab = Object.freeze({ generator: 'generator', sso: 'sso' });

const kSsoStart = Object.freeze({
  domain: kSsoProviders[0].domain,
  username: '',
  counter: 0,
  password: '',
  revealed: false,
  copied: false,
  busy: false,
  error: '',
  // The user typed into the tab since the provider was chosen: a late lookup keeps what they typed.
  edited: false,
});

export function initialGeneratorState(startSite = '') {
  return {
    site: startSite,
    username: '',
    siteUsernames: [],
    dropdownOpen: false,
    password: '',
    busy: false,
    error: '',
    revealed: false,
    copied: false,
    customiseOpen: false,
    counter: 0,
    length: kDefaultLength,
    mode: SymbolsMode.symbols,
    hasOverride: false,
    defaultLength: kDefaultLength,
    registry: [],
    // Counts the actions that set the counter themselves; a lookup asked before one is stale.
    generation: 0,
    note: '',
    noteOpen: false,
    noteSaved: false,
    noteError: '',
    tab: Tab.generator,
    association: null,
    prompt: null, // { code, site, username } while the session-code gate asks
    codeInput: '',
    verifying: false,
    sso: kSsoStart,
  };
}

// What was shown for one site and username goes when either changes.
const kShownCleared = {
  password: '',
  revealed: false,
  copied: false,
  customiseOpen: false,
  noteOpen: false,
  noteSaved: false,
  noteError: '',
};

const defaultsFor = (state) => ({
  counter: 0,
  hasOverride: false,
  length: state.defaultLength,
  mode: SymbolsMode.symbols,
});

function typed(state, field, value) {
  if (state[field] === value) return state;
  const next = { ...state, ...kShownCleared, [field]: value };
  // Without both fields there is nothing to look up: the defaults at once.
  if (!next.site.trim() || !next.username.trim()) Object.assign(next, defaultsFor(next), { note: '' });
  if (field === 'site' && !value.trim())
    Object.assign(next, { association: null, siteUsernames: [], dropdownOpen: false });
  return next;
}

const sameInputs = (state, event) => state.site === event.site && state.username === event.username;
const sso = (state, patch) => ({ ...state, sso: { ...state.sso, ...patch } });

/** The state after `event`; every event is an object with a `type`. */
export function generatorReducer(state, event) {
  switch (event.type) {
    case 'typed':
      return typed(state, event.field, event.value);
    case 'registry':
      return { ...state, registry: event.pairs };
    case 'default-length':
      return { ...state, defaultLength: event.value, length: state.hasOverride ? state.length : event.value };
    case 'looked-up': {
      const withRegistry = event.found.registry ? { ...state, registry: event.found.registry } : state;
      if (!sameInputs(state, event) || event.generation !== state.generation) return withRegistry;
      const { counter, hasOverride, length, mode } = event.found;
      return { ...withRegistry, counter, hasOverride, length, mode };
    }
    case 'note-loaded':
      return sameInputs(state, event) ? { ...state, note: event.text } : state;
    case 'site-usernames':
      return state.site === event.site ? { ...state, siteUsernames: event.list } : state;
    case 'association':
      return state.site === event.site ? { ...state, association: event.provider } : state;
    case 'dropdown':
      return { ...state, dropdownOpen: event.open && state.site.trim() !== '' && state.siteUsernames.length > 0 };
    case 'drag':
      return { ...state, dragOver: event.over };
    case 'generate-started':
      return { ...state, error: '', password: '', copied: false, prompt: null, codeInput: '', customiseOpen: false };
    case 'version-started':
      // Generate, New and Reset set the counter themselves: lookups asked before them are stale.
      return { ...state, password: '', copied: false, busy: true, error: '', generation: state.generation + 1 };
    case 'busy':
      return { ...state, busy: event.value };
    case 'failed':
      return { ...state, error: event.text, busy: false };
    case 'prompted':
      return { ...state, prompt: event.prompt, busy: false };
    case 'code-typed':
      return { ...state, codeInput: event.digits };
    case 'verifying':
      return { ...state, verifying: event.value, error: event.value ? '' : state.error };
    case 'prompt-closed':
      return {
        ...state,
        prompt: null,
        codeInput: '',
        verifying: false,
        busy: false,
        error: event.cancelled ? '' : state.error,
      };
    case 'counter':
      return { ...state, counter: event.value };
    case 'generated':
      return { ...state, counter: event.counter, password: event.password, revealed: false, busy: false };
    case 'revealed':
      return { ...state, revealed: !state.revealed };
    case 'copied':
      return { ...state, copied: event.value };
    case 'customise-toggled':
      return { ...state, customiseOpen: !state.customiseOpen };
    case 'picked':
      return { ...state, length: event.length, mode: event.mode, hasOverride: true, password: '', copied: false };
    case 'note-opened':
      return { ...state, noteOpen: event.open, customiseOpen: false, noteError: '' };
    case 'note-edited':
      return { ...state, note: event.text, noteSaved: false, noteError: '' };
    case 'note-saved':
      return { ...state, noteSaved: event.value };
    case 'note-failed':
      return { ...state, noteError: event.text };
    case 'tab':
      return { ...state, tab: event.tab };
    case 'use-sso':
      return { ...sso(state, { domain: event.domain, password: '', edited: false }), tab: Tab.sso };
    case 'sso-provider':
      return sso(state, { domain: event.domain, password: '', edited: false });
    case 'sso-looked-up':
      // A reply for a provider the user has left, or over what the user typed since, is dropped.
      if (state.sso.domain !== event.domain || state.sso.edited) return state;
      return sso(state, { username: event.username, counter: event.counter, password: '' });
    case 'sso-typed':
      return sso(state, { [event.field]: event.value, password: '', edited: true });
    case 'sso-started':
      return sso(state, { busy: true, error: '', copied: false });
    case 'sso-generated':
      return sso(state, { password: event.password, counter: event.counter ?? state.sso.counter, revealed: false });
    case 'sso-failed':
      return sso(state, { error: event.text, password: event.keepPassword ? state.sso.password : '' });
    case 'sso-done':
      return sso(state, { busy: false });
    case 'sso-revealed':
      return sso(state, { revealed: !state.sso.revealed });
    case 'sso-copied':
      return sso(state, { copied: event.value });
    case 'sso-error':
      return sso(state, { error: event.text });
    default:
      return state;
  }
}
