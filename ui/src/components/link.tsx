import type { ComponentChildren } from 'preact';
import { navigate } from '../router';

/** An ordinary link that moves within the page instead of reloading it (unless opened elsewhere). */
export function Link({ href, children, current, class: cls }: { href: string; children: ComponentChildren; current?: boolean; class?: string }) {
  return (
    <a
      href={href}
      class={cls}
      aria-current={current ? 'page' : undefined}
      onClick={(e) => {
        if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
        e.preventDefault();
        navigate(href);
      }}
    >
      {children}
    </a>
  );
}
