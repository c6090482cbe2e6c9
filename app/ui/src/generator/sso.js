// The SSO tab's commands: the provider's stored account, and its password with the counter caught up.
import { useEffect } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { catchUpCounter, normalizeSite, providerByDomain, ssoErrorText, ssoKey, ssoRecord } from '../lib/generator.js';
import { logFailure } from '../lib/log.js';

/** Reads the provider's stored account (its username and counter) whenever the provider changes. */
export function useSsoAccount(domain, dispatch) {
  useEffect(() => {
    (async () => {
      let name = '';
      let counter = 0;
      try {
        const record = await invoke('get_site_metadata', { site: ssoKey(domain) });
        name = record?.usernames?.[0] ?? '';
        if (name) {
          // A counter that cannot be read is the first version.
          counter =
            (await invoke('get_password_counter', { site: ssoKey(domain), username: name }).catch(() => 0)) ?? 0;
        }
      } catch (failure) {
        logFailure('SSO account lookup')(failure); // No stored account: username empty, counter 0.
        name = '';
        counter = 0;
      }
      dispatch({ type: 'sso-looked-up', domain, username: name, counter });
    })();
  }, [domain]);
}

/** Generate and Rotate of the SSO tab, over the generator's reducer and its latest state. */
export function ssoActions(dispatch, latest) {
  const ssoGenerate = async () => {
    const { sso: account, site: field } = latest.current;
    dispatch({ type: 'sso-started' });
    const key = ssoKey(account.domain);
    try {
      const password = await invoke('generate_password_v2', {
        site: account.domain,
        username: account.username,
        counter: account.counter,
      });
      dispatch({ type: 'sso-generated', password });
    } catch (failure) {
      dispatch({ type: 'sso-failed', text: ssoErrorText(failure) });
      return dispatch({ type: 'sso-done' });
    }
    await invoke('set_site_metadata', { site: key, metadata: ssoRecord(account.username) }).catch(
      logFailure('set_site_metadata'),
    );
    const behind = await catchUpCounter(invoke, key, account.username, account.counter);
    if (behind) dispatch({ type: 'sso-error', text: ssoErrorText(behind) });
    const origin = field.trim() ? normalizeSite(field) : '';
    if (origin && origin !== account.domain) {
      await invoke('set_sso_association', { origin, provider: account.domain }).catch(
        logFailure('set_sso_association'),
      );
      dispatch({ type: 'association', site: field, provider: providerByDomain(account.domain) });
    }
    return dispatch({ type: 'sso-done' });
  };

  const ssoRotate = async () => {
    const account = latest.current.sso;
    if (!account.username.trim()) return;
    dispatch({ type: 'sso-started' });
    const key = ssoKey(account.domain);
    try {
      const counter = await invoke('rotate_password', { site: key, username: account.username });
      const password = await invoke('generate_password_v2', {
        site: account.domain,
        username: account.username,
        counter,
      });
      dispatch({ type: 'sso-generated', password, counter });
    } catch (failure) {
      dispatch({ type: 'sso-failed', text: ssoErrorText(failure) });
      await invoke('get_password_counter', { site: key, username: account.username })
        .then((stored) => dispatch({ type: 'sso-typed', field: 'counter', value: stored ?? 0 }))
        .catch(logFailure('get_password_counter'));
    }
    dispatch({ type: 'sso-done' });
  };

  return { ssoGenerate, ssoRotate };
}
