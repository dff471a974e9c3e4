import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { common } from '../texts';

/** A column heading; `num` right-aligns a column of numbers. `false` leaves the column out. */
export type Column = ComponentChildren | { label: ComponentChildren; num: true } | false;

function isNum(c: Column): c is { label: ComponentChildren; num: true } {
  return typeof c === 'object' && c !== null && 'num' in c;
}

/**
 * A box that scrolls its wide content sideways and shows that it does: a phone hides its
 * scrollbars until the content moves, so while part of the content is out of sight a line above
 * says so and the side that hides it fades out. Content that changes width (a row's details
 * opened) is followed.
 */
export function ScrollBox({ busy, children }: { busy?: boolean; children: ComponentChildren }) {
  const box = useRef<HTMLDivElement>(null);
  const [hidden, setHidden] = useState({ left: false, right: false });
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      // A pixel of rounding is not content out of sight.
      const left = el.scrollLeft > 1;
      const right = el.scrollLeft + el.clientWidth < el.scrollWidth - 1;
      setHidden((h) => (h.left === left && h.right === right ? h : { left, right }));
    };
    measure();
    el.addEventListener('scroll', measure, { passive: true });
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    for (const child of el.children) watch.observe(child);
    return () => {
      el.removeEventListener('scroll', measure);
      watch.disconnect();
    };
  }, []);
  const scrolls = hidden.left || hidden.right;
  return (
    <div class="table-scroll" data-hidden-left={hidden.left || undefined} data-hidden-right={hidden.right || undefined}>
      {scrolls && <p class="scroll-hint">{common.scrollHint}</p>}
      <div class="table-frame">
        {/* Focusable while it scrolls, so that the keyboard can scroll it too. */}
        <div class="table-wrap" ref={box} aria-busy={busy} tabIndex={scrolls ? 0 : undefined}>
          {children}
        </div>
      </div>
    </div>
  );
}

/** A data table with column headings, scrolling sideways inside its box on narrow screens. */
export function Table({ columns, striped, busy, children }: { columns: Column[]; striped?: boolean; busy?: boolean; children: ComponentChildren }) {
  return (
    <ScrollBox busy={busy}>
      <table class={striped ? 'striped' : undefined}>
        <thead>
          <tr>
            {columns
              .filter((c) => c !== false)
              .map((c, i) =>
                isNum(c) ? (
                  <th key={i} scope="col" class="num">
                    {c.label}
                  </th>
                ) : (
                  <th key={i} scope="col">
                    {c}
                  </th>
                ),
              )}
          </tr>
        </thead>
        <tbody>{children}</tbody>
      </table>
    </ScrollBox>
  );
}
