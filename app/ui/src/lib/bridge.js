// The page's one way to the application: named commands with one object of arguments, and named
// events. The shell injects `window.__hollistern` before the page's script runs:
//   invoke(name, args) -> Promise of the command's JSON result, rejected with the command's error text
//   listen(name, fn)   -> fn(payload) for every event `name`; returns a function that stops listening
//   ready()            -> tells the shell that the page listens, so it delivers the events it queued
// Nothing else in the page touches that object, so its shape is decided here alone.

const kMissingBridge = 'The application bridge is not available';

function shell() {
  const bridge = globalThis.__hollistern;
  if (!bridge) throw new Error(kMissingBridge);
  return bridge;
}

// A rejection always carries text: the command's error text as it came, anything else converted.
function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/** Calls a command; resolves with its result (null for none), rejects with its error text. */
export async function invoke(name, args = {}) {
  try {
    const result = await shell().invoke(name, args);
    return result === undefined ? null : result;
  } catch (error) {
    throw errorText(error);
  }
}

/**
 * Subscribes `handler` to the event `name`; it receives the event's payload. Returns a function that
 * unsubscribes, safe to call more than once.
 */
export function listen(name, handler) {
  let stop = shell().listen(name, handler);
  return () => {
    if (typeof stop === 'function') stop();
    stop = null;
  };
}

/** Tells the shell that the page's listeners are in place. */
export function ready() {
  shell().ready();
}
