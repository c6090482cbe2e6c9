// The push approvals dialog's countdown and connection label.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { connectionView, countdownText, isCountdownWarning, secondsLeft } from '../../src/lib/push.js';

describe('the push dialog', () => {
  it('counts down to "Expired" and warns in the last ten seconds', () => {
    const cases = [
      [11, '11s', false],
      [10, '10s', true],
      [1, '1s', true],
      [0, 'Expired', false],
      [-3, 'Expired', false],
    ];
    for (const [n, text, warning] of cases) {
      assert.equal(countdownText(n), text);
      assert.equal(isCountdownWarning(n), warning, `${n} s`);
    }
    assert.equal(secondsLeft({ expires_at: 1011 }, 1000.7), 11);
  });

  it('labels the four states and shows anything else as disconnected', () => {
    const cases = [
      ['connected', 'Connected', 'var(--success-text)'],
      ['connecting', 'Connecting...', 'var(--accent-warning)'],
      ['reconnecting', 'Reconnecting...', 'var(--accent-warning)'],
      ['disconnected', 'Disconnected', 'var(--error-text)'],
      ['toString', 'Disconnected', 'var(--error-text)'],
    ];
    for (const [state, label, colour] of cases) assert.deepEqual(connectionView(state), { label, colour });
  });
});
