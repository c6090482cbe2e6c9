// The page's wrapper of the shell's bridge object.
import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';
import { invoke, listen, ready } from '../../src/lib/bridge.js';

afterEach(() => {
  delete globalThis.__hollistern;
});

describe('invoke', () => {
  const cases = [
    ['passes the result on', async () => 42, { value: 42 }],
    ['gives null for a command without a result', async () => undefined, { value: null }],
    [
      'rejects with the error text as it came',
      async () => Promise.reject('Session is locked. Please unlock first.'),
      { error: 'Session is locked. Please unlock first.' },
    ],
    [
      'rejects with the message of an Error',
      async () => Promise.reject(new Error('Command plugin:x not allowed')),
      { error: 'Command plugin:x not allowed' },
    ],
    [
      'rejects with a text when the shell throws at once',
      () => {
        throw new TypeError('gone');
      },
      { error: 'gone' },
    ],
  ];
  for (const [name, shellInvoke, expected] of cases) {
    it(name, async () => {
      const seen = [];
      globalThis.__hollistern = { invoke: (n, args) => (seen.push([n, args]), shellInvoke()) };
      const outcome = await invoke('get_session_settings', { a: 1 }).then(
        (value) => ({ value }),
        (error) => ({ error }),
      );
      assert.deepEqual(outcome, expected);
      assert.deepEqual(seen, [['get_session_settings', { a: 1 }]]);
    });
  }
  it('sends an empty object when the caller gives no arguments', async () => {
    let sent;
    globalThis.__hollistern = {
      invoke: async (_, args) => {
        sent = args;
      },
    };
    await invoke('lock_session');
    assert.deepEqual(sent, {});
  });
  it('rejects with a text when there is no bridge at all', async () => {
    await assert.rejects(invoke('lock_session'), (error) => typeof error === 'string');
  });
});

describe('listen and ready', () => {
  it('hands the payload to the handler and stops once, however often it is told to', () => {
    const handlers = new Map();
    let stops = 0;
    globalThis.__hollistern = {
      listen: (name, fn) => (handlers.set(name, fn), () => stops++),
      ready: () => handlers.get('enclave-ready')?.('payload'),
    };
    const payloads = [];
    const stop = listen('enclave-ready', (payload) => payloads.push(payload));
    ready();
    stop();
    stop();
    assert.deepEqual(payloads, ['payload']);
    assert.equal(stops, 1);
  });
});
