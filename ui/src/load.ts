// Loading one answer for a screen, with its error and a way to load it again.
import { useCallback, useLayoutEffect, useRef, useState } from 'preact/hooks';

export interface Loaded<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  reload: () => void;
}

export function useLoad<T>(fetcher: (signal: AbortSignal) => Promise<T>, deps: unknown[]): Loaded<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const [round, setRound] = useState(0);
  const latest = useRef(fetcher);
  latest.current = fetcher;
  const shown = useRef<string | null>(null);

  // Started as soon as the page is built, not a frame later after it is painted.
  useLayoutEffect(() => {
    const abort = new AbortController();
    setLoading(true);
    // Other arguments (another page, other filters): drop the old answer rather than show it
    // under the new page's heading; a reload of the same keeps it on screen until replaced.
    const key = JSON.stringify(deps);
    if (shown.current !== null && shown.current !== key) setData(undefined);
    shown.current = key;
    latest
      .current(abort.signal)
      .then((d) => {
        if (abort.signal.aborted) return;
        setData(d);
        setError(null);
      })
      .catch((e) => {
        if (abort.signal.aborted) return;
        setError(e);
      })
      .finally(() => {
        if (!abort.signal.aborted) setLoading(false);
      });
    return () => abort.abort();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, round]);

  const reload = useCallback(() => setRound((r) => r + 1), []);
  return { data, error, loading, reload };
}
