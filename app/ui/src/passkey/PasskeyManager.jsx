// The stored passkeys grouped by relying party: the default credential of each party, Set Default,
// and delete after an inline confirmation. The "Passkeys" view embeds it; an event opens it as a dialog.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { logFailure } from '../lib/log.js';
import { Dialog } from '../parts/Dialog.jsx';
import { IconButton } from '../parts/IconButton.jsx';
import { credentialKey, credentialPrefix, displayNames, groupByRelyingParty } from '../lib/passkey.js';
import './passkey.css';
import './passkey-outcome.css';
import './passkey-manager.css';

function TrashOutline() {
  return (
    <svg
      width="16"
      height="16"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      <path d="M3 6h18" />
      <path d="M8 6V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2v2" />
      <path d="M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6" />
      <path d="M10 11v6M14 11v6" />
    </svg>
  );
}

/** The relying party's default credential key, or none when it has none or the lookup fails. */
async function defaultKey(rpId) {
  try {
    const id = await invoke('get_active_passkey_for_rp', { rpId });
    return Array.isArray(id) && id.length > 0 ? credentialKey(id) : null;
  } catch {
    return null; // That party shows no default badge; its credentials still list.
  }
}

function Account({ credential, isDefault, deleting, makingDefault, confirming, actions }) {
  const { username, displayName } = displayNames(credential);
  const busy = deleting || makingDefault;
  return (
    <div class={`passkey-account${isDefault ? ' active' : ''}`}>
      <div class="passkey-account-info">
        <div class="account-identity">
          <span class="account-username" data-tooltip={username}>
            {username}
          </span>
          {displayName && (
            <span class="account-display-name" data-tooltip={displayName}>
              {displayName}
            </span>
          )}
        </div>
        <div class="account-meta">
          <span class="meta-credid" aria-label={`Credential ID prefix ${credentialPrefix(credential.credential_id)}`}>
            {credentialPrefix(credential.credential_id)}
          </span>
          {credential.created_at ? (
            <span class="meta-date">{new Date(credential.created_at * 1000).toLocaleDateString()}</span>
          ) : null}
        </div>
      </div>
      <div class="passkey-account-actions">
        {confirming ? (
          <div class="delete-confirm-inline">
            <span class="delete-confirm-label">Delete?</span>
            <button type="button" class="delete-confirm-yes" disabled={deleting} onClick={actions.remove}>
              {deleting ? <span class="delete-spinner" /> : 'Delete'}
            </button>
            <button type="button" class="delete-confirm-no" onClick={actions.cancel}>
              Cancel
            </button>
          </div>
        ) : (
          <>
            {isDefault ? (
              <span class="default-badge">✓ Default</span>
            ) : (
              <button
                type="button"
                class="set-default-button"
                data-tooltip="Use this account by default for this site"
                disabled={busy}
                onClick={actions.makeDefault}
              >
                {makingDefault ? <span class="delete-spinner" /> : 'Set Default'}
              </button>
            )}
            <IconButton label="Delete passkey" class="delete-icon-button" disabled={busy} onClick={actions.confirm}>
              <TrashOutline />
            </IconButton>
          </>
        )}
      </div>
    </div>
  );
}

