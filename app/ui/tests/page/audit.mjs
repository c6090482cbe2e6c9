// The accessibility audit of one screen, for the walk over every screen: axe-core in both themes
// (no violation of impact "serious" or "critical"), and a keyboard walk with Tab: every control the
// focus reaches shows a visible focus mark and has an accessible name, no focus lands in a hidden
// or inert part (or outside an open dialog), and nothing scrolls the shell sideways.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const modulesDir = resolve(process.env.HOLLISTERN_PAGE_NODE_MODULES ?? join(here, '..', '..', 'node_modules'));
// Evaluated through the browser's debugging protocol: the page's own policy allows no inline script.
const axeSource = readFileSync(createRequire(join(modulesDir, 'package.json')).resolve('axe-core/axe.min.js'), 'utf8');

// Tabs per screen: more than any screen has controls, so that the walk wraps or ends.
const kMaxTabs = 60;
const kThemes = [
  ['dark', 'dark'],
  ['light', ''],
];

async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map(
        (v) =>
          `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ') + ' ' + (n.failureSummary ?? '').split('\n')[1]).join(' | ')}`,
      );
  });
}

// What the focused element is: its place, whether it shows the focus, its name, and whether it is
// where the keyboard may be.
function focusedElement() {
  const e = document.activeElement;
  if (!e || e === document.body) return null;
  const style = getComputedStyle(e);
  const outlined = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
  const ringed = style.boxShadow !== 'none';
  const labelled = (ids) =>
    ids
      .split(/\s+/)
      .map((id) => document.getElementById(id)?.textContent ?? '')
      .join(' ');
  const name = (
    e.getAttribute('aria-label') ||
    (e.getAttribute('aria-labelledby') && labelled(e.getAttribute('aria-labelledby'))) ||
    [...(e.labels ?? [])].map((l) => l.textContent).join(' ') ||
    (['INPUT', 'TEXTAREA', 'SELECT'].includes(e.tagName) ? '' : e.textContent) ||
    ''
  ).trim();
  const dialog = document.querySelector('[role="dialog"]');
  const box = e.getBoundingClientRect();
  return {
    what: `${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}.${[...e.classList].join('.')} "${name.slice(0, 40)}"`,
    visibleFocus: outlined || ringed || e.getAttribute('tabindex') === '-1',
    named: name !== '' || e.getAttribute('tabindex') === '-1',
    hidden: e.closest('[inert], [aria-hidden="true"], [hidden]') !== null || e.getClientRects().length === 0,
    outsideDialog: dialog !== null && !dialog.contains(e),
    offscreen: box.right <= 0 || box.left >= window.innerWidth,
    sideways: document.querySelector('.main-content')?.scrollLeft ?? 0,
  };
}

/** Walks the screen with Tab from the top; returns the problems found. */
async function keyboardWalk(page) {
  const problems = [];
  await page.evaluate(() => document.activeElement?.blur?.());
  const seen = new Set();
  for (let i = 0; i < kMaxTabs; i += 1) {
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(focusedElement);
    if (!focused) continue;
    if (seen.has(focused.what)) break;
    seen.add(focused.what);
    if (!focused.visibleFocus) problems.push(`no visible focus: ${focused.what}`);
    if (!focused.named) problems.push(`no accessible name: ${focused.what}`);
    if (focused.hidden) problems.push(`focus in a hidden part: ${focused.what}`);
    if (focused.outsideDialog) problems.push(`focus outside the open dialog: ${focused.what}`);
    if (focused.offscreen) problems.push(`focus outside the window: ${focused.what}`);
    if (focused.sideways !== 0)
      problems.push(`the shell scrolled sideways by ${focused.sideways} px at ${focused.what}`);
  }
  return problems;
}

/**
 * Audits what the page shows now as `name`, in both themes, and leaves it in the dark theme; the
 * problems found, each led by the screen's name.
 * Transitions are switched off first, so that every colour is read at its end value.
 */
export async function auditScreen(page, name) {
  await page.addStyleTag({
    content: '*, *::before, *::after { transition: none !important; animation: none !important; }',
  });
  const problems = [];
  for (const [theme, attribute] of kThemes) {
    await page.evaluate((a) => document.documentElement.setAttribute('data-theme', a), attribute);
    for (const violation of await axeViolations(page)) problems.push(`${theme}: ${violation}`);
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  problems.push(...(await keyboardWalk(page)));
  return problems.map((p) => `${name}: ${p}`);
}
