// The start-up sequence over a scripted invoke: which calls it makes, in which order, and the state
// it hands the root component.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { kOrdinaryAnswers } from '../fixtures.js';
import { isQuarantined, kCannotReachEnclave, once, retryStartup, runStartupSequence } from '../../src/lib/startup.js';

function scripted(overrides = {}) {
  const answers = { ...kOrdinaryAnswers, ...overrides };
  const calls = [];
  const invoke = async (name) => {
    calls.push(name);
    const answer = answers[name];
    if (!answer) throw `Command ${name} not scripted`;
    if ('error' in answer) throw answer.error;
    return answer.value;
  };
  let reloads = 0;
  return { invoke, calls, reload: () => reloads++, reloads: () => reloads };
}

describe('runStartupSequence', () => {
  const cases = [
    {
      name: 'an ordinary start stores the three answers and changes nothing else',
      answers: {},
      patch: { vaultConfigured: true, unlocked: true, pinSetUp: true },
      calls: [
        'consume_reset_flag',
        'is_first_run',
        'needs_upgrade',
        'is_enclave_configured',
        'is_session_unlocked',
        'is_pin_setup',
      ],
    },
    {
      name: 'the verify flag upgrades quietly and asks for the identity check',
      answers: { consume_reset_flag: { value: 'verify' } },
      patch: { vaultConfigured: true, unlocked: true, pinSetUp: true, identityCheck: true },
      calls: [
        'consume_reset_flag',
        'silent_setup_upgrade',
        'is_first_run',
        'needs_upgrade',
        'is_enclave_configured',
        'is_session_unlocked',
        'is_pin_setup',
      ],
    },
    {
      name: 'a failed quiet upgrade after the verify flag still asks for the identity check',
      answers: { consume_reset_flag: { value: 'verify' }, silent_setup_upgrade: { error: 'disk full' } },
      patch: { vaultConfigured: true, unlocked: true, pinSetUp: true, identityCheck: true },
    },
    {
      name: 'a needed upgrade that fails quietly turns the installation wizard on, vault or not',
      answers: { needs_upgrade: { value: true }, silent_setup_upgrade: { error: 'no host' } },
      patch: { installWizard: true, vaultConfigured: true, unlocked: true, pinSetUp: true },
      calls: [
        'consume_reset_flag',
        'is_first_run',
        'needs_upgrade',
        'silent_setup_upgrade',
        'is_enclave_configured',
        'is_session_unlocked',
        'is_pin_setup',
      ],
    },
    {
      name: 'a needed upgrade that succeeds quietly shows nothing',
      answers: { needs_upgrade: { value: true } },
      patch: { vaultConfigured: true, unlocked: true, pinSetUp: true },
    },
    {
      name: 'a first run without a vault turns the installation wizard on and never asks for an upgrade',
      answers: { is_first_run: { value: true }, is_enclave_configured: { value: false } },
      patch: { installWizard: true, vaultConfigured: false, unlocked: true, pinSetUp: true },
      calls: ['consume_reset_flag', 'is_first_run', 'is_enclave_configured', 'is_session_unlocked', 'is_pin_setup'],
    },
    {
      name: 'no vault on a later run clears the vault marker',
      answers: { is_enclave_configured: { value: false }, is_pin_setup: { value: false } },
      patch: { vaultConfigured: false, unlocked: true, pinSetUp: false },
      lastCall: 'clear_vault_marker',
    },
    {
      name: 'a failing vault-marker clear is ignored',
      answers: { is_enclave_configured: { value: false }, clear_vault_marker: { error: 'read-only' } },
      patch: { vaultConfigured: false, unlocked: true, pinSetUp: true },
    },
    {
      name: 'failures of the reset flag, first-run and upgrade tests let the sequence go on',
      answers: {
        consume_reset_flag: { error: 'x' },
        is_first_run: { error: 'y' },
        needs_upgrade: { error: 'z' },
      },
      patch: { vaultConfigured: true, unlocked: true, pinSetUp: true },
    },
    {
      name: 'a failed is_enclave_configured stops at once and never leads to vault creation',
      answers: { is_enclave_configured: { error: 'Enclave not running' } },
      patch: {},
      error: `${kCannotReachEnclave}Enclave not running`,
      lastCall: 'is_enclave_configured',
    },
    {
      name: 'a failed is_session_unlocked keeps what was stored before it',
      answers: { is_session_unlocked: { error: 'Broken pipe' } },
      patch: { vaultConfigured: true },
      error: `${kCannotReachEnclave}Broken pipe`,
      lastCall: 'is_session_unlocked',
    },
    {
      name: 'a failed is_pin_setup keeps what was stored before it',
      answers: { is_enclave_configured: { value: false }, is_pin_setup: { error: 'timeout' } },
      patch: { vaultConfigured: false, unlocked: true },
      error: `${kCannotReachEnclave}timeout`,
      lastCall: 'is_pin_setup',
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const s = scripted(c.answers);
      const result = await runStartupSequence(s.invoke, s.reload);
      assert.deepEqual(result, { patch: c.patch, error: c.error ?? null, reloaded: false });
      if (c.calls) assert.deepEqual(s.calls, c.calls);
      if (c.lastCall) assert.equal(s.calls.at(-1), c.lastCall);
      assert.equal(s.reloads(), 0);
    });
  }

  it('a full reset resets, reloads and asks nothing more', async () => {
    const s = scripted({ consume_reset_flag: { value: 'full_reset' } });
    const result = await runStartupSequence(s.invoke, s.reload);
    assert.equal(result.reloaded, true);
    assert.deepEqual(s.calls, ['consume_reset_flag', 'reset_to_initialization']);
    assert.equal(s.reloads(), 1);
  });

  it('a failed full reset is shown as it came, and the page stays', async () => {
    const s = scripted({
      consume_reset_flag: { value: 'full_reset' },
      reset_to_initialization: { error: 'Failed to reset vault: locked' },
    });
    const result = await runStartupSequence(s.invoke, s.reload);
    assert.deepEqual(result, { patch: {}, error: 'Reset failed: Failed to reset vault: locked', reloaded: false });
    assert.deepEqual(s.calls, ['consume_reset_flag', 'reset_to_initialization']);
    assert.equal(s.reloads(), 0);
  });
});

