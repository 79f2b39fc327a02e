// Keys every dialog shares: Escape closes the one that is open.

import { useEffect, useRef } from "preact/hooks";

// While the calling dialog is mounted, Escape calls `onEscape`. The newest dialog handles it
// first and takes the key, so one press closes one dialog.
export function useEscape(onEscape: () => void): void {
  const latest = useRef(onEscape);
  latest.current = onEscape;
  useEffect(() => {
    const handle = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || e.isComposing) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      latest.current();
    };
    // One window listener hands the key to the newest open dialog only.
    stack.push(handle);
    if (stack.length === 1) window.addEventListener("keydown", dispatch);
    return () => {
      const at = stack.lastIndexOf(handle);
      if (at >= 0) stack.splice(at, 1);
      if (stack.length === 0) window.removeEventListener("keydown", dispatch);
    };
  }, []);
}

const stack: ((e: KeyboardEvent) => void)[] = [];
function dispatch(e: KeyboardEvent) {
  stack[stack.length - 1]?.(e);
}
