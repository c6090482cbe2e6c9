// The generator's normalisation of sites and notes, its records and the SSO counter catch-up.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  catchUpCounter,
  customisationOf,
  generatorRecord,
  kTooFarBehind,
  noteCounter,
  normalizeSite,
  ssoCounterInput,
  ssoErrorText,
  trimNote,
} from '../../src/lib/generator.js';

describe('normalizeSite', () => {
  const cases = [
    ['a scheme in capitals, "www." and a path', 'HTTPS://WWW.Example.com/login?x=1', 'example.com'],
    ['a "co" second-to-last label keeps three labels', 'https://WWW.Example.co.uk/login', 'example.co.uk'],
    ['"www." with a path and no scheme', 'www.github.com/settings', 'github.com'],
    ['a "com" label before a country label', 'shop.example.com.au', 'example.com.au'],
    ['five labels with an ordinary second-to-last label', 'a.b.c.example.org', 'example.org'],
    ['one word is only trimmed and lower-cased', '  Intranet ', 'intranet'],
    ['a text that is not a URL stays as it was', 'http://[bad', 'http://[bad'],
  ];
  for (const [name, input, site] of cases) it(name, () => assert.equal(normalizeSite(input), site));
});

describe('note limits', () => {
  const cases = [
    ['13 lines keep the first 12', Array.from({ length: 13 }, (_, i) => `l${i}`).join('\n'), Array.from({ length: 12 }, (_, i) => `l${i}`).join('\n')],
    ['a 70-character line keeps 64', 'x'.repeat(70), 'x'.repeat(64)],
    ['code points, not UTF-16 units, are counted', '😀'.repeat(70), '😀'.repeat(64)],
  ];
  for (const [name, input, note] of cases) it(name, () => assert.equal(trimNote(input), note));
  it('counts lines and the last line in code points', () => {
    assert.equal(noteCounter(trimNote(`${'a\n'.repeat(11)}${'😀'.repeat(64)}`)), '12/12 · 64/64');
    assert.equal(noteCounter(''), '1/12 · 0/64');
  });
});

describe('records and fields', () => {
  it('writes the length always and the empty symbol set only for letters and digits', () => {
    assert.deepEqual(generatorRecord(3, 'ann', 32, 'symbols'), { flags: 0, length_override: 32, username_ids: [3], usernames: ['ann'] });
    assert.deepEqual(generatorRecord(3, 'ann', 20, 'alphanumeric'), { flags: 0, length_override: 20, allowed_symbols: '', username_ids: [3], usernames: ['ann'] });
  });
  it('reads a stored record back', () => {
    assert.deepEqual(customisationOf({ length_override: 64, allowed_symbols: '' }, 20), { hasOverride: true, length: 64, mode: 'alphanumeric' });
    assert.deepEqual(customisationOf({ length_override: null, allowed_symbols: null }, 20), { hasOverride: false, length: 20, mode: 'symbols' });
    assert.deepEqual(customisationOf(null, 32), { hasOverride: false, length: 32, mode: 'symbols' });
  });
  it('never lets the SSO counter field fall below 1', () => {
    assert.deepEqual(['0', '', 'x', '-3', '7'].map(ssoCounterInput), [1, 1, 1, 1, 7]);
  });
  it('shows a lapsed daemon session on the SSO tab in its own words', () => {
    assert.equal(ssoErrorText('Failed to generate password: SESSION_LOCKED'), 'App session expired — lock and unlock the app to resume');
    assert.equal(ssoErrorText('Enclave not running'), 'Enclave not running');
  });
});

describe('catchUpCounter', () => {
  const counterInvoke = (stored, failAt = Infinity) => {
    const calls = [];
    const invoke = async (name) => {
      calls.push(name);
      if (calls.length >= failAt) throw 'Failed to rotate password: boom';
      if (name === 'rotate_password') stored += 1;
      return stored;
    };
    return { invoke, calls };
  };
  it('rotates a stored counter of 1 twice to reach 3, and leaves 5 alone', async () => {
    const behind = counterInvoke(1);
    assert.equal(await catchUpCounter(behind.invoke, 'sso:google.com', 'a', 3), null);
    assert.deepEqual(behind.calls, ['get_password_counter', 'rotate_password', 'rotate_password']);
    const ahead = counterInvoke(5);
    assert.equal(await catchUpCounter(ahead.invoke, 'sso:google.com', 'a', 3), null);
    assert.deepEqual(ahead.calls, ['get_password_counter']);
  });
  it('stops at the first failure and after 1000 rotations', async () => {
    const failing = counterInvoke(0, 2);
    assert.equal(await catchUpCounter(failing.invoke, 'k', 'a', 5), 'Failed to rotate password: boom');
    assert.equal(failing.calls.length, 2);
    const far = counterInvoke(0);
    assert.equal(await catchUpCounter(far.invoke, 'k', 'a', 5000), kTooFarBehind);
    assert.equal(far.calls.length, 1001);
  });
});