describe('retryStartup', () => {
  it('starts the enclave and then runs the whole sequence again', async () => {
    const s = scripted();
    const result = await retryStartup(s.invoke, s.reload);
    assert.equal(result.error, null);
    assert.deepEqual(s.calls.slice(0, 2), ['start_enclave', 'consume_reset_flag']);
  });

  it('shows a failed enclave start as the reason and runs nothing else', async () => {
    const s = scripted({ start_enclave: { error: 'Failed to spawn enclave process' } });
    const result = await retryStartup(s.invoke, s.reload);
    assert.deepEqual(result, {
      patch: {},
      error: `${kCannotReachEnclave}Failed to spawn enclave process`,
      reloaded: false,
    });
    assert.deepEqual(s.calls, ['start_enclave']);
  });
});

describe('once', () => {
  it('runs on the first trigger only and says which trigger started it', () => {
    let runs = 0;
    const trigger = once(() => runs++);
    assert.deepEqual([trigger(), trigger(), trigger()], [true, false, false]);
    assert.equal(runs, 1);
  });
});

describe('isQuarantined', () => {
  const cases = [
    [{ value: true }, true],
    [{ value: false }, false],
    [{ error: 'gone' }, false],
  ];
  for (const [answer, expected] of cases) {
    it(`${JSON.stringify(answer)} -> ${expected}`, async () => {
      assert.equal(await isQuarantined(scripted({ get_quarantine_status: answer }).invoke), expected);
    });
  }
});
