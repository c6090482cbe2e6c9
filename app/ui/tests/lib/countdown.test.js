// The auto-lock countdown's text and its warning threshold.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { countdownText, isLockWarning } from '../../src/lib/countdown.js';

describe('countdownText', () => {
  const cases = [
    [247, '🕐 Auto-lock in 4:07'],
    [125, '🕐 Auto-lock in 2:05'],
    [60, '🕐 Auto-lock in 1:00'],
    [59, '🕐 Auto-lock in 0:59'],
    [0, '🕐 Auto-lock in 0:00'],
    [3600, '🕐 Auto-lock in 60:00'],
  ];
  for (const [seconds, text] of cases) {
    it(`${seconds} s`, () => assert.equal(countdownText(seconds), text));
  }
});

describe('isLockWarning', () => {
  const cases = [
    [59, true],
    [60, false],
    [0, true],
    [null, false],
  ];
  for (const [seconds, warning] of cases) {
    it(`${seconds} -> ${warning}`, () => assert.equal(isLockWarning(seconds), warning));
  }
});
