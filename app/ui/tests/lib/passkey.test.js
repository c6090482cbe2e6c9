// The passkey views' logic: the account of a sign request, the remaining time, the approval's
// arguments, the credential prefix and the grouping by relying party.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  approval,
  chooseAccount,
  credentialKey,
  credentialPrefix,
  displayNames,
  groupByRelyingParty,
  remainingTime,
  sameCredential,
} from '../../src/lib/passkey.js';

const cred = (id, extra = {}) => ({
  credential_id: id,
  rp_id: 'example.com',
  username: `u${id[0]}`,
  created_at: 0,
  ...extra,
});

describe('the account of a sign request', () => {
  const candidates = [cred([1, 1]), cred([2, 2]), cred([3, 3])];
  const cases = [
    ['the named credential, even when another is active', [3, 3], [2, 2], [3, 3]],
    ['the active one without a named id', [], [2, 2], [2, 2]],
    ['the active one when the named id is not stored', [9], [2, 2], [2, 2]],
    ['the first without an active one', undefined, null, [1, 1]],
    ['the first when the active one is not a candidate', undefined, [7], [1, 1]],
  ];
  for (const [name, named, active, expected] of cases) {
    it(name, async () => {
      const chosen = await chooseAccount(candidates, named, async () => active);
      assert.deepEqual(chosen.credential_id, expected);
    });
  }

  it('none without candidates, and the active lookup is not asked when the named one decides', async () => {
    assert.equal(await chooseAccount([], [1, 1], async () => [1, 1]), null);
    let asked = false;
    await chooseAccount(candidates, [2, 2], async () => {
      asked = true;
    });
    assert.equal(asked, false);
  });
});

describe('the request and its approval', () => {
  it('shows the remaining time as minutes and two-digit seconds, never below zero', () => {
    assert.equal(remainingTime(1075, 1000), '1:15');
    assert.equal(remainingTime(1075, 1000.9), '1:15');
    assert.equal(remainingTime(1009, 1000), '0:09');
    assert.equal(remainingTime(900, 1000), '0:00');
  });

  it('sends the PIN and the credential only when there are any', () => {
    const create = { request_id: 'r1', request_type: 'create' };
    const sign = { request_id: 'r2', request_type: 'sign' };
    const cases = [
      [create, null, '', { command: 'approve_passkey_creation', args: { requestId: 'r1' } }],
      [create, null, '1234', { command: 'approve_passkey_creation', args: { requestId: 'r1', pin: '1234' } }],
      [sign, null, '', { command: 'approve_passkey_authentication', args: { requestId: 'r2' } }],
      [
        sign,
        cred([5, 6]),
        '99',
        { command: 'approve_passkey_authentication', args: { requestId: 'r2', credentialId: [5, 6], pin: '99' } },
      ],
    ];
    for (const [request, account, pin, expected] of cases) assert.deepEqual(approval(request, account, pin), expected);
  });
});

describe('the manager', () => {
  it('compares and keys credentials by their bytes', () => {
    assert.equal(sameCredential([1, 2], [1, 2]), true);
    assert.equal(sameCredential([1, 2], [1, 2, 3]), false);
    assert.equal(sameCredential(null, []), false);
    assert.equal(credentialKey([10, 0, 255]), '10,0,255');
  });

  it('shows the first 8 bytes of an id in hexadecimal', () => {
    assert.equal(credentialPrefix([0xde, 0xad, 0x0b, 0x01]), 'dead0b01…');
    assert.equal(credentialPrefix([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]), '0102030405060708…');
  });

  it('groups by relying party in the order of first appearance', () => {
    const list = [cred([1], { rp_id: 'b.com' }), cred([2], { rp_id: 'a.com' }), cred([3], { rp_id: 'b.com' })];
    const groups = groupByRelyingParty(list);
    assert.deepEqual(
      groups.map((g) => [g.rpId, g.site, g.credentials.map((c) => c.credential_id[0])]),
      [
        ['b.com', '', [1, 3]],
        ['a.com', '', [2]],
      ],
    );
  });

  it('shows a display name only when it differs from the username', () => {
    assert.deepEqual(displayNames({ username: 'ann', user_display_name: 'Ann' }), {
      username: 'ann',
      displayName: 'Ann',
    });
    assert.deepEqual(displayNames({ username: 'ann', user_display_name: 'ann' }), {
      username: 'ann',
      displayName: null,
    });
    assert.deepEqual(displayNames({ username: 'ann' }), { username: 'ann', displayName: null });
  });
});
