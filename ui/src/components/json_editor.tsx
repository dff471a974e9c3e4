import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { common } from '../texts';
import { jsonFaultText } from '../json_check';
import { ErrorNotice, OwnMessage, Success } from './notice';
import { Btn, val, Submit } from './controls';

/** Text that is not JSON, caught before anything is sent: what is wrong and where, in Russian. */
class JsonError extends OwnMessage {}

/**
 * A record edited as JSON text and saved whole. The server checks it and says what it refused;
 * that text is shown as it came, so the operator can find the faulty member.
 */
export function JsonEditor({
  id,
  heading,
  label,
  hint,
  value,
  save,
  saveLabel,
  saved: savedText,
  failed,
  onClose,
  children,
}: {
  id: string;
  heading: ComponentChildren;
  label: string;
  hint?: string;
  value: unknown;
  save: (doc: unknown) => Promise<unknown>;
  saveLabel: string;
  saved: string;
  failed: string;
  onClose: () => void;
  children?: ComponentChildren;
}) {
  const [text, setText] = useState(() => JSON.stringify(value, null, 2));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [saved, setSaved] = useState(false);

  function parsed(): unknown {
    try {
      return JSON.parse(text);
    } catch {
      throw new JsonError(jsonFaultText(text));
    }
  }

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setSaved(false);
    try {
      // A save may answer the record as stored (with its new id, say): edit that from now on.
      const stored = await save(parsed());
      if (stored !== undefined && stored !== null) setText(JSON.stringify(stored, null, 2));
      setSaved(true);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  function format() {
    setError(null);
    try {
      setText(JSON.stringify(parsed(), null, 2));
    } catch (err) {
      setError(err);
    }
  }

  return (
    <form onSubmit={submit} aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{heading}</h2>
      <label>
        {label}
        <textarea
          class="json-editor"
          name={id}
          rows={20}
          spellcheck={false}
          autocomplete="off"
          translate={false}
          value={text}
          aria-describedby={hint ? `${id}-hint` : undefined}
          onInput={(e) => {
            setText(val(e));
            setSaved(false);
          }}
        />
      </label>
      {hint && <small id={`${id}-hint`}>{hint}</small>}
      <ErrorNotice error={error} lead={error instanceof JsonError ? common.badJson : failed} />
      {saved && <Success>{savedText}</Success>}
      <div class="row-actions">
        <Submit busy={busy}>
          {saveLabel}
        </Submit>
        <Btn c="secondary" onClick={format}>
          {common.format}
        </Btn>
        {children}
        <Btn onClick={onClose}>
          {common.closeEditor}
        </Btn>
      </div>
    </form>
  );
}
