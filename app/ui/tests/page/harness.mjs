// Runs the built page in Debian's headless Chromium (through playwright-core), served from
// 127.0.0.1 with the application's content-security policy, and with `window.__hollistern` replaced
// by a scripted bridge that answers commands from a table and delivers events like the shell does.
//   HOLLISTERN_PAGE_DIST_DIR      the built page (required)
//   HOLLISTERN_PAGE_NODE_MODULES  where `npm ci` put playwright-core (default: app/ui/node_modules)
import { createHash } from 'node:crypto';
import { accessSync, constants, readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { delimiter, dirname, extname, join, normalize, resolve } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { kOrdinaryAnswers } from '../fixtures.js';

const here = dirname(fileURLToPath(import.meta.url));
const distDir = process.env.HOLLISTERN_PAGE_DIST_DIR;
if (!distDir) throw new Error('HOLLISTERN_PAGE_DIST_DIR must name the built page');
const modulesDir = resolve(process.env.HOLLISTERN_PAGE_NODE_MODULES ?? join(here, '..', '..', 'node_modules'));
const require = createRequire(join(modulesDir, 'package.json'));
const { chromium } = require(join(modulesDir, 'playwright-core'));

// The policy the application serves the index document with: the script's digest is added to the
// script sources, exactly as the shell does.
export function contentSecurityPolicy(scriptDigest) {
  return (
    `default-src 'self'; script-src 'self' '${scriptDigest}'; style-src 'self' 'unsafe-inline'; ` +
    "img-src 'self' data:; connect-src 'self' ipc: holli:"
  );
}

export function scriptAssetPath() {
  const script = readdirSync(join(distDir, 'assets')).find((name) => name.endsWith('.js'));
  return join(distDir, 'assets', script);
}

const kTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

/** Serves the dist folder on 127.0.0.1; unknown paths answer 404 without a body. */
export async function startServer() {
  const digest = `sha256-${createHash('sha256').update(readFileSync(scriptAssetPath())).digest('base64')}`;
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname));
    let body;
    try {
      if (path.includes('..')) throw new Error('outside');
      body = readFileSync(join(distDir, path));
    } catch {
      response.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': kTypes[extname(path)] ?? 'application/octet-stream' };
    if (path === '/index.html') headers['Content-Security-Policy'] = contentSecurityPolicy(digest);
    response.writeHead(200, headers).end(body);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/index.html`, close: () => new Promise((done) => server.close(done)) };
}

function executableOnPath(name) {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    const candidate = join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // Not in this folder.
    }
  }
  throw new Error(`${name} is not on PATH (scripts/packages.txt installs it)`);
}

/** Debian's Chromium, headless; its sandbox cannot start as root, and only then is it turned off. */
export function launchBrowser() {
  const args = ['--password-store=basic'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: executableOnPath('chromium'), headless: true, args });
}

// Runs in the page before its own script, on every load. `scenario.loads[i]` scripts the i-th load
// (the last one repeats); each gives `answers` (command -> {value} | {error} | a list of them used in
// turn, the last repeating) and `onReady` (events delivered when the page calls ready(), as the shell
// delivers what it queued). Every call is logged, across reloads, in session storage, unless
// `scenario.log` is false (benchmarks, where the log would cost more than the call).
function scriptedBridge(scenario) {
  const kLoadKey = 'scripted-bridge-load';
  const kCallsKey = 'scripted-bridge-calls';
  const load = Number(sessionStorage.getItem(kLoadKey) ?? 0);
  sessionStorage.setItem(kLoadKey, String(load + 1));
  const script = scenario.loads[Math.min(load, scenario.loads.length - 1)];
  const answers = { ...scenario.base, ...script.answers };
  const counts = {};
  const listeners = new Map();
  const queue = [...(script.onReady ?? [])];
  let isReady = false;

  const deliver = ({ event, payload }) => {
    for (const fn of [...(listeners.get(event) ?? [])]) fn(payload);
  };
  const log = (entry) => {
    if (scenario.log === false) return;
    const calls = JSON.parse(sessionStorage.getItem(kCallsKey) ?? '[]');
    calls.push({ load, ...entry });
    sessionStorage.setItem(kCallsKey, JSON.stringify(calls));
  };

  window.__hollistern = {
    invoke(name, args) {
      log({ name, args, at: Date.now() });
      counts[name] = (counts[name] ?? 0) + 1;
      let answer = answers[name];
      if (Array.isArray(answer)) answer = answer[Math.min(counts[name], answer.length) - 1];
      if (!answer) return Promise.reject(`Command ${name} not scripted`);
      return 'error' in answer ? Promise.reject(answer.error) : Promise.resolve(answer.value);
    },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event).delete(fn);
    },
    ready() {
      isReady = true;
      for (const item of queue.splice(0)) deliver(item);
    },
  };
  window.__scripted = {
    emit(event, payload) {
      if (isReady) deliver({ event, payload });
      else queue.push({ event, payload });
    },
    calls: () => JSON.parse(sessionStorage.getItem(kCallsKey) ?? '[]'),
  };
}

/**
 * Opens the page in a fresh 340 x 620 context with the scripted bridge. `loads` scripts each page
 * load (see scriptedBridge); `clock` installs Playwright's clock before the page's script runs.
 * Page errors and policy violations are collected in `problems`.
 */
export async function openPage(browser, url, { loads, base = kOrdinaryAnswers, clock = false, log = true }) {
  const context = await browser.newContext({ viewport: { width: 340, height: 620 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy|Refused to/.test(message.text())) {
      problems.push(`policy: ${message.text()}`);
    }
  });
  await context.addInitScript(scriptedBridge, { loads, base, log });
  if (clock) await page.clock.install({ time: new Date('2027-01-05T10:00:00Z') });
  await page.goto(url);
  return {
    page,
    problems,
    calls: () => page.evaluate(() => window.__scripted.calls()),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__scripted.emit(e, p), [event, payload]),
    close: () => context.close(),
  };
}

/** How often each command was called, in one load or in all of them. */
export function countCalls(calls, name, load) {
  return calls.filter((c) => c.name === name && (load === undefined || c.load === load)).length;
}

/**
 * For a test file: one server and one browser for all its tests, started before the first and
 * closed after the last. The returned object carries `server` and `browser` once they run.
 */
export function usePageServer() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}
