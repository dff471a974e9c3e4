import { formatNumber } from '../format';
import { common } from '../texts';
import { Btn } from './controls';

/** Pages of a server-paged list; `page` counts from 1. */
export function Pager({ page, pageSize, total, onPage }: { page: number; pageSize: number; total: number; onPage: (page: number) => void }) {
  const pages = Math.max(1, Math.ceil(total / pageSize));
  return (
    <nav class="pager" aria-label={common.pager}>
      <Btn disabled={page <= 1} onClick={() => onPage(page - 1)}>
        {common.pagePrev}
      </Btn>
      <span aria-live="polite">
        {common.pageOf(page, pages)} · {common.totalCount(formatNumber(total))}
      </span>
      <Btn disabled={page >= pages} onClick={() => onPage(page + 1)}>
        {common.pageNext}
      </Btn>
    </nav>
  );
}
