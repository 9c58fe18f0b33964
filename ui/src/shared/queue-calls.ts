// The page's calls that put libraries into the core's download queue, and a way to hear when one
// of them has answered.
//
// The call that becomes the queue's worker answers only once the queue has drained, and no status
// event follows that moment: the last event of a run (INSTALLED, FAILED) goes out while the run
// still counts as under way. The answer is therefore the page's one sign that the queue may have
// gone idle, and whatever shows the queue's state reads it again then.
import { call, type AnswerOf, type ArgsOf } from '../bridge/commands';

type QueueCommand = 'download_library' | 'resume_pending_downloads';

const answered = new Set<() => void>();

/** Calls a queueing command; every listener hears of its end, whether it answered or failed. */
export async function queueCall<K extends QueueCommand>(cmd: K, args: ArgsOf<K>): Promise<AnswerOf<K>> {
  try {
    // Both commands take arguments, which `call`'s rest parameter cannot see for a generic name.
    const invoke = call as (name: K, a: ArgsOf<K>) => Promise<AnswerOf<K>>;
    return await invoke(cmd, args);
  } finally {
    for (const listener of [...answered]) listener();
  }
}

/** Hears the end of every queueing call until the returned function is called. */
export function onQueueCallAnswered(listener: () => void): () => void {
  answered.add(listener);
  return () => answered.delete(listener);
}
