// The generator's actions that make a password: Generate with its session-code gate, the code's
// verification, New and Reset. Each tells the reducer when it starts setting the counter itself,
// so a lookup asked before it cannot put an older counter back.
import { invoke } from '../lib/bridge.js';
import { failureText, normalizeSite, normalizeUsername, sessionId } from '../lib/generator.js';
import { logFailure } from '../lib/log.js';

/**
 * `latest` holds the latest state, `fields` the fields as last typed, `type(field, value)` types
 * into a field, `save` remembers the customisation, `onLocked` leads to the lock screen.
 */
export function generationActions({ dispatch, latest, fields, type, save, onLocked }) {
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
        const code = await invoke('generate_totp_for_request', {
          sessionId: sessionId(),
          site: forSite,
          username: forUser,
        });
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

  return { generate, verify, rotate, reset };
}
