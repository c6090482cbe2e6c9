// The connections the main shell shows, read in one place: the enclave (is it answering?) and the
// push service (its state text, or null while the application cannot tell). The status bar and the
// push dialog read this one state, so they never tell two stories.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';

// How often the shell asks again while nothing else asks.
const kConnectionCheckIntervalMs = 30_000;

export function useConnection() {
  const [connection, setConnection] = useState({ enclave: true, push: null });
  const active = useRef(true);

  const refresh = useCallback(async () => {
    let enclave = true;
    try {
      await invoke('is_enclave_configured');
    } catch {
      enclave = false; // The failure is what the status bar shows.
    }
    let push = null;
    try {
      const state = await invoke('get_push_connection_state');
      push = typeof state === 'string' ? state : null;
    } catch {
      push = null; // No push state to be had: the dialog shows none rather than guess one.
    }
    if (active.current) setConnection({ enclave, push });
  }, []);

  useEffect(() => {
    active.current = true;
    refresh();
    const timer = setInterval(refresh, kConnectionCheckIntervalMs);
    return () => {
      active.current = false;
      clearInterval(timer);
    };
  }, [refresh]);

  return { connection, refresh };
}
