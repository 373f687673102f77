// A scrolling box that puts only the items near its visible part into the document: the sidebar's
// lists can hold hundreds of messages or events, and painting them all would hold up the window.
// Each item's height is known beforehand (the sections' rows and cards have fixed heights).
import { useMemo, useState, type ReactNode } from "react";

/** Pixels above and below the visible part that are painted too, so scrolling shows no gaps. */
const OVERSCAN = 240;

export type WindowedProps<T> = {
  items: readonly T[];
  heightOf: (item: T) => number;
  keyOf: (item: T) => string;
  render: (item: T) => ReactNode;
  maxHeight: number;
  className?: string;
  role?: string;
  label?: string;
};

/** The first index whose item ends below `y` (offsets holds n + 1 increasing tops). */
function firstEndingBelow(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

export function Windowed<T>({ items, heightOf, keyOf, render, maxHeight, className, role, label }: WindowedProps<T>) {
  const [top, setTop] = useState(0);
  const offsets = useMemo(() => {
    const o = new Float64Array(items.length + 1);
    for (let i = 0; i < items.length; i++) o[i + 1] = o[i] + heightOf(items[i]);
    return o;
  }, [items, heightOf]);
  const total = offsets[items.length];
  const from = firstEndingBelow(offsets, top - OVERSCAN);
  const to = Math.min(items.length, firstEndingBelow(offsets, top + maxHeight + OVERSCAN) + 1);
  const shown: ReactNode[] = [];
  for (let i = from; i < to; i++) {
    shown.push(
      <div key={keyOf(items[i])} className="sec-win__item" style={{ top: offsets[i], height: offsets[i + 1] - offsets[i] }}>
        {render(items[i])}
      </div>,
    );
  }
  return (
    <div className={`sec-win ${className ?? ""}`} style={{ maxHeight }} role={role} aria-label={label} onScroll={(e) => setTop(e.currentTarget.scrollTop)}>
      <div className="sec-win__space" style={{ height: total }}>
        {shown}
      </div>
    </div>
  );
}
