// Where JSON text goes wrong, in the dashboard's own words. The browser's parse message is in
// its own language and wording (and not every message carries a position), so the text the
// browser refused is walked once more here to find the first fault and what it is.
import { jsonCheck as t, type ReasonPart } from './texts';

type Fault = { at: number; what: ReasonPart[] };

class Stop {
  constructor(readonly fault: Fault) {}
}

/** The first fault of JSON text that does not parse, or null when none is found. */
export function jsonFault(text: string): Fault | null {
  let i = 0;
  const fail = (what: ReasonPart[], at = i): never => {
    throw new Stop({ at, what });
  };
  const unexpected = (): never => (i >= text.length ? fail([t.end]) : fail(t.unexpected(text[i])));
  const space = () => {
    while (i < text.length && ' \t\n\r'.includes(text[i])) i++;
  };
  const word = (w: string) => {
    for (const c of w) {
      if (text[i] !== c) unexpected();
      i++;
    }
  };
  const string = () => {
    i++; // the opening quote
    for (;;) {
      if (i >= text.length) fail([t.end]);
      const c = text[i];
      if (c === '"') {
        i++;
        return;
      }
      if (c < ' ') fail([t.control]);
      if (c === '\\') {
        const e = text[i + 1];
        if (e === 'u') {
          if (!/^[0-9A-Fa-f]{4}$/.test(text.slice(i + 2, i + 6))) fail([t.escape]);
          i += 6;
        } else if (e !== undefined && '"\\/bfnrt'.includes(e)) {
          i += 2;
        } else {
          fail([t.escape]);
        }
        continue;
      }
      i++;
    }
  };
  const number = () => {
    const m = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(i));
    if (!m) fail([t.number]);
    i += m![0].length;
    // A number runs into what cannot follow it, as in 01 or 1.
    if (i < text.length && /[0-9.eE+-]/.test(text[i])) fail([t.number]);
  };
  const value = (): void => {
    space();
    const c = text[i];
    if (c === '{') {
      i++;
      space();
      if (text[i] === '}') {
        i++;
        return;
      }
      for (;;) {
        space();
        if (text[i] !== '"') fail(i >= text.length ? [t.end] : [t.key]);
        string();
        space();
        if (text[i] !== ':') fail(i >= text.length ? [t.end] : [t.colon]);
        i++;
        value();
        space();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === '}') {
          i++;
          return;
        }
        fail(i >= text.length ? [t.end] : [t.commaOr('}')]);
      }
    }
    if (c === '[') {
      i++;
      space();
      if (text[i] === ']') {
        i++;
        return;
      }
      for (;;) {
        value();
        space();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === ']') {
          i++;
          return;
        }
        fail(i >= text.length ? [t.end] : [t.commaOr(']')]);
      }
    }
    if (c === '"') return string();
    if (c === 't') return word('true');
    if (c === 'f') return word('false');
    if (c === 'n') return word('null');
    if (c === '-' || (c >= '0' && c <= '9')) return number();
    unexpected();
  };
  try {
    value();
    space();
    if (i < text.length) fail([t.extra]);
    return null;
  } catch (e) {
    if (e instanceof Stop) return e.fault;
    throw e;
  }
}

/** What is wrong with JSON text the browser refused, and where (line and column from 1). */
export function jsonFaultText(text: string): ReasonPart[] {
  const fault = jsonFault(text);
  if (!fault) return [t.unknown];
  const before = text.slice(0, fault.at);
  const line = before.split('\n').length;
  const column = fault.at - (before.lastIndexOf('\n') + 1) + 1;
  return [...fault.what, t.where(line, column)];
}
