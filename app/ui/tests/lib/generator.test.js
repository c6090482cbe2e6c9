// The generator's normalisation of sites and notes, its records and the SSO counter catch-up.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, it } from 'node:test';
import {
  catchUpCounter,
  customisationOf,
  generatorRecord,
  kTooFarBehind,
  lookupCustomisation,
  noteCounter,
  normalizeSite,
  saveCustomisation,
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

// The table the application's own rule is held to: the browser and the generator give a site one key.
describe('site keys', () => {
  const table = JSON.parse(readFileSync(new URL('../../../../common/tests/fixtures/site_keys.json', import.meta.url)));
  for (const { input, key } of table) {
    it(`${JSON.stringify(input)} is filed under ${JSON.stringify(key)}`, () => {
      assert.equal(normalizeSite(input), key);
      assert.equal(normalizeSite(key), key);
    });
  }
});

describe('note limits', () => {
  const cases = [
    [
      '13 lines keep the first 12',
      Array.from({ length: 13 }, (_, i) => `l${i}`).join('\n'),
      Array.from({ length: 12 }, (_, i) => `l${i}`).join('\n'),
    ],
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
    assert.deepEqual(generatorRecord(3, 'ann', 32, 'symbols'), {
      flags: 0,
      length_override: 32,
      username_ids: [3],
      usernames: ['ann'],
    });
    assert.deepEqual(generatorRecord(3, 'ann', 20, 'alphanumeric'), {
      flags: 0,
      length_override: 20,
      allowed_symbols: '',
      username_ids: [3],
      usernames: ['ann'],
    });
  });
  it('reads a stored record back', () => {
    assert.deepEqual(customisationOf({ length_override: 64, allowed_symbols: '' }, 20), {
      hasOverride: true,
      length: 64,
      mode: 'alphanumeric',
    });
    assert.deepEqual(customisationOf({ length_override: null, allowed_symbols: null }, 20), {
      hasOverride: false,
      length: 20,
      mode: 'symbols',
    });
    assert.deepEqual(customisationOf(null, 32), { hasOverride: false, length: 32, mode: 'symbols' });
  });
  it('never lets the SSO counter field fall below 1', () => {
    assert.deepEqual(['0', '', 'x', '-3', '7'].map(ssoCounterInput), [1, 1, 1, 1, 7]);
  });
  it('shows a lapsed daemon session on the SSO tab in its own words', () => {
    assert.equal(
      ssoErrorText('Failed to generate password: SESSION_LOCKED'),
      'App session expired — lock and unlock the app to resume',
    );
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

describe('lookupCustomisation and saveCustomisation', () => {
  const scripted = (answers) => {
    const calls = [];
    const invoke = async (name, args) => {
      calls.push({ name, args });
      const answer = answers[name];
      if (answer === undefined) throw `Command ${name} not scripted`;
      if (answer instanceof Error) throw answer.message;
      return answer;
    };
    return { invoke, calls };
  };
  const record = { flags: 0, length_override: 64, allowed_symbols: '', username_ids: [7], usernames: ['ann'] };

  it('finds a username registered in an earlier run through a fresh registry and reads its record and counter', async () => {
    const s = scripted({
      get_username_registry: { usernames: [[7, 'ann']] },
      get_site_metadata: record,
      get_password_counter: 3,
    });
    const found = await lookupCustomisation(s.invoke, {
      site: 'WWW.Example.com',
      username: ' Ann ',
      registry: [],
      defaultLength: 20,
    });
    assert.deepEqual(found, {
      counter: 3,
      hasOverride: true,
      length: 64,
      mode: 'alphanumeric',
      registry: [[7, 'ann']],
    });
    assert.deepEqual(s.calls.slice(1), [
      { name: 'get_site_metadata', args: { site: 'example.com#7' } },
      { name: 'get_password_counter', args: { site: 'example.com', username: 'ann' } },
    ]);
  });
  it('gives the defaults for an unknown username and for unreadable records and counters', async () => {
    const unknown = scripted({ get_username_registry: { usernames: [] } });
    assert.deepEqual(
      await lookupCustomisation(unknown.invoke, { site: 'a.com', username: 'bob', registry: [], defaultLength: 32 }),
      {
        counter: 0,
        hasOverride: false,
        length: 32,
        mode: 'symbols',
        registry: null,
      },
    );
    const failing = scripted({ get_site_metadata: new Error('x'), get_password_counter: new Error('y') });
    assert.deepEqual(
      await lookupCustomisation(failing.invoke, {
        site: 'a.com',
        username: 'ann',
        registry: [[7, 'ann']],
        defaultLength: 20,
      }),
      {
        counter: 0,
        hasOverride: false,
        length: 20,
        mode: 'symbols',
        registry: null,
      },
    );
  });
  it('registers, then stores the record; a failed registration stores nothing', async () => {
    const s = scripted({ register_username: 9, set_site_metadata: null });
    const registry = await saveCustomisation(s.invoke, {
      site: 'a.com',
      username: 'Ann',
      length: 32,
      mode: 'symbols',
      registry: [
        [9, 'old'],
        [1, 'x'],
      ],
    });
    assert.deepEqual(registry, [
      [1, 'x'],
      [9, 'ann'],
    ]);
    assert.deepEqual(s.calls[1].args, {
      site: 'a.com#9',
      metadata: { flags: 0, length_override: 32, username_ids: [9], usernames: ['ann'] },
    });
    const refused = scripted({ register_username: new Error('Failed') });
    assert.equal(
      await saveCustomisation(refused.invoke, {
        site: 'a.com',
        username: 'ann',
        length: 32,
        mode: 'symbols',
        registry: [],
      }),
      null,
    );
    assert.deepEqual(
      refused.calls.map((c) => c.name),
      ['register_username'],
    );
  });
});
