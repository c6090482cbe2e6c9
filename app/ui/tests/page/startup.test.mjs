// The built page's start in Chromium: which screen the start-up sequence leads to, that it runs once
// per page load whatever triggers it, and how often the user's activity is reported.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { countCalls, openPage, usePageServer } from './harness.mjs';

const env = usePageServer();

const enclaveReady = { event: 'enclave-ready' };
const kShell = '.app-shell';
const kInstallWizard = '.wizard-container .setup-step-content';

// Each case: the page loads as scripted, `act` does what the user or the shell does, and the page
// must end on `screen` with the sequence's first call made `runs` times per load.
const cases = [
  {
    name: 'the event and a true done flag both arriving run the sequence once',
    loads: [{ onReady: [enclaveReady] }],
    screen: kShell,
    runs: [1],
  },
  {
    name: 'a done flag that answers first and a later event still run it once, and the later event checks quarantine again',
    loads: [{}],
    act: async (t) => {
      await t.page.waitForSelector(kShell);
      await t.emit('enclave-ready');
      await t.page.waitForFunction(
        () => window.__scripted.calls().filter((c) => c.name === 'get_quarantine_status').length === 2,
      );
    },
    screen: kShell,
    runs: [1],
    check: (calls) => assert.equal(countCalls(calls, 'get_quarantine_status'), 2),
  },
  {
    name: 'a reload after the start runs the sequence again through the done flag and goes straight to the main shell',
    loads: [{ answers: { is_enclave_startup_done: { value: false } }, onReady: [enclaveReady] }, {}],
    act: async (t) => {
      await t.page.waitForSelector(kShell);
      await t.page.reload();
    },
    screen: kShell,
    runs: [1, 1],
  },
  {
    name: 'needs_upgrade true with a failing silent upgrade shows the installation wizard over a configured vault',
    loads: [{ answers: { needs_upgrade: { value: true }, silent_setup_upgrade: { error: 'Failed to install host' } } }],
    screen: kInstallWizard,
    runs: [1],
  },
  {
    name: 'a first run without a vault shows the installation wizard',
    loads: [{ answers: { is_first_run: { value: true }, is_enclave_configured: { value: false } } }],
    screen: kInstallWizard,
    runs: [1],
  },
  {
    name: 'no vault on a later run shows the vault creation form and clears the marker',
    loads: [{ answers: { is_enclave_configured: { value: false }, is_pin_setup: { value: false } } }],
    screen: '.passphrase-setup',
    runs: [1],
    check: (calls) => assert.equal(countCalls(calls, 'clear_vault_marker'), 1),
  },
  {
    name: 'a locked session shows the lock screen',
    loads: [{ answers: { is_session_unlocked: { value: false } } }],
    screen: '.pin-entry-screen',
    runs: [1],
  },
  {
    name: 'a full reset resets and reloads, and the next load starts normally',
    loads: [{ answers: { consume_reset_flag: { value: 'full_reset' } } }, {}],
    screen: kShell,
    runs: [1, 1],
    check: (calls) => {
      assert.equal(countCalls(calls, 'reset_to_initialization', 0), 1);
      assert.equal(countCalls(calls, 'is_enclave_configured', 0), 0);
    },
  },
  {
    name: 'a failed full reset is shown on the starting screen and the page stays',
    loads: [
      {
        answers: {
          consume_reset_flag: { value: 'full_reset' },
          reset_to_initialization: { error: 'Failed to reset vault: locked' },
        },
      },
    ],
    screen: '.starting-screen .error-message >> text=Reset failed: Failed to reset vault: locked',
    runs: [1],
    check: (calls) => assert.equal(Math.max(...calls.map((c) => c.load)), 0),
  },
  {
    name: 'a failed is_enclave_configured gives the retry screen, and Retry starts the enclave and runs the sequence again',
    loads: [{ answers: { is_enclave_configured: [{ error: 'Enclave not running' }, { value: true }] } }],
    act: async (t) => {
      const error = t.page.locator('.starting-screen .error-message');
      await error.waitFor();
      assert.equal(await error.textContent(), 'Cannot reach the enclave: Enclave not running');
      assert.equal(await t.page.locator('.passphrase-setup').count(), 0);
      await t.page.getByRole('button', { name: 'Retry' }).click();
    },
    screen: kShell,
    runs: [2],
    check: (calls) => {
      const names = calls.map((c) => c.name);
      assert.equal(countCalls(calls, 'start_enclave'), 1);
      assert.equal(names.indexOf('start_enclave') < names.lastIndexOf('consume_reset_flag'), true);
    },
  },
  {
    name: 'a failed is_pin_setup never leads past the starting screen',
    loads: [{ answers: { is_enclave_configured: { value: false }, is_pin_setup: { error: 'Broken pipe' } } }],
    screen: '.starting-screen .error-message',
    runs: [1],
    check: (calls) => assert.equal(countCalls(calls, 'clear_vault_marker'), 0),
  },
  {
    name: 'quarantine known only from get_quarantine_status shows the quarantine screen',
    loads: [{ answers: { get_quarantine_status: { value: true } } }],
    screen: '.quarantine-screen',
    runs: [1],
  },
  {
    name: 'the security-quarantine event shows the quarantine screen even before the start has finished',
    loads: [
      {
        answers: { is_enclave_startup_done: { value: false } },
        onReady: [{ event: 'security-quarantine', payload: { reason: 'binary_integrity_failure' } }],
      },
    ],
    screen: '.quarantine-screen',
    runs: [0],
  },
];

