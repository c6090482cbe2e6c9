// The settings panel's logic: the number fields' fallbacks, the dedup and sync texts, the status line
// and the order of the username list.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { dedupMessage, sortedUsernames, syncStatusLine } from '../../src/lib/settings.js';
import { numberInput } from '../../src/lib/settingsState.js';

describe('the settings panel', () => {
  it("stores the field's fallback for an emptied field", () => {
    const cases = [
      ['inactivity_timeout_minutes', 5],
      ['pin_attempts_before_lockout', 5],
      ['lockout_duration_seconds', 30],
      ['totp_validity_minutes', 15],
    ];
    for (const [key, value] of cases) assert.equal(numberInput(key, '').value, value, key);
  });

  it('says what Remove Duplicates did', () => {
    assert.equal(
      dedupMessage({ duplicates_removed: 2, unique_usernames: 5 }),
      '✓ Removed 2 duplicate username(s). 5 unique username(s) remaining.',
    );
    assert.equal(
      dedupMessage({ duplicates_removed: 0, unique_usernames: 5 }),
      '✓ No duplicates found. Registry is clean!',
    );
  });

  it('puts an error before pending, and pending before the last sync', () => {
    assert.equal(
      syncStatusLine({ error: 'boom', pending: true, last_synced: '2027-01-01T00:00:00Z' }).text,
      'Sync error',
    );
    assert.equal(syncStatusLine({ error: null, pending: true }).text, 'Syncing...');
    assert.match(
      syncStatusLine({ error: null, pending: false, last_synced: '2027-01-01T00:00:00Z' }).text,
      /^Last synced: /,
    );
    assert.equal(syncStatusLine({ error: null, pending: false, last_synced: null }).text, 'Not yet synced');
  });

  it('sorts the registry by id', () => {
    assert.deepEqual(
      sortedUsernames({
        usernames: [
          [10, 'c'],
          [2, 'a'],
          [7, 'b'],
        ],
      }),
      [
        [2, 'a'],
        [7, 'b'],
        [10, 'c'],
      ],
    );
    assert.deepEqual(sortedUsernames(null), []);
  });
});

describe('number fields refuse values outside their range as they are typed', () => {
  const cases = [
    ['inactivity_timeout_minutes', '12', { accept: true, value: 12, error: null }],
    ['inactivity_timeout_minutes', '60', { accept: true, value: 60, error: null }],
    ['inactivity_timeout_minutes', '120', { accept: false, value: null, error: 'Enter a number from 1 to 60' }],
    ['inactivity_timeout_minutes', '0', { accept: true, value: null, error: 'Enter a number from 1 to 60' }],
    ['inactivity_timeout_minutes', '', { accept: true, value: 5, error: null }],
    ['inactivity_timeout_minutes', '1e2', { accept: false, value: null, error: 'Enter a number from 1 to 60' }],
    ['lockout_duration_seconds', '3', { accept: true, value: null, error: 'Enter a number from 10 to 300' }],
    ['lockout_duration_seconds', '30', { accept: true, value: 30, error: null }],
    ['pin_attempts_before_lockout', '11', { accept: false, value: null, error: 'Enter a number from 3 to 10' }],
    ['totp_validity_minutes', '61', { accept: false, value: null, error: 'Enter a number from 5 to 60' }],
  ];
  for (const [key, text, answer] of cases) {
    it(`${key} "${text}"`, () => assert.deepEqual(numberInput(key, text), answer));
  }
});
