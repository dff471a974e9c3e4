import type { ComponentChildren } from 'preact';
import { ApiError, Unreachable } from '../api';
import { common, serverPatterns, serverTexts, type ReasonPart } from '../texts';
import { Btn } from './controls';

/**
 * A refusal the dashboard words itself, in Russian (a check made before anything is sent); the
 * values it quotes from what was typed are kept apart, to be shown as they are.
 */
export class OwnMessage extends Error {
  readonly parts: ReasonPart[];
  constructor(parts: ReasonPart[] | string) {
    const list = typeof parts === 'string' ? [parts] : parts;
    super(list.map((p) => (typeof p === 'string' ? p : p.raw)).join(''));
    this.parts = list;
  }
}

/** The Russian words for a reason the server gives in English, when the dashboard knows it. */
export function russianReason(reason: string): ReasonPart[] | null {
  const text = reason.trim();
  const known = serverTexts[text];
  if (known) return [known];
  const internal = /^internal server error \(correlation id: ([^)]*)\)$/.exec(text);
  if (internal) return [common.internalError(internal[1])];
  for (const [pattern, russian] of serverPatterns) {
    const m = pattern.exec(text);
    if (m) return russian(...m.slice(1));
  }
  return null;
}

/**
 * A reason put in Russian: the dashboard's words (a configuration variable's name among them
 * set as code), and the values the server echoed as they came.
 */
export function ReasonText({ parts }: { parts: ReasonPart[] }) {
  return (
    <>
      {parts.map((part) =>
        typeof part === 'string' ? (
          part.split(/([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)/).map((piece, i) => (i % 2 ? <code translate={false}>{piece}</code> : piece))
        ) : (
          <Raw>{part.raw}</Raw>
        ),
      )}
    </>
  );
}

/** A text the server sent: in Russian when the dashboard knows it, otherwise as it came. */
export function ServerText({ text }: { text: string }) {
  const russian = russianReason(text);
  return russian ? (
    <ReasonText parts={russian} />
  ) : (
    <span class="server-text" translate={false}>
      {text}
    </span>
  );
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
  const russian = error instanceof OwnMessage ? error.parts : reason ? russianReason(reason) : null;
  return (
    <div class="notice notice-error" role="alert">
      <p>
        {lead ?? common.refused}
        {russian && (
          <>
            {': '}
            <ReasonText parts={russian} />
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
