// The smallest building blocks, shared so that the many buttons and inputs of the screens cost
// the script one call each rather than their full attributes every time.
import type { ButtonHTMLAttributes } from 'preact';

/** A button that does not submit; `c` is its style, a quiet outlined one unless told. */
export const Btn = ({ c = 'secondary outline', ...p }: ButtonHTMLAttributes<HTMLButtonElement> & { c?: string }) => <button type="button" class={c} {...p} />;

/** What an input, text area or choice holds. */
export const val = (e: { currentTarget: { value: string } }) => e.currentTarget.value;

/** A form's submit button, shown busy and not pressable while its request runs. */
export const Submit = ({ busy, ...p }: ButtonHTMLAttributes<HTMLButtonElement> & { busy?: boolean }) => <button type="submit" aria-busy={busy} disabled={busy} {...p} />;

/** Whether a checkbox is ticked. */
export const chk = (e: { currentTarget: { checked: boolean } }) => e.currentTarget.checked;
