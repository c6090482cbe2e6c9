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

  useEffect(() => {
    const box = ref.current;
    if (!active || !box) return undefined;
    const opener = document.activeElement;
    const first = box.querySelector('[data-autofocus]') ?? focusables(box)[0] ?? box;
    first.focus({ preventScroll: true });

    const onKeyDown = (event) => {
      if (event.key === 'Escape' && close.current) {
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
    box.addEventListener('keydown', onKeyDown);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      box.removeEventListener('keydown', onKeyDown);
      document.removeEventListener('focusin', onFocusIn);
      // The opener may have gone with the dialog's cause; then the focus stays where the page puts it.
      if (opener instanceof HTMLElement && opener.isConnected) opener.focus({ preventScroll: true });
    };
  }, [active]);
}
