// What the user does around a shown password: copy it, pick another rule for the site, keep its
// note, forget the site's SSO association.
import { invoke } from '../lib/bridge.js';
import { normalizeSite, noteKey } from '../lib/generator.js';
import { logFailure } from '../lib/log.js';

const kNoteSavedMs = 2000;

/** `later` runs a named timer; `save` remembers the customisation of a site and username. */
export function resultActions({ dispatch, latest, later, save }) {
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
    await invoke('clear_sso_association', { origin: normalizeSite(latest.current.site) }).catch(
      logFailure('clear_sso_association'),
    );
    dispatch({ type: 'association', site: latest.current.site, provider: null });
  };

  return { copy, pick, saveNote, forgetAssociation };
}
