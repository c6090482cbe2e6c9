// The push approvals dialog in Chromium: the countdown with its warning and expiry, the connection
// state, approve and deny, failures, and the calls on open and close; its commands not yet available.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { countCalls, usePageServer } from './harness.mjs';
import { withScreen } from './screens.mjs';

const env = usePageServer();
const kStart = Date.parse('2027-01-05T10:00:00Z') / 1000;
const kNow = kStart + 20;
const request = (id, left, extra = {}) => ({
  request_id: id,
  site: `${id}.example.com`,
  username: 'ann',
  ip_address: '203.0.113.7',
  user_agent: 'Firefox 140 on Linux',
  location: 'Lyon, FR',
  expires_at: kNow + left,
  ...extra,
});
const kOpenAnswers = {
  set_push_approval_active: { value: null },
  set_push_approval_inactive: { value: null },
  remove_always_on_top: { value: null },
  get_push_connection_state: { value: 'connected' },
};

async function withPush(answers, run) {
  await withScreen(
    env,
    { ...kOpenAnswers, ...answers },
    '.app-shell',
    async (t) => {
      await t.page.clock.pauseAt(kNow * 1000);
      await t.emit('push-request', {});
      await t.page.waitForSelector('.push-approval-modal');
      await t.page.clock.runFor(100);
      await run(t);
    },
    true,
  );
}

const argsOf = async (t, name) => (await t.calls()).filter((c) => c.name === name).map((c) => c.args);

describe('the push approvals dialog', () => {
  it('counts down, warns from 10 s, shows "Expired" and drops the request, again after a poll lists it', async () => {
    await withPush({ get_pending_push_requests: { value: [request('a', 11, { location: '' })] } }, async (t) => {
      const { page } = t;
      await page.waitForSelector('.timer >> text=11s');
      assert.equal(await page.locator('.timer.warning').count(), 0);
      assert.equal(await page.locator('.label >> text=Location:').count(), 0);
      await page.waitForSelector('.status-label >> text=Connected');
      await page.clock.runFor(1000);
      await page.waitForSelector('.timer.warning >> text=10s');
      await page.clock.runFor(10_000);
      await page.waitForSelector('.no-requests >> text=No pending approval requests');
      // The application still lists it: a poll draws it as expired, and the next tick drops it.
      let shown = null;
      for (let step = 0; step < 25 && shown === null; step += 1) {
        await page.clock.runFor(100);
        if ((await page.locator('.timer').count()) > 0) shown = await page.locator('.timer').textContent();
      }
      assert.equal(shown, 'Expired');
      await page.clock.runFor(1000);
      await page.waitForSelector('.no-requests');
    });
  });

  it('approving one of two keeps the dialog; approving the last closes it and says so to the application', async () => {
    const answers = {
      get_pending_push_requests: [{ value: [request('a', 60), request('b', 60)] }, { value: [request('b', 60)] }],
      approve_push_request: { value: '123456' },
    };
    await withPush(answers, async (t) => {
      const { page } = t;
      await page.waitForSelector('.request-card >> nth=1');
      await page.locator('.request-card').nth(0).locator('.approve-button').click();
      await page.waitForFunction(() => document.querySelectorAll('.request-card').length === 1);
      await page.click('.approve-button');
      await page.waitForSelector('.push-approval-modal', { state: 'detached' });
      assert.deepEqual(await argsOf(t, 'approve_push_request'), [{ requestId: 'a' }, { requestId: 'b' }]);
      const calls = await t.calls();
      for (const name of [
        'set_push_approval_active',
        'set_push_approval_inactive',
        'remove_always_on_top',
        'keep_window_open',
      ]) {
        assert.equal(countCalls(calls, name), 1, name);
      }
    });
  });

  it("shows the commands' errors: a failed deny leaves the request, a failed poll keeps the list", async () => {
    const unavailable = 'Not available yet: get_pending_push_requests';
    const answers = {
      get_pending_push_requests: [{ value: [request('a', 60)] }, { error: unavailable }],
      deny_push_request: { error: 'Not available yet: deny_push_request' },
      get_push_connection_state: { value: 'sleeping' },
    };
    await withPush(answers, async (t) => {
      const { page } = t;
      await page.waitForSelector('.status-label >> text=Disconnected');
      assert.equal(await page.locator('.status-indicator').evaluate((e) => e.style.background), 'var(--error-text)');
      await page.click('.deny-button');
      await page.waitForSelector('.error-message >> text=Error: Not available yet: deny_push_request');
      assert.equal(await page.locator('.request-card').count(), 1);
      await page.clock.runFor(2000);
      await page.waitForSelector(`.error-message >> text=Error: ${unavailable}`);
      assert.equal(await page.locator('.request-card').count(), 1);
    });
  });
});
