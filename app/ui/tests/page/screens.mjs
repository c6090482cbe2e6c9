// For the screens' tests: open the page with one load's answers, wait for the screen, run the
// case, and check that the page had no errors or policy violations.
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

export async function withScreen(env, answers, screen, run, clock = false) {
  const t = await openPage(env.browser, env.server.url, { loads: [{ answers }], clock });
  try {
    await t.page.waitForSelector(screen);
    await run(t);
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
}
