// The passkey dialog and manager in Chromium: the waiting state, the account a sign request uses,
// the remaining time, approval with and without PIN and credential, a failed approval, Deny, closing,
// and the manager's groups, Set Default without a reload, the inline delete and its error state.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { countCalls, usePageServer } from './harness.mjs';
import { withScreen } from './screens.mjs';

const env = usePageServer();
// The installed clock starts here and runs until the dialog's case pauses it, at kNow.
const kStart = Date.parse('2027-01-05T10:00:00Z') / 1000;
const kNow = kStart + 20;

const signRequest = (extra = {}) => ({
  request_id: 'req-1',
  request_type: 'sign',
  site: 'Example',
  rp_id: 'example.com',
  username: 'request-user',
  user_display_name: 'Request User',
  expires_at: kNow + 74,
  ...extra,
});
const cred = (id, username, extra = {}) => ({
  credential_id: id,
  rp_id: 'example.com',
  username,
  created_at: 0,
  ...extra,
});
const kCandidates = [cred([1, 1], 'first'), cred([2, 2], 'second'), cred([3, 3], 'third')];

async function withDialog(answers, run) {
  await withScreen(
    env,
    answers,
    '.app-shell',
    async (t) => {
      await t.page.clock.pauseAt(kNow * 1000);
      await t.emit('passkey-request', { request_id: 'req-1' });
      await t.page.waitForSelector('.passkey-modal');
      await t.page.clock.runFor(100);
      await run(t);
    },
    true,
  );
}

const argsOf = async (t, name) => (await t.calls()).filter((c) => c.name === name).map((c) => c.args);
const text = (page, selector) => page.locator(selector).textContent();

describe('the passkey dialog', () => {
  it('waits without a timer or key while nothing is pending, and shows a request at the next poll', async () => {
    const answers = {
      get_pending_passkey_requests: [{ value: [] }, { value: [signRequest({ request_type: 'create' })] }],
    };
    await withDialog(answers, async (t) => {
      const { page } = t;
      await page.waitForSelector('.passkey-status-text >> text=Passkey request waiting');
      assert.equal(await page.locator('.passkey-timer').count(), 0);
      assert.equal(await page.locator('.security-key').count(), 0);
      assert.equal(countCalls(await t.calls(), 'keep_window_open'), 1);
      await page.clock.runFor(2000);
      await page.waitForSelector('.security-key');
      assert.equal(await text(page, '.passkey-site-name'), 'Example');
      assert.equal(await text(page, '.passkey-site-url'), 'example.com');
      assert.equal(await text(page, '.passkey-value'), 'request-user');
      assert.equal(await text(page, '.passkey-value-secondary'), 'Request User');
      assert.equal(await text(page, '.passkey-timer'), 'Expires in 1:12');
    });
  });

  const choices = [
    ['the named credential even when another is the default', { credential_id: [3, 3] }, [2, 2], 'third'],
    ['the default without a named credential', {}, [2, 2], 'second'],
    ['the first without a default', {}, null, 'first'],
  ];
  for (const [name, named, active, shown] of choices) {
    it(`a sign request shows ${name}`, async () => {
      const answers = {
        get_pending_passkey_requests: { value: [signRequest(named)] },
        get_passkeys_for_rp: { value: kCandidates },
        get_active_passkey_for_rp: { value: active },
      };
      await withDialog(answers, async ({ page }) => {
        await page.waitForSelector(`.passkey-value >> text=${shown}`);
        await page.waitForSelector('.passkey-value-hint >> text=Change account in Manage Passkeys');
      });
    });
  }

  it('approves a sign request with the chosen credential and the PIN after the touch, then closes', async () => {
    const answers = {
      get_pending_passkey_requests: { value: [signRequest()] },
      get_passkeys_for_rp: { value: kCandidates },
      get_active_passkey_for_rp: { value: [2, 2] },
      approve_passkey_authentication: { value: null },
    };
    await withDialog(answers, async (t) => {
      const { page } = t;
      await page.waitForSelector('.passkey-value >> text=second');
      await page.fill('#passkey-pin', '123456789');
      assert.equal(await page.inputValue('#passkey-pin'), '12345678');
      await page.click('.security-key-visual');
      await page.waitForSelector('.security-key.touching');
      assert.equal(await text(page, '.security-key-instruction'), 'Processing...');
      await page.clock.runFor(700);
      assert.equal(countCalls(await t.calls(), 'approve_passkey_authentication'), 0);
      await page.clock.runFor(200);
      await page.waitForSelector('.passkey-success >> text=Approved!');
      assert.deepEqual(await argsOf(t, 'approve_passkey_authentication'), [
        { requestId: 'req-1', credentialId: [2, 2], pin: '12345678' },
      ]);
      await page.clock.runFor(1500);
      await page.waitForSelector('.passkey-modal-overlay', { state: 'detached' });
    });
  });

  it("without stored credentials shows the request's account and sends neither credential nor empty PIN", async () => {
    const answers = {
      get_pending_passkey_requests: { value: [signRequest()] },
      get_passkeys_for_rp: { value: [] },
      approve_passkey_authentication: { value: null },
    };
    await withDialog(answers, async (t) => {
      const { page } = t;
      await page.waitForSelector('.passkey-value >> text=request-user');
      assert.equal(await page.locator('.passkey-value-hint').count(), 0);
      await page.click('.security-key-visual');
      await page.clock.runFor(900);
      await page.waitForSelector('.passkey-success');
      assert.deepEqual(await argsOf(t, 'approve_passkey_authentication'), [{ requestId: 'req-1' }]);
    });
  });

  it('a failed approval shows its text and lets the user try again', async () => {
    const answers = {
      get_pending_passkey_requests: { value: [signRequest({ request_type: 'create' })] },
      approve_passkey_creation: [{ error: 'Request is no longer pending' }, { value: null }],
    };
    await withDialog(answers, async (t) => {
      const { page } = t;
      await page.click('.security-key-visual');
      await page.clock.runFor(900);
      await page.waitForSelector('.passkey-error >> text=⚠️ Request is no longer pending');
      assert.equal(await page.locator('.security-key.touching').count(), 0);
      await page.click('.security-key-visual');
      await page.clock.runFor(900);
      await page.waitForSelector('.passkey-success');
      assert.deepEqual(await argsOf(t, 'approve_passkey_creation'), [{ requestId: 'req-1' }, { requestId: 'req-1' }]);
    });
  });

  it('Deny denies the shown request and closes; Escape closes and leaves it pending', async () => {
    const answers = {
      get_pending_passkey_requests: { value: [signRequest({ request_type: 'create', expires_at: kNow - 5 })] },
      deny_passkey_request: { value: null },
    };
    await withDialog(answers, async (t) => {
      const { page } = t;
      await page.waitForSelector('.passkey-timer >> text=Expires in 0:00');
      await page.click('.passkey-deny-btn');
      await page.waitForSelector('.passkey-modal-overlay', { state: 'detached' });
      assert.deepEqual(await argsOf(t, 'deny_passkey_request'), [{ requestId: 'req-1' }]);
      await t.emit('show-passkey-approvals');
      await page.waitForSelector('.passkey-modal');
      await page.clock.runFor(100);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.passkey-modal-overlay', { state: 'detached' });
      assert.equal(countCalls(await t.calls(), 'deny_passkey_request'), 1);
    });
  });
});

