import type { ComponentChildren } from 'preact';
import { ApiError, Unreachable } from '../api';
import { common, serverTexts } from '../texts';
import { Btn } from './controls';

/** The Russian words for a reason the server gives in English, when the dashboard knows it. */
export function russianReason(reason: string): string | null {
  const known = serverTexts[reason.trim()];
  if (known) return known;
  const internal = /^internal server error \(correlation id: ([^)]*)\)$/.exec(reason.trim());
  if (internal) return common.internalError(internal[1]);
  return null;
}

/**
 * A failure under a Russian lead. The server's own reason (any refusal that carries one, 4xx
 * or 5xx) is shown in Russian when the dashboard knows it, otherwise exactly as it came, as
 * text (it may echo what an operator or a device sent).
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
  const reason = (error instanceof ApiError ? error.text : error instanceof Error ? error.message : String(error)).trim();
  const russian = reason ? russianReason(reason) : null;
  return (
    <div class="notice notice-error" role="alert">
      <p>
        {lead ?? common.refused}
        {russian && (
          <>
            {': '}
            {russian.split(/([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)/).map((part, i) => (i % 2 ? <code translate={false}>{part}</code> : part))}
          </>
        )}
        {reason && !russian && (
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