// What the manager lists: loading, the error with Retry, nothing yet, or the groups of credentials.
function ManagerContent({ state, actions }) {
  const { loading, error, credentials, defaults, deletingKey, defaultingKey, confirmKey } = state;
  const { load, makeDefault, remove, setConfirmKey } = actions;
  if (loading) {
    return (
      <div class="loading-state">
        <div class="spinner" />
        Loading passkeys...
      </div>
    );
  } else if (error !== null) {
    return (
      <div class="error-state">
        <div class="error-icon">⚠️</div>
        <p>{error}</p>
        <button type="button" onClick={load}>
          Retry
        </button>
      </div>
    );
  } else if (credentials.length === 0) {
    return (
      <div class="empty-state">
        <div class="empty-icon">🔐</div>
        <h3>No Passkeys Yet</h3>
        <p>You haven't created any passkeys. Visit a website and create a passkey to get started.</p>
      </div>
    );
  } else {
    return (
      <div class="passkeys-list">
        {groupByRelyingParty(credentials).map((group) => (
          <div class="passkey-rp-group" key={group.rpId}>
            <div class="passkey-rp-header">
              <span class="site-icon">🌐</span>
              <div>
                <div class="site-name">{group.site}</div>
                <div class="site-url">{group.rpId}</div>
              </div>
              {group.credentials.length > 1 && <span class="account-count">{group.credentials.length} accounts</span>}
            </div>
            {group.credentials.map((credential) => {
              const key = credentialKey(credential.credential_id);
              return (
                <Account
                  key={key}
                  credential={credential}
                  isDefault={defaults[group.rpId] === key}
                  deleting={deletingKey === key}
                  makingDefault={defaultingKey === key}
                  confirming={confirmKey === key}
                  actions={{
                    makeDefault: () => makeDefault(credential),
                    confirm: () => setConfirmKey(key),
                    cancel: () => setConfirmKey(null),
                    remove: () => remove(credential),
                  }}
                />
              );
            })}
          </div>
        ))}
      </div>
    );
  }
}

export function PasskeyManager({ onClose, inline = false }) {
  const [credentials, setCredentials] = useState([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState(null);
  const [deletingKey, setDeletingKey] = useState(null);
  const [defaultingKey, setDefaultingKey] = useState(null);
  const [confirmKey, setConfirmKey] = useState(null);
  const [defaults, setDefaults] = useState({});

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const list = await invoke('list_passkeys');
      const found = Array.isArray(list) ? list : [];
      const parties = [...new Set(found.map((c) => c.rp_id))];
      const keys = await Promise.all(parties.map(defaultKey));
      setCredentials(found);
      setDefaults(Object.fromEntries(parties.map((rp, i) => [rp, keys[i]]).filter(([, key]) => key)));
    } catch (e) {
      setError(e);
    }
    setLoading(false);
  }, []);

  useEffect(() => {
    invoke('update_user_activity').catch(logFailure('update_user_activity'));
    load();
  }, [load]);

  const makeDefault = async (credential) => {
    const key = credentialKey(credential.credential_id);
    setDefaultingKey(key);
    setError(null);
    try {
      await invoke('set_active_passkey_for_rp', { rpId: credential.rp_id, credentialId: credential.credential_id });
      setDefaults((d) => ({ ...d, [credential.rp_id]: key }));
    } catch (e) {
      setError(e);
    }
    setDefaultingKey(null);
  };

  const remove = async (credential) => {
    setDeletingKey(credentialKey(credential.credential_id));
    setConfirmKey(null);
    setError(null);
    try {
      await invoke('remove_passkey', { credentialId: credential.credential_id });
      await load();
    } catch (e) {
      setError(e);
    }
    setDeletingKey(null);
  };

  const content = (
    <ManagerContent
      state={{ loading, error, credentials, defaults, deletingKey, defaultingKey, confirmKey }}
      actions={{ load, makeDefault, remove, setConfirmKey }}
    />
  );

  const titleId = inline ? 'passkeys-inline-title' : 'passkeys-dialog-title';
  const header = (
    <div class="passkey-manager-header">
      <h2 id={titleId}>🔑 Manage Passkeys</h2>
      <IconButton label="Close" class="close-button" onClick={onClose}>
        <span aria-hidden="true">✕</span>
      </IconButton>
    </div>
  );
  const body = (
    <>
      {header}
      <div class="passkey-manager-content">{content}</div>
      <div class="passkey-manager-footer">
        <button type="button" class="refresh-button" disabled={loading} onClick={load}>
          🔄 Refresh
        </button>
        <button type="button" class="close-footer-button" onClick={onClose}>
          Close
        </button>
      </div>
    </>
  );
  if (inline) {
    return (
      <section class="passkey-manager-inline" aria-labelledby={titleId}>
        {body}
      </section>
    );
  }
  return (
    <Dialog
      labelId={titleId}
      onClose={onClose}
      closeOnBackdrop={false}
      overlayClass="passkey-manager-overlay"
      boxClass="passkey-manager-modal"
    >
      {body}
    </Dialog>
  );
}
