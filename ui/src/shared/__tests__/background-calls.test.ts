import { describe, expect, test } from 'vitest';
import { settle } from '../../test-support/fake-bridge';
import { createBackgroundCalls } from '../background-calls';

// Work whose answers the test hands out, counting how many are under way at once.
class HeldWork {
  inFlight = 0;
  mostInFlight = 0;
  readonly started: string[] = [];
  private readonly held = new Map<string, { resolve(v: string): void; reject(e: unknown): void }>();

  for(key: string): () => Promise<string> {
    return () => {
      this.started.push(key);
      this.inFlight++;
      this.mostInFlight = Math.max(this.mostInFlight, this.inFlight);
      return new Promise<string>((resolve, reject) => this.held.set(key, { resolve, reject })).finally(() => {
        this.inFlight--;
      });
    };
  }

  async answer(key: string, error?: string): Promise<void> {
    const call = this.held.get(key)!;
    this.held.delete(key);
    if (error === undefined) call.resolve(`answer of ${key}`);
    else call.reject(error);
    await settle(2);
  }

  async answerAll(): Promise<void> {
    while (this.held.size > 0) await this.answer([...this.held.keys()][0]);
  }
}

const keys = (n: number, prefix = 'cover') => Array.from({ length: n }, (_, i) => `${prefix} ${i}`);

describe('the background queue', () => {
  test('many calls run at most the limit at once, in the order asked, and every one is answered', async () => {
    const queue = createBackgroundCalls(4);
    const work = new HeldWork();
    const answers = keys(300).map((k) => queue.run(k, work.for(k)));
    await settle(2);
    expect(work.started).toEqual(keys(4));
    expect(queue.waiting).toBe(296);
    await work.answerAll();
    expect(await Promise.all(answers)).toEqual(keys(300).map((k) => `answer of ${k}`));
    expect(work.started).toEqual(keys(300));
    expect(work.mostInFlight).toBe(4);
    expect([queue.running, queue.waiting]).toEqual([0, 0]);
  });

  test('a key asked again while waiting or running joins the pending call; once answered it is asked anew', async () => {
    const queue = createBackgroundCalls(2);
    const work = new HeldWork();
    const first = keys(10).map((k) => queue.run(k, work.for(k)));
    await settle(2);
    // A reload asks for all of them again: two are running, eight waiting.
    const again = keys(10).map((k) => queue.run(k, work.for(`${k} again`)));
    expect(again).toEqual(first);
    await work.answerAll();
    expect(work.started).toEqual(keys(10));
    expect(await Promise.all(again)).toEqual(keys(10).map((k) => `answer of ${k}`));

    // A caller that asks anew from its own reaction to the answer starts a call of its own.
    let asked: Promise<string> | null = null;
    void queue.run('cover 0', work.for('fresh')).then(() => {
      asked = queue.run('cover 0', work.for('fresh again'));
    });
    await settle(2);
    await work.answer('fresh');
    expect(work.started.slice(-2)).toEqual(['fresh', 'fresh again']);
    await work.answer('fresh again');
    expect(await asked).toBe('answer of fresh again');
  });

  test('a failed call frees its slot, whether it rejects or throws before its first await', async () => {
    const queue = createBackgroundCalls(1);
    const work = new HeldWork();
    const rejected = queue.run('a', work.for('a'));
    const thrown = queue.run('b', () => {
      throw 'cannot run path_exists: all 256 task threads are busy';
    });
    const after = queue.run('c', work.for('c'));
    const failures = Promise.allSettled([rejected, thrown]);
    await work.answer('a', 'fernhub api error: 404');
    expect((await failures).map((f) => f.status === 'rejected' && f.reason)).toEqual([
      'fernhub api error: 404',
      'cannot run path_exists: all 256 task threads are busy',
    ]);
    expect(work.started).toEqual(['a', 'c']);
    await work.answer('c');
    expect(await after).toBe('answer of c');
    expect([queue.running, queue.waiting]).toEqual([0, 0]);
  });

  test('calls asked ahead start before every waiting call that is not', async () => {
    const queue = createBackgroundCalls(1);
    const work = new HeldWork();
    for (const k of keys(3)) void queue.run(k, work.for(k));
    for (const k of keys(2, 'path')) void queue.run(k, work.for(k), { ahead: true });
    await settle(2);
    await work.answerAll();
    expect(work.started).toEqual(['cover 0', 'path 0', 'path 1', 'cover 1', 'cover 2']);
  });

  test('an asker that goes drops its waiting calls, unless another asker still wants one; running calls finish', async () => {
    const queue = createBackgroundCalls(2);
    const work = new HeldWork();
    const gone = new AbortController();
    const staying = new AbortController();
    const mine = keys(6).map((k) => queue.run(k, work.for(k), { signal: gone.signal }));
    const shared = queue.run('cover 5', work.for('cover 5 again'), { signal: staying.signal });
    await settle(2);
    const dropped = Promise.allSettled(mine.slice(2, 5));
    gone.abort('logged out');
    expect((await dropped).map((d) => d.status === 'rejected' && d.reason)).toEqual(Array(3).fill('logged out'));
    expect(queue.waiting).toBe(1);
    await work.answerAll();
    expect(await mine[0]).toBe('answer of cover 0');
    expect(await shared).toBe('answer of cover 5');
    expect(work.started).toEqual(['cover 0', 'cover 1', 'cover 5']);
    await expect(queue.run('cover 0', work.for('late'), { signal: gone.signal })).rejects.toBe('logged out');
  });
});
