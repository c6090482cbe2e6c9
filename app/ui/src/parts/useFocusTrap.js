// Keeps the keyboard inside an open dialog or panel: the focus goes in when it opens (to the first
// element marked data-autofocus, else the first control, else the box itself), Tab and Shift+Tab
// wrap around inside it, Escape closes it, and the element that had the focus before it opened gets
// it back when it closes.
import { useEffect, useRef } from 'preact/hooks';
import { kFocusable, trapTarget } from '../lib/focus.js';

const visible = (element) => element.getClientRects().length > 0;

function focusables(box) {
  return [...box.querySelectorAll(kFocusable)].filter(visible);
}

/** `ref` is the box; `onClose` is called on Escape (null: Escape does nothing); `active` turns it on. */
export function useFocusTrap(ref, onClose, active = true) {
  const close = useRef(onClose);
  close.current = onClose;
  // The opener is taken while the box is drawn for the first time: once it is shown, what lies
  // behind it turns inert and drops the focus.
  const opener = useRef(null);
  const wasActive = useRef(false);
  if (active && !wasActive.current) opener.current = document.activeElement;
  wasActive.current = active;

  useEffect(() => {
    const box = ref.current;
    if (!active || !box) return undefined;
    const back = opener.current;
    const first = box.querySelector('[data-autofocus]') ?? focusables(box)[0] ?? box;
    first.focus({ preventScroll: true });
    // A box that is still becoming visible (a panel sliding in) may refuse it once: again next frame.
    const retry =
      document.activeElement === first ? null : requestAnimationFrame(() => first.focus({ preventScroll: true }));

    const onKeyDown = (event) => {
      // A select's own Escape closes its list, not the dialog around it.
      if (event.key === 'Escape' && close.current && event.target.tagName !== 'SELECT') {
        event.preventDefault();
        event.stopPropagation();
        close.current();
        return;
      }
      if (event.key !== 'Tab') return;
      const list = focusables(box);
      const target = trapTarget(list.length, list.indexOf(document.activeElement), event.shiftKey);
      if (target === null) return;
      event.preventDefault();
      list[target].focus();
    };
    // A focus that lands outside the box (a click on the backdrop) is brought back in.
    const onFocusIn = (event) => {
      if (!box.contains(event.target)) (focusables(box)[0] ?? box).focus({ preventScroll: true });
    };
    // A focused control that goes while the box is open (its content redrawn) leaves the focus
    // nowhere, and no event says so: it comes back to the box's first control.
    const observer = new MutationObserver(() => {
      if (document.activeElement === document.body || document.activeElement === null) {
        (focusables(box)[0] ?? box).focus({ preventScroll: true });
      }
    });
    observer.observe(box, { childList: true, subtree: true });
    box.addEventListener('keydown', onKeyDown);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      cancelAnimationFrame(retry);
      observer.disconnect();
      box.removeEventListener('keydown', onKeyDown);
      document.removeEventListener('focusin', onFocusIn);
      // The opener may have gone with the dialog's cause; then the focus stays where the page puts it.
      if (back instanceof HTMLElement && back.isConnected) {
        back.focus({ preventScroll: true });
        // Still inert at this moment (the shell is redrawn after the dialog goes): again next frame.
        if (document.activeElement !== back)
          requestAnimationFrame(() => back.isConnected && back.focus({ preventScroll: true }));
      }
    };
  }, [active]);
}
