import type { ComponentChildren } from 'preact';
import { ApiError, Unreachable } from '../api';
import { common } from '../texts';
import { Btn } from './controls';

/**
 * A failure under a Russian lead. The server's own reason is English plain text and is shown
 * exactly as it came, as text (it may echo what an operator or a device sent).
 */
export function ErrorNotice({ error, lead, retry }: { error: unknown; lead?: string; retry?: () => void }) {
  if (!error) return null;
  if (error instanceof Unreachable) {
    return (
      <div class="notice notice-error" role="alert">
        <p>{common.unreachable}</p>
        {retry && (
          <Btn c="secondary" onClick={retry}>
            {common.retry}
          </Btn>
        )}
      </div>
    );
  }
  const reason = error instanceof ApiError ? error.text : error instanceof Error ? error.message : String(error);
  return (
    <div class="notice notice-error" role="alert">
      <p>
        {lead ?? common.refused}
        {reason && (
          <>
            {': '}
            <span class="server-text" translate={false}>
              {reason}
            </span>
          </>
        )}
      </p>
      {retry && (
        <Btn c="secondary" onClick={retry}>
          {common.retry}
        </Btn>
      )}
    </div>
  );
}

export function Success({ children }: { children: ComponentChildren }) {
  return (
    <div class="notice notice-ok" role="status">
      {children}
    </div>
  );
}

/** Marks data that came from the network: shown as text, and never translated or checked for language. */
export function Raw({ children, class: cls }: { children: ComponentChildren; class?: string }) {
  return (
    <span translate={false} class={cls}>
      {children}
    </span>
  );
}

/** The name of what a button acts on, for screen readers only (the row shows it already). */
export const Named = ({ children }: { children: ComponentChildren }) => (
  <span class="visually-hidden">
    {' '}
    <Raw>{children}</Raw>
  </span>
);
