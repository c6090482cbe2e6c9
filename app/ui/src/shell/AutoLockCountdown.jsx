// The status bar's countdown to the automatic lock. It reads the time left once and counts down on
// the page's clock, writing only its own text once a second (no render of anything else, so an idle
// window does not repaint more than that line); it reads again when the user's activity was
// reported, when the settings change, when the window gets the focus, and when its own count reaches
// the warning or zero. The shell hears whether the lock is less than a minute away only when that
// changes.
import { useEffect, useRef } from 'preact/hooks';
import { invoke, listen } from '../lib/bridge.js';
import { countdownText } from '../lib/countdown.js';
import { kNoCountdown, lockCountdownStep } from '../lib/lockCountdown.js';
import { logFailure } from '../lib/log.js';

const kTickMs = 1000;

export function AutoLockCountdown({ onWarning, activityReports = 0 }) {
  const text = useRef(null);
  const state = useRef(kNoCountdown);
  const warningRef = useRef(onWarning);
  warningRef.current = onWarning;
  const askRef = useRef(() => {});

  // Applies one event: the text in place, the warning told only when it changes.
  const apply = (event) => {
    const before = state.current;
    const after = lockCountdownStep(before, event);
    state.current = after;
    const element = text.current;
    if (element) {
      element.hidden = after.shown === null;
      if (after.shown !== null && after.shown !== before.shown) element.textContent = countdownText(after.shown);
      element.classList.toggle('warning', after.warning);
    }
    if (after.warning !== before.warning || before.shown === null) warningRef.current?.(after.warning);
    if (after.ask) askRef.current();
  };

  useEffect(() => {
    let active = true;
    let asking = false;
    askRef.current = async () => {
      if (asking) return;
      asking = true;
      let event = { type: 'failed' };
      try {
        const answer = await invoke('get_time_until_lock');
        event = { type: 'read', seconds: typeof answer === 'number' ? answer : null, at: Date.now() };
      } catch {
        // A failed answer reads like a locked session: no countdown, no warning.
      }
      asking = false;
      // An answer that arrives after the countdown went away is dropped with it.
      if (active) apply(event);
    };
    askRef.current();
    const timer = setInterval(() => apply({ type: 'tick', at: Date.now() }), kTickMs);
    const stops = [];
    try {
      stops.push(listen('settings-updated', () => askRef.current()));
      stops.push(listen('window-focus', () => askRef.current()));
    } catch (failure) {
      logFailure('listen')(failure);
    }
    return () => {
      active = false;
      clearInterval(timer);
      for (const stop of stops) stop();
    };
  }, []);

  // A reported activity moved the application's lock: read it again (the first render has read).
  const reports = useRef(activityReports);
  useEffect(() => {
    if (reports.current === activityReports) return;
    reports.current = activityReports;
    askRef.current();
  }, [activityReports]);

  return <span ref={text} class="autolock-countdown" role="timer" aria-live="off" hidden />;
}
