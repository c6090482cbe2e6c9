// The page's command round trip and event delivery in headless Chromium, over the scripted bridge
// that the page tests use: the cost of the page's own bridge wrapper and the browser's promise and
// task machinery, without the application behind it (the application's end-to-end benchmarks add
// the web view's message channel). Reported, never asserted. Run after a build:
//   HOLLISTERN_PAGE_DIST_DIR=build/san/app/ui/dist HOLLISTERN_PAGE_NODE_MODULES=build/san/app/ui/node_modules \
//     node bench/page_invoke_bench.mjs
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage, startServer } from '../app/ui/tests/page/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const modulesDir = resolve(process.env.HOLLISTERN_PAGE_NODE_MODULES);
const esbuild = createRequire(join(modulesDir, 'package.json'))(join(modulesDir, 'esbuild'));
// The page's clock is coarse (Chromium rounds performance.now() to 100 µs without cross-origin
// isolation): calls are timed in batches, and a batch's time divided by its size is one sample.
const kBatches = 100;
const kBatchSize = 2000;

// The page's own bridge module, bundled on its own so that the benchmark calls exactly the code
// the page calls.
const bridge = await esbuild.build({
  entryPoints: [join(here, '..', 'app', 'ui', 'src', 'lib', 'bridge.js')],
  bundle: true,
  format: 'iife',
  globalName: 'pageBridge',
  target: 'es2022',
  write: false,
});

const server = await startServer();
const browser = await launchBrowser();
try {
  const t = await openPage(browser, server.url, { loads: [{}], log: false });
  await t.page.waitForSelector('.app-shell');
  // The benchmark's own code, evaluated through the debugging protocol (the page's policy admits
  // no inline script, and needs not).
  await t.page.evaluate(`${bridge.outputFiles[0].text}; window.pageBridge = pageBridge;`);
  const measure = (kind, name) =>
    t.page.evaluate(
      async ([kind, name, batches, size]) => {
        let resolveNext;
        const stop = kind === 'event' ? window.pageBridge.listen(name, () => resolveNext()) : null;
        const once = () => {
          if (kind === 'invoke') return window.pageBridge.invoke(name, {});
          const delivered = new Promise((done) => (resolveNext = done));
          window.__scripted.emit(name, null);
          return delivered;
        };
        const samples = [];
        for (let b = 0; b < batches; b++) {
          const start = performance.now();
          for (let i = 0; i < size; i++) await once();
          samples.push((performance.now() - start) / size);
        }
        stop?.();
        samples.sort((a, b) => a - b);
        return { median: samples[Math.floor(batches / 2)], p99: samples[Math.floor(batches * 0.99)] };
      },
      [kind, name, kBatches, kBatchSize],
    );
  const rows = [
    ['invoke get_quarantine_status', await measure('invoke', 'get_quarantine_status')],
    ['invoke is_enclave_configured', await measure('invoke', 'is_enclave_configured')],
    ['event to listener', await measure('event', 'bench-event')],
  ];
  console.log(`${'operation'.padEnd(32)} ${'median µs'.padStart(10)} ${'p99 µs'.padStart(10)}   (${kBatches} batches of ${kBatchSize})`);
  for (const [label, r] of rows) {
    console.log(`${label.padEnd(32)} ${(r.median * 1000).toFixed(1).padStart(10)} ${(r.p99 * 1000).toFixed(1).padStart(10)}`);
  }
  await t.close();
} finally {
  await browser.close();
  await server.close();
}
