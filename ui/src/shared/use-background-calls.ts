// A component's way into the page's background queue: its calls that still wait when the
// component goes (a logout ends the collection) are dropped, so they hold up nobody after it.
import { onScopeDispose } from 'vue';
import { backgroundCalls, type BackgroundCallOptions } from './background-calls';

export interface ComponentBackgroundCalls {
  run<T>(key: string, work: () => Promise<T>, options?: Omit<BackgroundCallOptions, 'signal'>): Promise<T>;
  /** Whether the component has gone: a rejection then is the drop, nothing to report. */
  readonly gone: boolean;
}

export function useBackgroundCalls(): ComponentBackgroundCalls {
  const lifetime = new AbortController();
  onScopeDispose(() => lifetime.abort());
  return {
    run: (key, work, options = {}) => backgroundCalls.run(key, work, { ...options, signal: lifetime.signal }),
    get gone() {
      return lifetime.signal.aborted;
    },
  };
}
