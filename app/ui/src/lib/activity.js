// The user's activity, reported to the application so that the auto-lock timer starts again.

// However much the user moves the mouse or types, the application hears of it at most this often.
export const kActivityReportIntervalMs = 10_000;

/**
 * Returns the handler for one activity event: it calls `report()` for the first event and then for
 * the first event at least `intervalMs` after the last report. `now()` gives milliseconds.
 */
export function createActivityReporter({ now, report, intervalMs = kActivityReportIntervalMs }) {
  let lastReport = null;
  return () => {
    const time = now();
    if (lastReport !== null && time - lastReport < intervalMs) return;
    lastReport = time;
    report();
  };
}
