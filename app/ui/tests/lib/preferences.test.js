// The theme and background choices kept in local storage.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  isOpaqueBackground,
  kBackgroundOpacityKey,
  kThemeKey,
  otherTheme,
  readBackgroundOpacity,
  readTheme,
  storeTheme,
  themeAttribute,
} from '../../src/lib/preferences.js';

function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)), map };
}
const refusingStorage = {
  getItem() {
    throw new Error('SecurityError');
  },
  setItem() {
    throw new Error('QuotaExceededError');
  },
};

describe('theme', () => {
  const reads = [
    [{}, 'dark'],
    [{ [kThemeKey]: 'light' }, 'light'],
    [{ [kThemeKey]: 'dark' }, 'dark'],
    [{ [kThemeKey]: 'solarized' }, 'dark'],
  ];
  for (const [entries, theme] of reads) {
    it(`reads ${JSON.stringify(entries)} as ${theme}`, () => assert.equal(readTheme(memoryStorage(entries)), theme));
  }
  it('falls back to dark when storage refuses or is missing', () => {
    assert.equal(readTheme(refusingStorage), 'dark');
    assert.equal(readTheme(undefined), 'dark');
  });
  it('stores the theme under its key, and a refusing storage throws nothing', () => {
    const storage = memoryStorage();
    storeTheme(storage, 'light');
    assert.equal(storage.map.get(kThemeKey), 'light');
    assert.doesNotThrow(() => storeTheme(refusingStorage, 'dark'));
  });
  it('writes "dark" or the empty text into data-theme, and switches to the other', () => {
    assert.deepEqual([themeAttribute('dark'), themeAttribute('light')], ['dark', '']);
    assert.deepEqual([otherTheme('dark'), otherTheme('light')], ['light', 'dark']);
  });
});

describe('background', () => {
  it('reads the stored opacity text as it is, "0.65" when none', () => {
    assert.equal(readBackgroundOpacity(memoryStorage({ [kBackgroundOpacityKey]: '0.9' })), '0.9');
    assert.equal(readBackgroundOpacity(memoryStorage()), '0.65');
    assert.equal(readBackgroundOpacity(refusingStorage), '0.65');
  });
  const cases = [
    [{ opaque_background: true }, true],
    [{ opaque_background: false }, false],
    [{}, true],
    [null, true],
  ];
  for (const [settings, opaque] of cases) {
    it(`${JSON.stringify(settings)} -> opaque ${opaque}`, () => assert.equal(isOpaqueBackground(settings), opaque));
  }
});
