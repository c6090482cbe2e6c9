// The add dialog's state and commands: store the account (replacing one this dialog stored and
// never verified), parse a URI into the form, verify the code; what stays unverified is removed
// when the dialog goes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { logFailure } from '../lib/log.js';
import { accountKey, addTotpArguments, fieldsFromUri, manualEntryError, testCodeError, uriError } from '../lib/totp.js';
import { Mode } from './AddTotpForms.jsx';

const kSuccessCloseMs = 1500;
const kExists = 'This account already exists. Please use a different site or username.';
const kEmptyForm = {
  site: '',
  username: '',
  secret: '',
  issuer: '',
  account: '',
  algorithm: 'SHA1',
  digits: 6,
  period: 30,
};

export function useAddTotp({ onClose, onSuccess }) {
  const [mode, setMode] = useState(Mode.manual);
  const [form, setForm] = useState(kEmptyForm);
  const [uri, setUri] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [success, setSuccess] = useState(null);
  // The account stored by this dialog and waiting for its code: { site, username, issuer, digits }.
  const [stored, setStored] = useState(null);
  const [verifying, setVerifying] = useState(false);
  const [testCode, setTestCode] = useState('');
  // Accounts this dialog stored, by card key, until one is verified; whatever is left goes on close.
  const unverified = useRef(new Map());
  const closeTimer = useRef(null);

  useEffect(() => {
    invoke('update_user_activity').catch(logFailure('update_user_activity'));
    const pending = unverified.current;
    return () => {
      clearTimeout(closeTimer.current);
      for (const { site, username } of pending.values()) {
        invoke('remove_totp_config', { site, username }).catch(logFailure('remove_totp_config'));
      }
    };
  }, []);

  const onField = (name, value) => setForm((f) => ({ ...f, [name]: value }));

  const add = async () => {
    const message = manualEntryError(form);
    if (message) {
      setError(message);
      return;
    }
    const args = addTotpArguments(form);
    const key = accountKey(args);
    setBusy(true);
    setError(null);
    try {
      if (unverified.current.has(key)) {
        // Stored by this dialog and never verified (the user came back to correct it): replaced.
        await invoke('remove_totp_config', { site: args.site, username: args.username });
        unverified.current.delete(key);
      } else if ((await invoke('has_totp_config', { site: args.site, username: args.username })) === true) {
        setError(kExists);
        return;
      }
      await invoke('add_totp_config', args);
      unverified.current.set(key, { site: args.site, username: args.username });
      setStored({ site: args.site, username: args.username, issuer: form.issuer.trim(), digits: args.digits });
      setSuccess('Account added! Please verify with a test code.');
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const parse = async () => {
    const message = uriError(uri);
    if (message) {
      setError(message);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const result = await invoke('parse_otpauth_uri', { uri: uri.trim() });
      setForm((f) => ({ ...f, ...fieldsFromUri(result?.config ?? {}) }));
      setSuccess('URI parsed successfully! Please enter site/username and verify.');
      setMode(Mode.manual);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const verify = async () => {
    const message = testCodeError(testCode);
    if (message) {
      setError(message);
      return;
    }
    setVerifying(true);
    setError(null);
    try {
      const result = await invoke('validate_totp_setup', {
        site: stored.site,
        username: stored.username,
        testCode: testCode.trim(),
      });
      if (result?.valid === true) {
        unverified.current.delete(accountKey(stored));
        setSuccess('✓ TOTP account verified and saved!');
        closeTimer.current = setTimeout(() => {
          onSuccess();
          onClose();
        }, kSuccessCloseMs);
      } else {
        setError('Invalid test code. Please check your authenticator app and try again.');
      }
    } catch (e) {
      setError(e);
    } finally {
      setVerifying(false);
    }
  };

  const back = () => {
    setStored(null);
    setTestCode('');
    setError(null);
    setSuccess(null);
  };

  return {
    mode,
    setMode,
    form,
    uri,
    setUri,
    busy,
    error,
    success,
    stored,
    verifying,
    testCode,
    setTestCode,
    onField,
    add,
    parse,
    verify,
    back,
  };
}
