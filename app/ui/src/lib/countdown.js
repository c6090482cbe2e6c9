// The status bar's countdown to the automatic lock.

// Below this many seconds the countdown turns red and the lock button warns.
export const kLockWarningSeconds = 60;

/** Whether `seconds` left (a number, or null for no countdown) call for the lock warning. */
export function isLockWarning(seconds) {
  return typeof seconds === 'number' && seconds < kLockWarningSeconds;
}

/** "🕐 Auto-lock in 4:07" for 247 seconds: whole minutes, then the seconds as two digits. */
export function countdownText(seconds) {
  const minutes = Math.floor(seconds / 60);
  const rest = String(Math.floor(seconds % 60)).padStart(2, '0');
  return `🕐 Auto-lock in ${minutes}:${rest}`;
}
