// The status bar's countdown to the automatic lock: asks the application every second how long is
// left and tells the shell whether the lock is less than a minute away.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './lib/bridge.js';
import { countdownText, isLockWarning } from './lib/countdown.js';

const kPollIntervalMs = 1000;

const kNormalStyle = { color: '#f97316', fontWeight: 600 };
const kWarningStyle = { color: '#ff4444', fontWeight: 700 };
const kTextStyle = { fontSize: '0.85rem', transition: 'color 0.3s, font-weight 0.3s' };

export function AutoLockCountdown({ onWarning }) {
  const [secondsLeft, setSecondsLeft] = useState(null);
  // The latest callback, so that a new one from the parent does not restart the polling.
  const warningRef = useRef(onWarning);
  warningRef.current = onWarning;

  useEffect(() => {
    let active = true;
    const poll = async () => {
      let seconds = null;
      try {
        const answer = await invoke('get_time_until_lock');
        seconds = typeof answer === 'number' ? answer : null;
      } catch {
        // A failed answer reads like a locked session: no countdown, no warning.
      }
      // An answer that arrives after the countdown went away is dropped with it.
      if (!active) return;
      setSecondsLeft(seconds);
      warningRef.current?.(isLockWarning(seconds));
    };
    poll();
    const timer = setInterval(poll, kPollIntervalMs);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, []);

  if (secondsLeft === null) return null;
  const style = { ...kTextStyle, ...(isLockWarning(secondsLeft) ? kWarningStyle : kNormalStyle) };
  return (
    <span class="autolock-countdown" style={style}>
      {countdownText(secondsLeft)}
    </span>
  );
}
