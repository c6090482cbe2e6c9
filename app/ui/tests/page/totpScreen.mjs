// The TOTP view opened in Chromium over answers of the test's choosing, shared by the list's and the
// add dialog's tests.
import { withScreen } from './screens.mjs';

export const account = (n, extra = {}) => ({
  site: `site${n}.example`,
  username: `user${n}`,
  issuer: `Issuer ${n}`,
  account: `user${n}@site${n}.example`,
  algorithm: 'SHA1',
  digits: 6,
  period: 30,
  ...extra,
});

/** Opens the TOTP view over `answers` and runs `run(t)`; `clock` installs the page's fake clock. */
export async function withTotpList(env, answers, run, clock = false) {
  await withScreen(
    env,
    answers,
    '.app-shell',
    async (t) => {
      if (clock) await t.page.clock.pauseAt(new Date('2027-01-05T10:00:30Z'));
      await t.page.click('[data-tooltip="2FA / MFA"]');
      await t.page.waitForSelector('.totp-manager');
      // The view's effects run after a frame, and frames follow the installed clock.
      if (clock) await t.page.clock.runFor(100);
      await run(t);
    },
    clock,
  );
}

export const argsOf = async (t, name) => (await t.calls()).filter((c) => c.name === name).map((c) => c.args);
