// The TOTP list in Chromium: codes only for cards in view within the budget, the refresh at each new
// period (also after the window was hidden), the ring, copy and removal.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { countCalls, usePageServer } from './harness.mjs';
import { account, argsOf, withTotpList as openTotpList } from './totpScreen.mjs';

const env = usePageServer();
const withTotpList = (answers, run, clock = false) => openTotpList(env, answers, run, clock);

const codeOf = (page, n) =>
  page.locator(`.totp-account-card[data-key="site${n}.example-user${n}"] .totp-code`).textContent();

describe('the TOTP list', () => {
  it('shows the empty state, and both Add Account buttons open the dialog', async () => {
    await withTotpList({ list_totp_accounts: { value: [] } }, async ({ page }) => {
      await page.waitForSelector('.empty-state >> text=No TOTP Accounts');
      await page.click('.empty-state .btn-primary');
      await page.waitForSelector('.modal-content >> text=Add TOTP Account');
      await page.click('.btn-close');
      await page.click('.btn-add-account');
      await page.waitForSelector('.modal-content');
    });
  });

  it('a failed list shows its error with Retry, which loads again', async () => {
    const answers = {
      list_totp_accounts: [{ error: 'Session is locked' }, { value: [account(1)] }],
      get_totp_code: { value: '123456' },
    };
    await withTotpList(answers, async ({ page }) => {
      await page.waitForSelector('.error-message >> text=Session is locked');
      await page.click('.error-message .btn-primary');
      await page.waitForSelector('.totp-account-card .totp-code >> text=123 456');
    });
  });

  it('with 40 accounts asks at most 20 codes in any minute, only for cards in view, and refreshes at each period', async () => {
    const accounts = Array.from({ length: 40 }, (_, i) => account(i));
    await withTotpList(
      { list_totp_accounts: { value: accounts }, get_totp_code: { value: '654321' } },
      async (t) => {
        const { page } = t;
        await page.waitForSelector('.totp-account-card');
        await page.clock.runFor(1000);
        await page.waitForFunction(() => document.querySelector('.totp-code').textContent === '654 321');
        const first = await argsOf(t, 'get_totp_code');
        assert.ok(first.length > 0 && first.length < 10, `${first.length} cards asked at first`);
        assert.ok(
          first.every(({ site }) => Number(site.slice(4, -8)) < 10),
          'only cards at the top were asked',
        );
        // Scroll through the whole list within the minute: the budget stops at 20, the rest show dashes.
        for (let atBottom = false; !atBottom;) {
          atBottom = await page.evaluate(() => {
            const body = document.querySelector('.panel-body');
            body.scrollBy(0, 300);
            return body.scrollTop + body.clientHeight >= body.scrollHeight - 1;
          });
          await page.clock.runFor(100);
        }
        await page.clock.runFor(1000);
        assert.equal(countCalls(await t.calls(), 'get_totp_code'), 20);
        assert.equal(await codeOf(page, 39), '--- ---');
        // Across several periods the calls of any 60 s stay within 20, and the last card gets its code.
        await page.clock.runFor(150_000);
        assert.equal(await codeOf(page, 39), '654 321');
        const times = (await t.calls()).filter((c) => c.name === 'get_totp_code').map((c) => c.at);
        for (const start of times) {
          const inWindow = times.filter((at) => at >= start && at < start + 60_000).length;
          assert.ok(inWindow <= 20, `${inWindow} calls in the minute from ${start}`);
        }
      },
      true,
    );
  });

  it('a hidden window catches up with the new period as soon as it is shown', async () => {
    const answers = {
      list_totp_accounts: { value: [account(1)] },
      get_totp_code: [{ value: '111111' }, { value: '222222' }],
    };
    await withTotpList(
      answers,
      async (t) => {
        const { page } = t;
        await page.clock.runFor(1000);
        await page.waitForFunction(() => document.querySelector('.totp-code').textContent === '111 111');
        // Timers of a hidden window do not run: the clock jumps without them, then the page is shown.
        await page.clock.setSystemTime(new Date('2027-01-05T10:01:10Z'));
        await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
        await page.waitForFunction(() => document.querySelector('.totp-code').textContent === '222 222');
        assert.equal(countCalls(await t.calls(), 'get_totp_code'), 2);
      },
      true,
    );
  });

  it('colours the ring by the remaining time and asks a new code when the period starts again', async () => {
    const answers = { list_totp_accounts: { value: [account(1)] }, get_totp_code: { value: '123456' } };
    await withTotpList(
      answers,
      async (t) => {
        const { page } = t;
        const ring = async () => [
          await page.locator('.timer-text').textContent(),
          await page.locator('.circle').evaluate((c) => c.style.stroke),
        ];
        await page.clock.runFor(1000);
        await page.waitForSelector('.totp-code >> text=123 456');
        assert.equal(countCalls(await t.calls(), 'get_totp_code'), 1);
        const cases = [
          [0, '29s', 'var(--success-text)'],
          [14_000, '15s', 'var(--accent-warning)'],
          [8_000, '7s', 'var(--accent-warning)'],
          [1_000, '6s', 'var(--error-text)'],
          [5_000, '1s', 'var(--error-text)'],
        ];
        for (const [ms, text, colour] of cases) {
          await page.clock.runFor(ms);
          assert.deepEqual(await ring(), [text, colour]);
        }
        assert.equal(countCalls(await t.calls(), 'get_totp_code'), 1);
        await page.clock.runFor(1000);
        assert.deepEqual(await ring(), ['30s', 'var(--success-text)']);
        assert.equal(countCalls(await t.calls(), 'get_totp_code'), 2);
      },
      true,
    );
  });

  it("shows an 8-digit code in groups, copies it without spaces, and removes an account after the page's own confirmation", async () => {
    const answers = {
      list_totp_accounts: [{ value: [account(1, { digits: 8 })] }, { value: [] }],
      get_totp_code: { value: '12345678' },
      remove_totp_config: { value: null },
    };
    await withTotpList(answers, async (t) => {
      const { page } = t;
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await page.waitForSelector('.totp-code >> text=123 456 78');
      assert.deepEqual(await page.locator('.detail-badge').allTextContents(), ['SHA1', '8 digits', '30s period']);
      await page.click('.totp-code');
      await page.waitForSelector('.totp-code.copied');
      await page.waitForSelector('.copied-indicator >> text=Copied!');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '12345678');
      // The web view's own box (light in the dark theme, "OK" for any action) never opens.
      const browserDialogs = [];
      page.on('dialog', (dialog) => browserDialogs.push(dialog.message()) && dialog.dismiss());
      const question = 'Remove TOTP for Issuer 1 (user1@site1.example)?';
      await page.click('.btn-remove');
      await page.waitForSelector(`[role="dialog"] >> text=${question}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[role="dialog"]', { state: 'detached' });
      assert.equal(countCalls(await t.calls(), 'remove_totp_config'), 0);
      await page.click('.btn-remove');
      await page.click('[role="dialog"] button:has-text("Remove")');
      await page.waitForSelector('.empty-state');
      assert.deepEqual(browserDialogs, []);
      assert.deepEqual(await argsOf(t, 'remove_totp_config'), [{ site: 'site1.example', username: 'user1' }]);
    });
  });
});
