import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';

/**
 * A section opened by its button. Its content is built only once it is opened: a list page
 * with closed forms above it then costs the browser no more than the list.
 */
export function Disclosure({ label, children }: { label: string; children: ComponentChildren }) {
  const [open, setOpen] = useState(false);
  return (
    <details onToggle={(e) => setOpen(e.currentTarget.open)}>
      <summary role="button" class="secondary outline">
        {label}
      </summary>
      {open && children}
    </details>
  );
}
