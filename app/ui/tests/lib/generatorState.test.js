// The password generator's reducer: tables of event sequences, each with the state it must end in.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { generatorReducer, initialGeneratorState } from '../../src/lib/generatorState.js';

const run = (events, start = initialGeneratorState()) => events.reduce(generatorReducer, start);
const typed = (field, value) => ({ type: 'typed', field, value });
const found = (counter, extra = {}) => ({
  counter,
  hasOverride: false,
  length: 20,
  mode: 'symbols',
  registry: null,
  ...extra,
});
const lookedUp = (site, username, generation, counter, extra) => ({
  type: 'looked-up',
  site,
  username,
  generation,
  found: found(counter, extra),
});

describe('generatorReducer', () => {
  const cases = [
    {
      name: 'a lookup for the fields as they are sets the counter and the rule',
      events: [
        typed('site', 'example.com'),
        typed('username', 'ann'),
        lookedUp('example.com', 'ann', 0, 3, { length: 32, hasOverride: true }),
      ],
      expect: { counter: 3, length: 32, hasOverride: true },
    },
    {
      name: 'a lookup that returns after New keeps the new counter',
      events: [
        typed('site', 'example.com'),
        typed('username', 'ann'),
        // The lookup was asked at generation 0; New starts, rotates to 5 and shows its password.
        { type: 'version-started' },
        { type: 'counter', value: 5 },
        { type: 'generated', counter: 5, password: 'pw5' },
        lookedUp('example.com', 'ann', 0, 4),
      ],
      expect: { counter: 5, password: 'pw5', busy: false },
    },
    {
      name: 'a lookup that returns after Generate keeps the generated counter',
      events: [
        typed('site', 'example.com'),
        typed('username', 'ann'),
        { type: 'version-started' },
        { type: 'generated', counter: 2, password: 'pw' },
        lookedUp('example.com', 'ann', 0, 0),
      ],
      expect: { counter: 2, password: 'pw' },
    },
    {
      name: 'a lookup for a site the user has typed past is dropped',
      events: [
        typed('site', 'example.com'),
        typed('username', 'ann'),
        typed('site', 'example.org'),
        lookedUp('example.com', 'ann', 0, 7),
      ],
      expect: { counter: 0, site: 'example.org' },
    },
    {
      name: 'a changed field clears what was shown for the old pair',
      events: [
        typed('site', 'example.com'),
        typed('username', 'ann'),
        { type: 'generated', counter: 1, password: 'pw' },
        { type: 'revealed' },
        typed('username', 'bob'),
      ],
      expect: { password: '', revealed: false, username: 'bob' },
    },
    {
      name: 'an emptied field gives the defaults at once',
      events: [
        typed('site', 'example.com'),
        typed('username', 'ann'),
        lookedUp('example.com', 'ann', 0, 3, { length: 64, hasOverride: true }),
        typed('username', ''),
      ],
      expect: { counter: 0, length: 20, hasOverride: false },
    },
    {
      name: "a new default length does not replace a site's own length",
      events: [
        typed('site', 'example.com'),
        typed('username', 'ann'),
        lookedUp('example.com', 'ann', 0, 0, { length: 64, hasOverride: true }),
        { type: 'default-length', value: 32 },
      ],
      expect: { length: 64, defaultLength: 32 },
    },
    {
      name: 'the saved usernames never open their list by themselves',
      events: [typed('site', 'example.com'), { type: 'site-usernames', site: 'example.com', list: ['ann', 'bob'] }],
      expect: { dropdownOpen: false, siteUsernames: ['ann', 'bob'] },
    },
    {
      name: 'the list opens on request only with saved usernames and a site',
      events: [typed('site', 'example.com'), { type: 'dropdown', open: true }],
      expect: { dropdownOpen: false },
    },
    {
      name: 'a late SSO lookup keeps what the user typed meanwhile',
      events: [
        { type: 'sso-typed', field: 'username', value: 'ann@gmail.com' },
        { type: 'sso-looked-up', domain: 'google.com', username: '', counter: 0 },
      ],
      expect: { sso: { username: 'ann@gmail.com' } },
    },
    {
      name: 'an SSO lookup for a provider the user has left is dropped',
      events: [
        { type: 'sso-provider', domain: 'github.com' },
        { type: 'sso-looked-up', domain: 'google.com', username: 'old', counter: 9 },
      ],
      expect: { sso: { domain: 'github.com', username: '', counter: 0 } },
    },
    {
      name: 'Cancel of the session-code prompt clears it and its error',
      events: [
        { type: 'prompted', prompt: { code: '123456', site: 's', username: 'u' } },
        { type: 'failed', text: 'Invalid TOTP code. Please check and try again.' },
        { type: 'prompt-closed', cancelled: true },
      ],
      expect: { prompt: null, error: '', busy: false },
    },
  ];
  for (const { name, events, expect } of cases) {
    it(name, () => {
      const state = run(events);
      for (const [key, value] of Object.entries(expect)) {
        if (key === 'sso') for (const [k, v] of Object.entries(value)) assert.deepEqual(state.sso[k], v, `sso.${k}`);
        else assert.deepEqual(state[key], value, key);
      }
    });
  }
});
