// The page's own tooltips: the `data-tooltip` text of the control under the pointer or with the
// keyboard focus, drawn in one box that stays inside the window. Unlike a `title`, it goes at once
// when its control goes (or changes, or is pressed), so it never sits over the control that took
// its place. The text is only a picture of the control's accessible name (aria-hidden).
import { useEffect, useRef } from 'preact/hooks';

// Shown after the pointer rests this long; at once for the keyboard.
const kHoverDelayMs = 400;
// Distance from the control and from the window's edges.
const kGapPx = 6;

function place(tip, target) {
  const r = target.getBoundingClientRect();
  const width = tip.offsetWidth;
  const height = tip.offsetHeight;
  const left = Math.min(Math.max(kGapPx, r.left + r.width / 2 - width / 2), window.innerWidth - width - kGapPx);
  // Beside the activity bar's buttons, else below the control, or above it near the bottom.
  let top = r.bottom + kGapPx;
  let x = left;
  if (target.closest('.activitybar')) {
    x = r.right + kGapPx;
    top = r.top + r.height / 2 - height / 2;
  } else if (top + height > window.innerHeight - kGapPx) {
    top = r.top - height - kGapPx;
  }
  tip.style.transform = `translate(${Math.round(x)}px, ${Math.round(Math.max(kGapPx, top))}px)`;
}

export function TooltipLayer() {
  const tip = useRef(null);

  useEffect(() => {
    let target = null;
    let timer = null;
    // Only a focus the user moved with Tab shows its tip: a dialog that takes the focus as it opens
    // must not cover its own content with one.
    let tabbing = false;
    const hide = () => {
      clearTimeout(timer);
      target = null;
      if (tip.current) tip.current.hidden = true;
    };
    const show = (element) => {
      const text = element.getAttribute('data-tooltip');
      if (!text || !tip.current) return;
      target = element;
      tip.current.textContent = text;
      tip.current.hidden = false;
      place(tip.current, element);
    };
    const onOver = (event) => {
      const element = event.target.closest?.('[data-tooltip]');
      if (element === target) return;
      hide();
      if (element) timer = setTimeout(() => element.isConnected && show(element), kHoverDelayMs);
    };
    const onFocus = (event) => {
      const element = event.target.closest?.('[data-tooltip]');
      hide();
      if (element && tabbing && element.matches(':focus-visible')) show(element);
    };
    const onKey = (event) => {
      tabbing = event.key === 'Tab';
    };
    const onPointer = () => {
      tabbing = false;
    };
    // The control went, changed its text, or was pressed: its tip goes with it.
    const observer = new MutationObserver(() => {
      if (target && (!target.isConnected || target.getAttribute('data-tooltip') !== tip.current?.textContent)) hide();
    });
    observer.observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ['data-tooltip'],
    });
    document.addEventListener('pointerover', onOver);
    document.addEventListener('focusin', onFocus);
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('pointerdown', onPointer, true);
    for (const type of ['pointerdown', 'keydown', 'focusout', 'scroll']) document.addEventListener(type, hide, true);
    return () => {
      hide();
      observer.disconnect();
      document.removeEventListener('pointerover', onOver);
      document.removeEventListener('focusin', onFocus);
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('pointerdown', onPointer, true);
      for (const type of ['pointerdown', 'keydown', 'focusout', 'scroll'])
        document.removeEventListener(type, hide, true);
    };
  }, []);

  return <div ref={tip} class="page-tooltip" role="presentation" aria-hidden="true" hidden />;
}
