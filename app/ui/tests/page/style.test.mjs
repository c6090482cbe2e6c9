// The stylesheet's design tokens read back in Chromium, in both themes: the two themes differ only
// in these values, so every screen recolours from them alone.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { usePageServer } from './harness.mjs';
import { withScreen } from './screens.mjs';

const env = usePageServer();
const same = null; // the dark theme keeps the light value
const kTokens = [
  ['--bg', '#f8f8f8', '#1e1e1e'],
  ['--surface', '#ffffff', '#252526'],
  ['--surface-raised', '#f3f3f3', '#2d2d2d'],
  ['--text', '#1e1e1e', '#cccccc'],
  ['--text-dim', '#616161', '#a0a0a0'],
  ['--accent', '#005fb8', '#4fc1ff'],
  ['--border', '#e1e1e1', '#3c3c3c'],
  ['--border-input', '#cecece', '#3c3c3c'],
  ['--border-focus', '#005fb8', '#4fc1ff'],
  ['--activitybar-bg', '#dddddd', '#333333'],
  ['--activitybar-icon', '#6f6f6f', '#858585'],
  ['--activitybar-icon-active', '#424242', '#cccccc'],
  ['--statusbar-bg', '#005fb8', '#007acc'],
  ['--statusbar-text', '#ffffff', '#ffffff'],
  ['--btn-primary-bg', '#005fb8', '#0e639c'],
  ['--btn-primary-text', '#ffffff', '#ffffff'],
  ['--error-bg', '#fef2f2', 'rgba(255,80,80,.12)'],
  ['--error-border', '#fca5a5', '#c72e2e'],
  ['--error-text', '#b91c1c', '#f48771'],
  ['--error-btn-bg', '#dc2626', '#dc2626'],
  ['--success-bg', '#f0fdf4', 'rgba(80,200,80,.12)'],
  ['--success-border', '#86efac', '#2d7d2d'],
  ['--success-text', '#15803d', '#89d185'],
  ['--info-bg', '#eff6ff', 'rgba(80,140,255,.12)'],
  ['--info-border', '#93c5fd', '#1b6ac9'],
  ['--info-text', '#1d4ed8', '#75beff'],
  ['--warning-bg', '#fffbeb', 'rgba(255,200,80,.12)'],
  ['--warning-border', '#fcd34d', '#a87400'],
  ['--warning-text', '#a85a04', '#f5c842'],
  ['--activitybar-width', '48px', same],
  ['--statusbar-height', '22px', same],
  ['--settings-width', '292px', same],
  ['--radius', '3px', same],
  ['--radius-md', '4px', same],
  ['--font-ui', '"Segoe UI",-apple-system,BlinkMacSystemFont,sans-serif', same],
  ['--font-mono', '"Consolas","SF Mono","Monaco",monospace', same],
  ['--shadow-sm', '0 1px 3px rgba(0,0,0,.08)', '0 1px 3px rgba(0,0,0,.3)'],
  ['--shadow-md', '0 2px 8px rgba(0,0,0,.1)', '0 2px 8px rgba(0,0,0,.4)'],
  ['--shadow-lg', '0 4px 16px rgba(0,0,0,.12)', '0 4px 16px rgba(0,0,0,.5)'],
  ['--accent-success', '#15803d', '#89d185'],
  ['--accent-warning', '#d97706', '#f5c842'],
  ['--accent-gradient-start', '#005fb8', '#0e639c'],
  ['--accent-gradient-end', '#0078d4', '#007acc'],
  ['--totp-code-stroke', '#424242', '#cccccc'],
  ['--totp-code-fill', '#d4d4d4', '#333333'],
];
// Spaces after commas are the authors' choice, not part of the value.
const normalise = (value) => value.trim().replace(/,\s+/g, ',').toLowerCase();

describe('the design tokens', () => {
  for (const [theme, attribute, column] of [
    ['light', '', 1],
    ['dark', 'dark', 2],
  ]) {
    it(`read back as specified in the ${theme} theme`, async () => {
      await withScreen(env, {}, '.app-shell', async ({ page }) => {
        const read = await page.evaluate(
          ([value, names]) => {
            document.documentElement.setAttribute('data-theme', value);
            const style = getComputedStyle(document.documentElement);
            return { scheme: style.colorScheme, tokens: names.map((name) => style.getPropertyValue(name)) };
          },
          [attribute, kTokens.map(([name]) => name)],
        );
        assert.equal(read.scheme, theme);
        kTokens.forEach((row, i) => assert.equal(normalise(read.tokens[i]), normalise(row[column] ?? row[1]), row[0]));
      });
    });
  }
});
