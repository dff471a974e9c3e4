import { useEffect, useRef } from 'preact/hooks';
import { common } from '../texts';
import { Btn } from './controls';

/**
 * A modal question before a destructive step (deletes, clearing, restart). The dialog element
 * keeps focus inside while open and closes on Escape, which counts as a refusal.
 */
export function Confirm({ open, text, confirmLabel, onConfirm, onCancel }: { open: boolean; text: string; confirmLabel?: string; onConfirm: () => void; onCancel: () => void }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) d.showModal();
    if (!open && d.open) d.close();
  }, [open]);
  return (
    <dialog ref={ref} onCancel={(e) => { e.preventDefault(); onCancel(); }} aria-labelledby="confirm-title">
      <article>
        <h2 id="confirm-title">{common.confirmTitle}</h2>
        <p>{text}</p>
        <footer>
          <Btn c="secondary" onClick={onCancel}>
            {common.cancel}
          </Btn>
          <Btn c="" onClick={onConfirm}>
            {confirmLabel ?? common.confirm}
          </Btn>
        </footer>
      </article>
    </dialog>
  );
}
