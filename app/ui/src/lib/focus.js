// Keyboard focus inside a dialog or panel: which elements take the focus, and where Tab goes from
// the first or the last of them. Pure over a list, so that the rule runs the same in Node's tests.

// What a keyboard user can reach inside a container.
export const kFocusable =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/**
 * Where Tab (or Shift+Tab when `backwards`) sends the focus inside a trap of `count` elements whose
 * `index`-th holds it (-1: none of them): the index to focus, or null to let the browser move it.
 */
export function trapTarget(count, index, backwards) {
  if (count === 0) return null;
  if (index === -1) return backwards ? count - 1 : 0;
  if (backwards && index === 0) return count - 1;
  if (!backwards && index === count - 1) return 0;
  return null;
}