describe('start-up in Chromium', () => {
  for (const c of cases) {
    it(c.name, async () => {
      const t = await openPage(env.browser, env.server.url, { loads: c.loads });
      try {
        await c.act?.(t);
        await t.page.waitForSelector(c.screen);
        const calls = await t.calls();
        c.runs.forEach((runs, load) =>
          assert.equal(countCalls(calls, 'consume_reset_flag', load), runs, `load ${load}`),
        );
        c.check?.(calls);
        assert.deepEqual(t.problems, []);
      } finally {
        await t.close();
      }
    });
  }

  it('shows the starting screen while the enclave start has not finished', async () => {
    const t = await openPage(env.browser, env.server.url, {
      loads: [{ answers: { is_enclave_startup_done: { value: false } } }],
    });
    try {
      await t.page.waitForSelector('.starting-spinner');
      assert.equal(await t.page.locator('.starting-text').textContent(), 'Starting Hollistern…');
      await t.emit('enclave-ready');
      await t.page.waitForSelector(kShell);
    } finally {
      await t.close();
    }
  });

  it('shows the quarantine screen with its texts and without the payload', async () => {
    const t = await openPage(env.browser, env.server.url, {
      loads: [{ onReady: [{ event: 'security-quarantine', payload: { message: 'PAYLOAD-TEXT' } }] }],
    });
    try {
      const screen = t.page.locator('.quarantine-screen');
      await screen.waitFor();
      const text = await screen.innerText();
      for (const line of [
        '⚠ SECURITY ALERT — Quarantine Mode',
        'The enclave binary failed integrity verification and may have been tampered with. All password, passkey, and TOTP operations are blocked.',
        'Recommended steps:',
        'Disconnect from the internet immediately.',
        'Run a full system malware scan.',
        'Check network activity: ss -tunap | grep ESTABLISHED',
        'Reinstall Hollistern — type the URL yourself, do not click links.',
        'Change passwords on critical accounts from a different trusted device.',
        'Your encrypted vault data is not accessible while quarantine mode is active.',
      ]) {
        assert.ok(text.includes(line), `missing: ${line}`);
      }
      assert.equal(await screen.locator('code').textContent(), 'ss -tunap | grep ESTABLISHED');
      assert.equal(text.includes('PAYLOAD-TEXT'), false);
    } finally {
      await t.close();
    }
  });
});

describe('activity reports in Chromium', () => {
  it('25 s of mouse movement make three reports, at 0, 10 and 20 s', async () => {
    const t = await openPage(env.browser, env.server.url, { loads: [{}], clock: true });
    try {
      await t.page.waitForSelector(kShell);
      // Time stands still from here on and moves only as the test moves it.
      const start = (await t.page.evaluate(() => Date.now())) + 1000;
      await t.page.clock.pauseAt(start);
      for (let i = 0; i < 250; i++) {
        await t.page.mouse.move(60 + (i % 2) * 40, 200 + (i % 5) * 10);
        await t.page.clock.runFor(100);
      }
      const reports = (await t.calls()).filter((c) => c.name === 'update_user_activity').map((c) => c.at - start);
      assert.deepEqual(reports, [0, 10_000, 20_000]);
    } finally {
      await t.close();
    }
  });
});
