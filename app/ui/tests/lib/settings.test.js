// The settings panel's logic: the number fields' fallbacks, the dedup and sync texts, the status line
// and the order of the username list.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { dedupMessage, isSyncFailure, numberFieldValue, sortedUsernames, syncStatusLine } from '../../src/lib/settings.js';

describe('the settings panel', () => {
  it('stores the typed integer, also outside the range, and the field\'s fallback for no number', () => {
    const cases = [
      ['inactivity_timeout_minutes', '', 5],
      ['inactivity_timeout_minutes', '120', 120],
      ['inactivity_timeout_minutes', '0', 0],
      ['pin_attempts_before_lockout', 'x', 5],
      ['lockout_duration_seconds', '', 30],
      ['totp_validity_minutes', '', 15],
    ];
    for (const [key, text, value] of cases) assert.equal(numberFieldValue(key, text), value, `${key} "${text}"`);
  });

  it('says what Remove Duplicates did', () => {
    assert.equal(dedupMessage({ duplicates_removed: 2, unique_usernames: 5 }), '✓ Removed 2 duplicate username(s). 5 unique username(s) remaining.');
    assert.equal(dedupMessage({ duplicates_removed: 0, unique_usernames: 5 }), '✓ No duplicates found. Registry is clean!');
  });

  it('puts an error before pending, and pending before the last sync', () => {
    assert.equal(syncStatusLine({ error: 'boom', pending: true, last_synced: '2027-01-01T00:00:00Z' }).text, 'Sync error');
    assert.equal(syncStatusLine({ error: null, pending: true }).text, 'Syncing...');
    assert.match(syncStatusLine({ error: null, pending: false, last_synced: '2027-01-01T00:00:00Z' }).text, /^Last synced: /);
    assert.equal(syncStatusLine({ error: null, pending: false, last_synced: null }).text, 'Not yet synced');
  });

  it('knows the sync failures by their beginnings', () => {
    for (const text of ['Sync failed: x', 'Verification failed: x', 'Failed to send code: x', 'Disconnect failed: x']) assert.equal(isSyncFailure(text), true);
    for (const text of ['Sync complete.', 'Sync connected.', 'Disconnected from sync.']) assert.equal(isSyncFailure(text), false);
  });

  it('sorts the registry by id', () => {
    assert.deepEqual(sortedUsernames({ usernames: [[10, 'c'], [2, 'a'], [7, 'b']] }), [[2, 'a'], [7, 'b'], [10, 'c']]);
    assert.deepEqual(sortedUsernames(null), []);
  });
});
