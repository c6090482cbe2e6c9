// The auto-lock countdown from one reading: what it shows second by second and when it asks again.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { kNoCountdown, lockCountdownStep, secondsLeftAt } from '../../src/lib/lockCountdown.js';

// Runs the events from nothing; each row of the result is [shown, warning, ask] after one event.
function run(events) {
  let state = kNoCountdown;
  return events.map((event) => {
    state = lockCountdownStep(state, event);
    return [state.shown, state.warning, state.ask];
  });
}

const read = (seconds, at) => ({ type: 'read', seconds, at });
const tick = (at) => ({ type: 'tick', at });

describe('lockCountdownStep', () => {
  const cases = [
    {
      name: 'counts down from one reading without asking again',
      events: [read(247, 0), tick(1000), tick(2000), tick(3000)],
      rows: [
        [247, false, false],
        [246, false, false],
        [245, false, false],
        [244, false, false],
      ],
    },
    {
      name: 'a late tick skips the seconds that passed',
      events: [read(125, 0), tick(5400)],
      rows: [
        [125, false, false],
        [120, false, false],
      ],
    },
    {
      name: 'asks again once when its own count reaches the warning, and the new reading holds',
      events: [read(61, 0), tick(1000), tick(2000), read(300, 2100), tick(3100)],
      rows: [
        [61, false, false],
        [60, false, false],
        [59, true, true],
        [300, false, false],
        [299, false, false],
      ],
    },
    {
      name: 'a reading under a minute is a warning at once and asks no more until zero',
      events: [read(2, 0), tick(1000), tick(2000), tick(3000)],
      rows: [
        [2, true, false],
        [1, true, false],
        [0, true, true],
        [0, true, false],
      ],
    },
    {
      name: 'null and a failure show nothing, and ticks change nothing',
      events: [read(100, 0), read(null, 10), tick(1000), read(100, 2000), { type: 'failed' }, tick(3000)],
      rows: [
        [100, false, false],
        [null, false, false],
        [null, false, false],
        [100, false, false],
        [null, false, false],
        [null, false, false],
      ],
    },
  ];
  for (const { name, events, rows } of cases) {
    it(name, () => assert.deepEqual(run(events), rows));
  }
});

describe('secondsLeftAt', () => {
  it('rounds a part-second up and stops at zero', () => {
    assert.equal(secondsLeftAt({ seconds: 10, at: 0 }, 500), 10);
    assert.equal(secondsLeftAt({ seconds: 10, at: 0 }, 1000), 9);
    assert.equal(secondsLeftAt({ seconds: 10, at: 0 }, 60_000), 0);
    assert.equal(secondsLeftAt(null, 0), null);
  });
});
