import type { ComponentChildren } from 'preact';

/** A column heading; `num` right-aligns a column of numbers. `false` leaves the column out. */
export type Column = ComponentChildren | { label: ComponentChildren; num: true } | false;

function isNum(c: Column): c is { label: ComponentChildren; num: true } {
  return typeof c === 'object' && c !== null && 'num' in c;
}

/** A data table with column headings, scrolling sideways inside its box on narrow screens. */
export function Table({ columns, striped, busy, children }: { columns: Column[]; striped?: boolean; busy?: boolean; children: ComponentChildren }) {
  return (
    <div class="table-wrap" aria-busy={busy}>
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
    </div>
  );
}
