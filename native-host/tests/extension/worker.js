// Test-only service worker: runs the steps of scenario.json (written beside this file by the test)
// against the native host "com.hollistern.host", one at a time, and reports each outcome to the
// test's results host "com.hollistern.test_results", which writes it where the test reads it.
//
// A step: {"name", "form": "one_shot" | "port" | "close", "port": a name shared by the steps of
// one connectNative port, "message": the request, or "input": true to ask the test for the request
// first (for what only the test can know, such as a code it read from a notification), "repeat": n
// to send it n times and report the time of each round trip in milliseconds, "interval_ms": a pause
// between those sends}.
// An outcome: {"step", "reply"} or {"step", "error": the browser's text}, with "times_ms" when
// repeated; the last report is {"step": "done"}.
'use strict';

const HOST = 'com.hollistern.host';
const RESULTS = 'com.hollistern.test_results';

function oneShot(host, message) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(host, message, (reply) => {
      const failure = chrome.runtime.lastError;
      resolve(failure ? { error: failure.message } : { reply });
    });
  });
}

// One connectNative port: replies in arrival order, and the browser's text once it is gone.
class Port {
  constructor() {
    this.inbox = [];
    this.waiting = [];
    this.gone = null;
    this.port = chrome.runtime.connectNative(HOST);
    this.port.onMessage.addListener((reply) => this.deliver({ reply }));
    this.port.onDisconnect.addListener(() => {
      const failure = chrome.runtime.lastError;
      this.gone = failure ? failure.message : 'disconnected';
      for (const resolve of this.waiting.splice(0)) resolve({ error: this.gone });
    });
  }

  deliver(outcome) {
    const resolve = this.waiting.shift();
    if (resolve) resolve(outcome);
    else this.inbox.push(outcome);
  }

  next() {
    if (this.inbox.length > 0) return Promise.resolve(this.inbox.shift());
    if (this.gone !== null) return Promise.resolve({ error: this.gone });
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  request(message) {
    if (this.gone !== null) return Promise.resolve({ error: this.gone });
    this.port.postMessage(message);
    return this.next();
  }
}

const ports = new Map();

function portNamed(name) {
  if (!ports.has(name)) ports.set(name, new Port());
  return ports.get(name);
}

async function messageOf(step) {
  if (!step.input) return step.message;
  const answer = await oneShot(RESULTS, { step: step.name, input: true });
  if (answer.error) throw new Error(`no input for ${step.name}: ${answer.error}`);
  return answer.reply;
}

async function runStep(step) {
  if (step.form === 'close') {
    const port = ports.get(step.port);
    if (port) port.port.disconnect();
    ports.delete(step.port);
    return {};
  }
  const message = await messageOf(step);
  const send = step.form === 'port' ? (m) => portNamed(step.port).request(m) : (m) => oneShot(HOST, m);
  if (!step.repeat) return send(message);
  const times = [];
  let outcome = {};
  for (let i = 0; i < step.repeat; i++) {
    const start = performance.now();
    outcome = await send(message);
    times.push(performance.now() - start);
    if (outcome.error) break;
    if (step.interval_ms && i + 1 < step.repeat) await new Promise((resolve) => setTimeout(resolve, step.interval_ms));
  }
  return { ...outcome, times_ms: times };
}

async function run() {
  const scenario = await (await fetch(chrome.runtime.getURL('scenario.json'))).json();
  for (const step of scenario.steps) {
    let outcome;
    try {
      outcome = await runStep(step);
    } catch (e) {
      outcome = { error: String(e) };
    }
    await oneShot(RESULTS, { step: step.name, ...outcome });
  }
  await oneShot(RESULTS, { step: 'done' });
}

// Once, when the browser loads the extension into the fresh profile; a restart of the worker does
// not run the scenario again.
chrome.runtime.onInstalled.addListener(() => {
  run();
});