async function withManager(answers, run) {
  await withScreen(env, answers, '.app-shell', async (t) => {
    await t.page.click('[data-tooltip="Passkeys"]');
    await t.page.waitForSelector('.passkey-manager-inline');
    await run(t);
  });
}

describe('the passkey manager', () => {
  const stored = [
    cred([0xde, 0xad, 0x0b, 0x01], 'ann', { user_display_name: 'Ann' }),
    cred([1, 2, 3, 4, 5, 6, 7, 8, 9], 'bob', { created_at: kStart }),
    cred([9, 9], 'cid'),
    cred([7], 'dan', { rp_id: 'other.org' }),
  ];

  it('groups by relying party with its count, and Set Default moves the badge without a reload', async () => {
    const answers = {
      list_passkeys: { value: stored },
      get_active_passkey_for_rp: { value: [9, 9] },
      set_active_passkey_for_rp: { value: null },
    };
    await withManager(answers, async (t) => {
      const { page } = t;
      await page.waitForSelector('.passkey-rp-group');
      assert.deepEqual(await page.locator('.site-url').allTextContents(), ['example.com', 'other.org']);
      assert.equal(await text(page, '.account-count'), '3 accounts');
      assert.deepEqual(await page.locator('.meta-credid').allTextContents(), [
        'dead0b01…',
        '0102030405060708…',
        '0909…',
        '07…',
      ]);
      assert.equal(await page.locator('.passkey-account').nth(0).locator('.meta-date').count(), 0);
      assert.equal(await page.locator('.passkey-account').nth(1).locator('.meta-date').count(), 1);
      assert.equal(await text(page, '.passkey-account.active .account-username'), 'cid');
      await page.locator('.passkey-account').nth(1).locator('.set-default-button').click();
      await page.waitForSelector('.passkey-account.active .account-username >> text=bob');
      assert.equal(await page.locator('.passkey-rp-group').nth(0).locator('.default-badge').count(), 1);
      assert.deepEqual(await argsOf(t, 'set_active_passkey_for_rp'), [
        { rpId: 'example.com', credentialId: [1, 2, 3, 4, 5, 6, 7, 8, 9] },
      ]);
      assert.equal(countCalls(await t.calls(), 'list_passkeys'), 1);
    });
  });

  it('deletes after the inline confirmation and reloads; a failed delete shows the error state with Retry', async () => {
    const answers = {
      list_passkeys: [{ value: stored }, { value: stored.slice(1) }, { value: stored.slice(1) }],
      get_active_passkey_for_rp: { value: null },
      remove_passkey: [{ value: null }, { error: 'Session is locked' }],
    };
    await withManager(answers, async (t) => {
      const { page } = t;
      const first = page.locator('.passkey-account').nth(0);
      await first.locator('.delete-icon-button').click();
      await first.locator('.delete-confirm-no').click();
      assert.equal(await page.locator('.delete-confirm-inline').count(), 0);
      await first.locator('.delete-icon-button').click();
      assert.equal(await first.locator('.delete-confirm-label').textContent(), 'Delete?');
      await first.locator('.delete-confirm-yes').click();
      await page.waitForFunction(() => !document.body.textContent.includes('dead0b01'));
      assert.deepEqual(await argsOf(t, 'remove_passkey'), [{ credentialId: [0xde, 0xad, 0x0b, 0x01] }]);
      await page.locator('.passkey-account').nth(0).locator('.delete-icon-button').click();
      await page.locator('.delete-confirm-yes').click();
      await page.waitForSelector('.error-state >> text=Session is locked');
      await page.click('.error-state button');
      await page.waitForSelector('.passkey-rp-group');
    });
  });

  it('shows the empty state, and opens as a dialog on "show-passkey-manager"', async () => {
    await withScreen(env, { list_passkeys: { value: [] } }, '.app-shell', async (t) => {
      await t.emit('show-passkey-manager');
      await t.page.waitForSelector('.passkey-manager-overlay .empty-state >> text=No Passkeys Yet');
      await t.page.click('.close-footer-button');
      await t.page.waitForSelector('.passkey-manager-overlay', { state: 'detached' });
    });
  });
});
