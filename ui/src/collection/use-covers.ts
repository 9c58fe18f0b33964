// The collection's cover images: which covers the table can show, and asking for the missing ones
// through the page's background queue, a few at a time, however long the collection.
import { onScopeDispose, reactive, type Ref } from 'vue';
import { call, type LibraryRow } from '../bridge/commands';
import { logInBackground } from '../shared/log';
import { errorText } from '../shared/replies';
import { useBackgroundCalls } from '../shared/use-background-calls';
import { prodNum } from './library-rows';

/**
 * A cover the table shows: "stored" when its file was found (this view never asks for it again),
 * "fetched" once the core answered its fetch, which may have failed, so the next load looks again.
 * A new revision makes its image anew.
 */
export interface ShownCover {
  state: 'stored' | 'fetched';
  revision: number;
}

export const coverFile = (dataDir: string, n: number) => `${dataDir}/covers/${n}.png`;

// Covers arrive by the dozen a second, and each image added lays the whole table out again: in a
// table of thousands that kept the page's thread busy more than the calls did. They are shown
// together, at most this often; the first one after a quiet spell at once.
const SHOW_EVERY_MS = 250;

export function useCovers(dataDir: Ref<string>) {
  const background = useBackgroundCalls();
  // Each row's image reads only its own entry, so one cover arriving redraws one row, not the table.
  const shown = reactive(new Map<number, ShownCover>());
  // The fetches waited for: a reload that joins one still under way hears its answer once.
  const waited = new Set<Promise<unknown>>();
  const arrived = new Map<number, ShownCover['state']>();
  let showTimer: ReturnType<typeof setTimeout> | null = null;
  let lastShown = -Infinity;
  onScopeDispose(() => {
    if (showTimer !== null) clearTimeout(showTimer);
  });

  function showArrived(): void {
    showTimer = null;
    lastShown = Date.now();
    for (const [n, state] of arrived) shown.set(n, { state, revision: (shown.get(n)?.revision ?? 0) + 1 });
    arrived.clear();
  }

  function arrive(n: number, state: ShownCover['state']): void {
    arrived.set(n, state);
    if (showTimer !== null) return;
    showTimer = setTimeout(showArrived, Math.max(0, lastShown + SHOW_EVERY_MS - Date.now()));
  }

  /** Looks for the cover file of every row and fetches the missing ones, once the folder is known. */
  function fetchMissing(rows: LibraryRow[]): void {
    const dir = dataDir.value;
    if (dir === '') return;
    for (const row of rows) {
      const n = prodNum(row);
      if ((arrived.get(n) ?? shown.get(n)?.state) === 'stored') continue;
      const fetched = background.run(`fetch_cover_art ${n}`, async () => {
        if (await call('path_exists', { path: coverFile(dir, n) })) return 'stored' as const;
        await call('fetch_cover_art', { prodNum: n });
        return 'fetched' as const;
      });
      if (waited.has(fetched)) continue;
      waited.add(fetched);
      fetched
        .then(
          (state) => arrive(n, state),
          (e: unknown) => {
            if (background.gone) return;
            logInBackground('LIBRARY ERROR', `cannot fetch the cover art of ${n}: ${errorText(e)}`);
          },
        )
        .finally(() => waited.delete(fetched));
    }
  }

  /** A cover whose file is missing after all (its fetch failed in the core) shows no broken image. */
  function missing(n: number): void {
    shown.delete(n);
  }

  return { shown, fetchMissing, missing };
}
