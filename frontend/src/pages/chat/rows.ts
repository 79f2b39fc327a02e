// Which rows of a long chat are in the document. A chat kept for weeks holds thousands of
// messages, and every rendered bubble costs the web process its DOM, its Markdown and its
// listeners for as long as it stays. So only a window of rows around the view is rendered; the
// rows above and below it stand as spacers of their measured height (rows never rendered count
// as the average of those that were). Scrolling moves the window before its edge comes into
// view; what the user was looking at stays in place while rows come and go above it.

import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { Component, type ComponentChild, type ComponentType, type RefObject } from "preact";

// A row component that renders again only when one of its props is another value: a chunk of
// the streaming reply, or a page of history coming in, leaves the other rendered rows alone.
export function sameProps<P extends object>(render: (props: P) => ComponentChild): ComponentType<P> {
  return class extends Component<P> {
    shouldComponentUpdate(next: P): boolean {
      const now = this.props as Record<string, unknown>;
      const then = next as Record<string, unknown>;
      for (const k in then) if (then[k] !== now[k]) return true;
      for (const k in now) if (!(k in then)) return true;
      return false;
    }
    render(props: P): ComponentChild {
      return render(props);
    }
  };
}

// Rows kept in the document: what a tall window shows with room on both sides.
export const KEPT_ROWS = 100;
// The flex gap between rows (.chat-log and .chat-history); a spacer's height leaves one out.
export const ROW_GAP = 10;
const GAP = ROW_GAP;
// The height of a row before any was measured.
const FIRST_GUESS = 80;

export interface RowWindow {
  from: number; // the first rendered row
  to: number; // one past the last rendered row
  above: number; // the spacer before them, in pixels
  below: number; // the spacer after them
  onScroll: () => void;
}

// The rows rendered in the document carry data-row with their key.
const rendered = (root: HTMLElement) => [...root.querySelectorAll<HTMLElement>("[data-row]")];

// `keys` names every row in order; `follow` says the list keeps its end in view.
export function useRowWindow(list: RefObject<HTMLElement | null>, keys: string[], follow: RefObject<boolean>): RowWindow {
  const heights = useRef(new Map<string, number>());
  const start = useRef<string | null>(null); // the first rendered row while the list does not follow
  const anchor = useRef<{ key: string; top: number } | null>(null);
  const [, redraw] = useState(0);

  const n = keys.length;
  const span = Math.min(n, KEPT_ROWS);
  const at = start.current === null ? -1 : keys.indexOf(start.current);
  const from = follow.current || at < 0 ? n - span : Math.min(at, n - span);
  const to = from + span;

  let total = 0;
  for (const h of heights.current.values()) total += h;
  const guess = heights.current.size ? total / heights.current.size : FIRST_GUESS;
  const height = (i: number) => (heights.current.get(keys[i]) ?? guess) + GAP;
  let above = 0;
  for (let i = 0; i < from; i++) above += height(i);
  let below = 0;
  for (let i = to; i < n; i++) below += height(i);

  // The first rendered row that reaches into the view, and where it stands in it.
  const record = () => {
    const el = list.current;
    if (!el) return;
    const top = el.getBoundingClientRect().top;
    const row = rendered(el).find((r) => r.getBoundingClientRect().bottom > top);
    anchor.current = row ? { key: row.dataset.row!, top: row.getBoundingClientRect().top - top } : null;
  };

  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    // Rows that came, went or changed above the view leave what the user reads where it was.
    const a = anchor.current;
    if (!follow.current && a) {
      const row = rendered(el).find((r) => r.dataset.row === a.key);
      if (row) {
        const moved = row.getBoundingClientRect().top - el.getBoundingClientRect().top - a.top;
        if (Math.abs(moved) >= 1) el.scrollTop += moved;
      }
    }
    for (const row of rendered(el)) heights.current.set(row.dataset.row!, row.getBoundingClientRect().height);
    // Rows no longer in the chat (a reload replaced the list) take their heights with them.
    if (heights.current.size > n + KEPT_ROWS) {
      const live = new Set(keys);
      for (const k of [...heights.current.keys()]) if (!live.has(k)) heights.current.delete(k);
    }
    record();
  });

  const onScroll = () => {
    const el = list.current;
    if (!el) return;
    record();
    if (follow.current) {
      start.current = null;
      return;
    }
    // The rows in view, found by walking the heights down from the top of the list.
    const log = (el.firstElementChild as HTMLElement | null) ?? el;
    const top = el.scrollTop - log.offsetTop;
    const bottom = top + el.clientHeight;
    let y = 0;
    let first = -1;
    let last = n - 1;
    for (let i = 0; i < n; i++) {
      const h = height(i);
      if (first < 0 && y + h > top) first = i;
      if (y >= bottom) {
        last = i - 1;
        break;
      }
      y += h;
    }
    if (first < 0) first = Math.max(0, n - 1);
    last = Math.max(first, last);
    // Move the window only when the view nears one of its edges that is not the chat's own.
    const margin = Math.floor(span / 4);
    const nearTop = from > 0 && first < from + margin;
    const nearEnd = to < n && last >= to - margin;
    if (!nearTop && !nearEnd && first >= from && last < to) {
      if (start.current === null) start.current = keys[from] ?? null;
      return;
    }
    const middle = Math.floor((first + last) / 2);
    const next = Math.max(0, Math.min(n - span, middle - Math.floor(span / 2)));
    start.current = keys[next] ?? null;
    if (next !== from) redraw((v) => v + 1);
  };

  return { from, to, above, below, onScroll };
}
