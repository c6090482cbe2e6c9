// The list of registered usernames, each removable; a dialog over the settings panel.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { sortedUsernames } from '../lib/settings.js';
import { Dialog } from '../parts/Dialog.jsx';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';

export function UsernameDialog({ onClose, reloadSignal }) {
  const [pairs, setPairs] = useState([]);
  const [loading, setLoading] = useState(true);
  const [removing, setRemoving] = useState(null);
  const [error, setError] = useState(null);
  const load = async () => {
    setLoading(true);
    try {
      setPairs(sortedUsernames(await invoke('get_username_registry')));
    } catch {
      setPairs([]); // An unreadable registry lists nothing.
    }
    setLoading(false);
  };
  useEffect(() => {
    load();
  }, [reloadSignal]);

  const remove = async (id) => {
    setRemoving(id);
    setError(null);
    try {
      await invoke('remove_username', { id });
      await load();
    } catch (failure) {
      setError(`Failed to remove username: ${failure}`);
    }
    setRemoving(null);
  };

  return (
    <Dialog
      labelId="usernames-title"
      onClose={onClose}
      overlayClass="settings-dialog-layer username-layer"
      boxClass="settings-dialog username-dialog"
    >
      <h2 id="usernames-title">📋 Registered Usernames</h2>
      <ErrorMessage>{error}</ErrorMessage>
      {loading ? (
        <p>Loading...</p>
      ) : pairs.length === 0 ? (
        <div class="setting-text">
          <p>No usernames registered yet.</p>
          <p>Usernames are added when you generate passwords.</p>
        </div>
      ) : (
        <div class="username-table-wrapper">
          <table class="username-table">
            <thead>
              <tr>
                <th style={{ width: '40px' }}>ID</th>
                <th>Username</th>
                <th style={{ width: '70px', textAlign: 'center' }}>Action</th>
              </tr>
            </thead>
            <tbody>
              {pairs.map(([id, name]) => (
                <tr key={id}>
                  <td>{id}</td>
                  <td class="username-cell">{name}</td>
                  <td style={{ textAlign: 'center' }}>
                    <button
                      type="button"
                      class="username-remove"
                      aria-label={`Remove ${name}`}
                      disabled={removing === id}
                      onClick={() => remove(id)}
                    >
                      {removing === id ? '...' : 'Remove'}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <div class="settings-dialog-footer">
        <span>{pairs.length} username(s) registered</span>
        <button type="button" class="settings-button" onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
