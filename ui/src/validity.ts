// Messages of the browser's form checks in Russian. The browser words them in its own
// language, which the page's lang does not decide; each refused field gets its message from
// here instead, when the browser finds it invalid, and loses it as soon as it is edited or its
// form is submitted again (so that the browser judges the new value afresh).
import { validity as t } from './texts';

type Field = HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;

const isField = (x: unknown): x is Field => x instanceof HTMLInputElement || x instanceof HTMLSelectElement || x instanceof HTMLTextAreaElement;

/** The Russian message for what the browser found wrong with a field. */
export function russianValidity(el: Field): string {
  const v = el.validity;
  if (v.valueMissing && el.dataset.missingMessage) return el.dataset.missingMessage;
  if (v.valueMissing) return el instanceof HTMLSelectElement || (el instanceof HTMLInputElement && (el.type === 'checkbox' || el.type === 'radio')) ? t.choose : t.required;
  if (v.badInput) return el instanceof HTMLInputElement && el.type === 'number' ? t.number : t.bad;
  if (v.typeMismatch) return el instanceof HTMLInputElement && el.type === 'email' ? t.email : el instanceof HTMLInputElement && el.type === 'url' ? t.url : t.bad;
  if (v.patternMismatch) return el.dataset.patternMessage ?? t.pattern;
  if (v.rangeUnderflow && el instanceof HTMLInputElement) return t.min(el.min);
  if (v.rangeOverflow && el instanceof HTMLInputElement) return t.max(el.max);
  if (v.stepMismatch) return t.step;
  if (v.tooShort && !(el instanceof HTMLSelectElement)) return t.short(String(el.minLength));
  if (v.tooLong && !(el instanceof HTMLSelectElement)) return t.long(String(el.maxLength));
  return t.bad;
}

function clearForm(form: HTMLFormElement | null) {
  if (!form) return;
  for (const el of form.elements) if (isField(el)) el.setCustomValidity('');
}

export function installRussianValidity(doc: Document = document) {
  doc.addEventListener(
    'invalid',
    (e) => {
      const el = e.target;
      if (!isField(el)) return;
      el.setCustomValidity('');
      if (!el.validity.valid) el.setCustomValidity(russianValidity(el));
    },
    true,
  );
  const clear = (e: Event) => {
    if (isField(e.target)) e.target.setCustomValidity('');
  };
  doc.addEventListener('input', clear, true);
  doc.addEventListener('change', clear, true);
  // A submit button pressed (or Enter in a field, which presses it): every field of its form is
  // judged afresh, not by a message left from an earlier attempt.
  doc.addEventListener(
    'click',
    (e) => {
      const b = e.target instanceof Element ? e.target.closest('button,input[type=submit]') : null;
      if (b instanceof HTMLButtonElement || b instanceof HTMLInputElement) if (b.type === 'submit') clearForm(b.form);
    },
    true,
  );
}
