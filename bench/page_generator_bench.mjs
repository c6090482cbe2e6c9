// The password generator's page side in headless Chromium, over the scripted bridge: how many
// commands a 20-character site typed at 10 keys per second sends (the lookups wait 300 ms after the
// last keystroke), and the time from Generate to the password shown, with and without the
// session-code prompt (the prompt's part counted up to the code shown). The application's own
// share (the web view's channel, the daemon's derivation) is measured by the end-to-end
// benchmarks. Reported, never asserted. Run after a build:
//   HOLLISTERN_PAGE_DIST_DIR=build/san/app/ui/dist HOLLISTERN_PAGE_NODE_MODULES=build/san/app/ui/node_modules \
//     node bench/page_generator_bench.mjs
import { launchBrowser, openPage, startServer } from '../app/ui/tests/page/harness.mjs';

const kSite = 'accounts.example.org';
const kKeyIntervalMs = 100;
const kRuns = 20;
const kGeneratorAnswers = {
  get_default_username: { value: 'ann@example.com' },
  get_username_registry: { value: { usernames: [[1, 'ann@example.com']] } },
  get_site_usernames: { value: [] },
  get_site_metadata: { value: null },
  get_password_counter: { value: 0 },
  get_sso_association: { value: null },
  load_site_note: { value: null },
  register_username: { value: 1 },
  set_site_metadata: { value: null },
  generate_password_v2: { value: 'Xk9#mQ2$vL7pRw4!Zt8@' },
  generate_totp_for_request: { value: '482913' },
};

async function openGenerator(browser, url, answers, clock) {
  const t = await openPage(browser, url, { loads: [{ answers: { ...kGeneratorAnswers, ...answers } }], clock });
  await t.page.waitForSelector('.app-shell');
  await t.page.click('[data-tooltip="Passwords"]');
  await t.page.waitForSelector('#site');
  return t;
}

const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];

const server = await startServer();
const browser = await launchBrowser();
try {
  {
    const t = await openGenerator(browser, server.url, {}, true);
    await t.page.clock.pauseAt((await t.page.evaluate(() => Date.now())) + 1000);
    const before = (await t.calls()).length;
    await t.page.focus('#site');
    for (const key of kSite) {
      await t.page.keyboard.type(key);
      await t.page.clock.runFor(kKeyIntervalMs);
    }
    await t.page.clock.runFor(1000);
    const sent = (await t.calls()).slice(before).filter((c) => c.name !== 'get_time_until_lock');
    console.log(`typing ${kSite.length} characters at 10 keys/s: ${sent.length} commands (${[...new Set(sent.map((c) => c.name))].join(', ')})`);
    await t.close();
  }
  for (const prompt of [false, true]) {
    const t = await openGenerator(browser, server.url, { should_prompt_for_totp: { value: prompt } }, false);
    await t.page.fill('#site', 'example.com');
    const samples = [];
    for (let run = 0; run < kRuns; run++) {
      const shown = prompt ? '.totp-validation .totp-code' : '.password-value';
      const start = performance.now();
      await t.page.click('.btn-generate');
      await t.page.waitForSelector(shown);
      samples.push(performance.now() - start);
      if (prompt) await t.page.click('[title="Cancel password generation"]');
      else await t.page.fill('#site', run % 2 ? 'example.com' : 'example.net');
    }
    console.log(`Generate to ${prompt ? 'session code' : 'password'} shown: median ${median(samples).toFixed(1)} ms over ${kRuns} runs (driver round trips included)`);
    await t.close();
  }
} finally {
  await browser.close();
  await server.close();
}
