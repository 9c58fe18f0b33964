// The short queue every background call of the page goes through (cover fetches, path checks and
// the failure reports they write): a few in flight at once, and a call asked again while pending joins it.
//
// A collection of thousands of libraries would otherwise ask for everything at once: the core
// refuses commands past its 256 task threads, and a browser refuses requests past its own bounds
// (net::ERR_INSUFFICIENT_RESOURCES) while keeping only about six connections per host anyway.
import { backgroundCallLimit } from '../bridge';

export interface BackgroundCallOptions {
  /** Waits only behind other calls marked so: what the page shows at once is not held up by a long line of covers. */
  ahead?: boolean;
  /**
   * The asker's lifetime: once it is aborted, a call still waiting that nobody else wants is
   * dropped and rejects with the signal's reason; a running call is let finish.
   */
  signal?: AbortSignal;
}

export interface BackgroundCalls {
  /**
   * Runs `work` once fewer than the limit are running. While a call of the same key is waiting or
   * running, its promise is answered instead and `work` is dropped, so a reload that asks again
   * for what is still under way waits for the same answer.
   */
  run<T>(key: string, work: () => Promise<T>, options?: BackgroundCallOptions): Promise<T>;
  /** Calls started and not yet settled. */
  readonly running: number;
  /** Calls waiting for a free slot. */
  readonly waiting: number;
}

interface Waiting {
  key: string;
  start(): void;
  drop(reason: unknown): void;
  // Who asked; the call is abandoned when every one of them is gone (none: asked for good).
  askers: (AbortSignal | undefined)[];
}

/** A queue that runs at most `limit` calls at once (a function: read each time a call could start). */
export function createBackgroundCalls(limit: number | (() => number)): BackgroundCalls {
  const most = typeof limit === 'number' ? () => limit : limit;
  // Invariant: `running` never exceeds the limit, and a call waits only while it would.
  let running = 0;
  const waitingAhead: Waiting[] = [];
  const waitingBehind: Waiting[] = [];
  // Every key waiting or running, with the promise its callers share; it leaves when the call settles.
  const pending = new Map<string, { answer: Promise<unknown>; waiting: Waiting | null }>();
  const watched = new WeakSet<AbortSignal>();

  function startNext(): void {
    while (running < most() && waitingAhead.length + waitingBehind.length > 0) {
      (waitingAhead.length > 0 ? waitingAhead : waitingBehind).shift()!.start();
    }
  }

  function dropAbandoned(reason: unknown): void {
    for (const line of [waitingAhead, waitingBehind]) {
      for (let i = line.length - 1; i >= 0; i--) {
        if (!line[i].askers.every((asker) => asker?.aborted === true)) continue;
        const [gone] = line.splice(i, 1);
        pending.delete(gone.key);
        gone.drop(reason);
      }
    }
  }

  function watch(signal: AbortSignal | undefined): void {
    if (!signal || watched.has(signal)) return;
    watched.add(signal);
    signal.addEventListener('abort', () => dropAbandoned(signal.reason), { once: true });
  }

  function run<T>(key: string, work: () => Promise<T>, options: BackgroundCallOptions = {}): Promise<T> {
    if (options.signal?.aborted) return Promise.reject(options.signal.reason);
    watch(options.signal);
    const joined = pending.get(key);
    if (joined) {
      joined.waiting?.askers.push(options.signal);
      return joined.answer as Promise<T>;
    }
    let entry!: Waiting;
    const answer = new Promise<T>((resolve, reject) => {
      entry = {
        key,
        askers: [options.signal],
        drop: reject,
        start() {
          running++;
          const started = pending.get(key);
          if (started) started.waiting = null;
          // The key is free again before any caller hears the answer, so one that asks anew from
          // its reaction starts a call of its own instead of joining the settled one.
          const done = (): void => {
            running--;
            pending.delete(key);
            startNext();
          };
          // A `work` that throws before its first await is a failed call like any other.
          new Promise<T>((settle) => settle(work())).then(
            (value) => {
              done();
              resolve(value);
            },
            (error: unknown) => {
              done();
              reject(error);
            },
          );
        },
      };
    });
    pending.set(key, { answer, waiting: entry });
    (options.ahead ? waitingAhead : waitingBehind).push(entry);
    startNext();
    return answer;
  }

  return {
    run,
    get running() {
      return running;
    },
    get waiting() {
      return waitingAhead.length + waitingBehind.length;
    },
  };
}

/** The page's one queue of background calls, as many at once as its shell takes. */
export const backgroundCalls: BackgroundCalls = createBackgroundCalls(backgroundCallLimit);
