// The journal of changes made through the API (administrators only): who did what and when,
// filtered and paged by the server. Everything in an entry came from a request: shown as text.
import { Raw } from '../components/notice';
import { formatTime } from '../format';
import { ChoiceFilter, FilterForm, FlagFilter, ListPager, TextFilter, TimeFilter, ListBody, useServerList } from '../list';
import { common, journal as t, permissionAreas } from '../texts';
import type { JournalEntry, Paged } from '../types';
import type { ScreenDef } from './registry';

const PAGE_SIZE = 50;

// The server shortens long values in an entry's details to Russian summaries with a fixed word
// form ("[1 элементов]", "{2 полей}", "… (300 симв.)", "(изменено, 250 симв.)"); they are
// shown here with the word form their count takes.
const SUMMARIES: [RegExp, (m: RegExpExecArray) => string][] = [
  [/^\[(\d+) элементов\]$/, (m) => t.items(Number(m[1]))],
  [/^\{(\d+) полей\}$/, (m) => t.fields(Number(m[1]))],
  [/^\(изменено, (\d+) симв\.\)$/, (m) => t.changedSize(Number(m[1]))],
  [/^([\s\S]*)… \((\d+) симв\.\)$/, (m) => `${m[1]}… (${t.chars(Number(m[2]))})`],
];

function summary(text: string): string | null {
  for (const [re, words] of SUMMARIES) {
    const m = re.exec(text);
    if (m) return words(m);
  }
  return null;
}

/** One value of the details: summaries in words, other texts as they are, the rest as JSON. */
function valueText(v: unknown): string {
  if (v === null || v === undefined) return t.nothing;
  if (typeof v === 'string') return summary(v) ?? v;
  return JSON.stringify(v, (_, x) => (typeof x === 'string' ? (summary(x) ?? x) : x));
}

type Change = { old: unknown; new: unknown };
const isChange = (v: unknown): v is Change => typeof v === 'object' && v !== null && !Array.isArray(v) && Object.keys(v).sort().join() === 'new,old';
const scalar = (v: unknown) => v === null || ['string', 'number', 'boolean'].includes(typeof v);

/** What one change did: the elements a list gained and lost, or the value before and after. */
function ChangeText({ c }: { c: Change }) {
  const before: unknown = c.old;
  const after: unknown = c.new;
  if (Array.isArray(before) && Array.isArray(after) && [...before, ...after].every(scalar)) {
    const key = (x: unknown) => JSON.stringify(x);
    const gained = after.filter((x) => !before.map(key).includes(key(x)));
    const lost = before.filter((x) => !after.map(key).includes(key(x)));
    if (gained.length + lost.length > 0) {
      return (
        <>
          {gained.length > 0 && (
            <>
              {t.added}: <Raw>{gained.map(valueText).join(', ')}</Raw>
            </>
          )}
          {gained.length > 0 && lost.length > 0 && '; '}
          {lost.length > 0 && (
            <>
              {t.removed}: <Raw>{lost.map(valueText).join(', ')}</Raw>
            </>
          )}
        </>
      );
    }
  }
  if (c.old === null || c.old === undefined) {
    return (
      <>
        {t.added}: <Raw>{valueText(c.new)}</Raw>
      </>
    );
  }
  if (c.new === null || c.new === undefined) {
    return (
      <>
        {t.removed} ({t.was}: <Raw>{valueText(c.old)}</Raw>)
      </>
    );
  }
  return (
    <>
      {t.was}: <Raw>{valueText(c.old)}</Raw> → {t.now}: <Raw>{valueText(c.new)}</Raw>
    </>
  );
}

/** An entry's details: each member with what changed in it (or its value), or the details as sent. */
function Details({ d }: { d: unknown }) {
  if (isChange(d)) {
    return (
      <p class="details">
        <ChangeText c={d} />
      </p>
    );
  }
  if (typeof d === 'object' && d !== null && !Array.isArray(d)) {
    const entries = Object.entries(d);
    if (entries.length > 0) {
      return (
        <ul class="details">
          {entries.map(([name, v]) => (
            <li key={name}>
              <Raw class="mono">{name}</Raw>: {isChange(v) ? <ChangeText c={v} /> : <Raw>{valueText(v)}</Raw>}
            </li>
          ))}
        </ul>
      );
    }
  }
  return (
    <pre class="details" translate={false}>
      {JSON.stringify(d, (_, x) => (typeof x === 'string' ? (summary(x) ?? x) : x), 1)}
    </pre>
  );
}
const DOMAINS: Record<string, string> = { ...permissionAreas, ...t.extraDomains };

const FILTER_KEYS = ['search', 'domain', 'username', 'since', 'until', 'sort_by', 'sort_dir'] as const;
function Journal() {
  const l = useServerList({ path: '/api/journal', keys: FILTER_KEYS, pageSize: PAGE_SIZE, items: (a: Paged<JournalEntry>) => a.items });
  const { items } = l;

  return (
    <section>
      <h1>{t.title}</h1>
      <FilterForm label={t.filters} l={l}>
        {(f, set) => (
          <>
            <TextFilter label={t.search} name="search" search f={f} set={set} />
            <ChoiceFilter label={t.domain} name="domain" f={f} set={set} options={[['', t.anyDomain], ...Object.entries(DOMAINS)]} />
            <TextFilter label={t.username} name="username" f={f} set={set} />
            <TimeFilter label={t.since} name="since" f={f} set={set} />
            <TimeFilter label={t.until} name="until" f={f} set={set} />
            <ChoiceFilter label={t.sort} name="sort_by" f={f} set={set} options={[['', t.sortTime], ['username', t.sortUser], ['domain', t.sortDomain], ['action', t.sortAction]]} />
            <fieldset>
              <FlagFilter label={t.ascending} name="sort_dir" value="asc" f={f} set={set} />
            </fieldset>
          </>
        )}
      </FilterForm>
      <ListBody l={l} empty={t.empty} columns={[t.time, t.username, t.domain, t.action, t.object, t.request, t.details]} striped>
        {items.map((e) => (
          <tr key={e.id}>
            <td>{formatTime(e.ts)}</td>
            <td>
              <Raw>{e.username}</Raw>
            </td>
            <td>{DOMAINS[e.domain] ?? <Raw>{e.domain}</Raw>}</td>
            <td>
              <Raw>{e.action}</Raw>
            </td>
            <td>{e.object !== null ? <Raw>{e.object}</Raw> : common.none}</td>
            <td>
              <Raw class="mono">{`${e.method} ${e.path}`}</Raw>
            </td>
            <td>
              {e.details === null || e.details === undefined ? (
                common.none
              ) : (
                <Details d={e.details} />
              )}
            </td>
          </tr>
        ))}
      </ListBody>
      <ListPager l={l} />
    </section>
  );
}

export const journalScreen: ScreenDef = { pattern: '/journal', title: t.title, nav: t.title, admin: true, component: Journal };
