// Activity reports: at most one per 10,000 ms, the first at once.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { createActivityReporter, kActivityReportIntervalMs } from '../../src/lib/activity.js';

function reportsAt(times) {
  let now = 0;
  const reports = [];
  const onActivity = createActivityReporter({ now: () => now, report: () => reports.push(now) });
  for (const time of times) {
    now = time;
    onActivity();
  }
  return reports;
}

describe('createActivityReporter', () => {
  it('reports 25 s of continuous movement three times, at 0, 10 and 20 s', () => {
    const everyFrame = Array.from({ length: 1500 }, (_, i) => Math.round(i * (25_000 / 1500)));
    assert.deepEqual(reportsAt(everyFrame), [0, 10_000, 20_000]);
  });

  const cases = [
    ['the first event reports at once, whenever it comes', [123_456], [123_456]],
    ['an event 1 ms short of the interval does not report', [0, kActivityReportIntervalMs - 1], [0]],
    ['an event exactly at the interval reports', [0, kActivityReportIntervalMs], [0, kActivityReportIntervalMs]],
    ['the interval counts from the last report, not the last event', [0, 9_000, 12_000, 19_999, 20_000], [0, 12_000]],
  ];
  for (const [name, times, expected] of cases) {
    it(name, () => assert.deepEqual(reportsAt(times), expected));
  }
});
