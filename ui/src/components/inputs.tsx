// Own stand-ins for the browser's time and file controls, whose texts and layout follow the
// browser's language rather than the page's: plain text fields with the form written out, and
// a file chooser whose button and summary are the page's own words.
import type { InputHTMLAttributes } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { controls as t, validity } from '../texts';

interface TextProps {
  name?: string;
  value: string;
  required?: boolean;
  onInput: InputHTMLAttributes<HTMLInputElement>['onInput'];
  'aria-describedby'?: string;
}

/** A time of day as HH:MM, or HH:MM:SS with `seconds`. */
export function TimeInput({ seconds, ...p }: TextProps & { seconds?: boolean }) {
  return (
    <input
      {...p}
      inputMode="numeric"
      autoComplete="off"
      pattern={seconds ? '([01][0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9])?' : '([01][0-9]|2[0-3]):[0-5][0-9]'}
      placeholder={seconds ? t.timeSecondsPlaceholder : t.timePlaceholder}
      data-pattern-message={validity.time}
    />
  );
}

/** A moment in the browser's zone as YYYY-MM-DD HH:MM (a "T" between them is read too). */
export function DateTimeInput(p: TextProps) {
  return (
    <input
      {...p}
      autoComplete="off"
      pattern="[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}"
      placeholder={t.dateTimePlaceholder}
      data-pattern-message={validity.dateTime}
    />
  );
}

/** The Date a DateTimeInput's text stands for, or null when it stands for none. */
export function parseLocal(text: string): Date | null {
  const m = /^\s*(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})\s*$/.exec(text);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]));
  return Number.isNaN(d.getTime()) || d.getDate() !== Number(m[3]) ? null : d;
}

/**
 * Files to send: the browser's chooser stays in the page (labelled, reachable by keyboard) but
 * hidden; a button opens it, and a line says what is chosen.
 */
export function FilePicker({ id, label, onFiles }: { id: string; label: string; onFiles: (files: File[]) => void }) {
  const input = useRef<HTMLInputElement>(null);
  const [names, setNames] = useState<string[]>([]);
  return (
    <div class="file-picker">
      <span id={`${id}-label`}>{label}</span>
      <div class="file-picker-row">
        <input
          ref={input}
          id={id}
          type="file"
          multiple
          class="visually-hidden"
          tabIndex={-1}
          aria-labelledby={`${id}-label`}
          onChange={(e) => {
            const files = [...(e.currentTarget.files ?? [])];
            setNames(files.map((f) => f.name));
            onFiles(files);
          }}
        />
        <button type="button" class="secondary outline" aria-describedby={`${id}-chosen`} onClick={() => input.current?.click()}>
          {t.chooseFiles}
        </button>
        <small id={`${id}-chosen`}>{names.length === 0 ? t.noFiles : names.length === 1 ? <span translate={false}>{names[0]}</span> : t.files(names.length)}</small>
      </div>
    </div>
  );
}
