// The taskbar indicator shows whole percents. The page sets it on every status event, thousands of
// times a minute; a call that would show what the indicator already shows never leaves the page.
import type { CommandArgs } from './types';

/** What the indicator shows for these arguments: a percentage, "none", or null when unknown. */
export function shownProgress(args: CommandArgs): string | null {
  const progress = args.progress;
  // JSON has no NaN or infinities: they travel as null, which removes the indicator.
  if (progress === undefined || progress === null || (typeof progress === 'number' && !Number.isFinite(progress)))
    return 'none';
  if (typeof progress !== 'number') return null; // the shell refuses it: let it say so
  return String(Math.round(Math.min(1, Math.max(0, progress)) * 100));
}

export type ProgressGate = (args: CommandArgs, send: (args: CommandArgs) => Promise<unknown>) => Promise<unknown>;

/**
 * A call that shows the same as the last one sent shares that call's answer; a failed call is
 * forgotten, so the next one is sent again.
 */
export function createProgressGate(): ProgressGate {
  let last: { shown: string; answer: Promise<unknown> } | null = null;
  return (args, send) => {
    const shown = shownProgress(args);
    if (shown !== null && last !== null && last.shown === shown) return last.answer;
    const answer = send(args);
    const entry = shown === null ? null : { shown, answer };
    last = entry;
    answer.catch(() => {
      if (last === entry) last = null;
    });
    return answer;
  };
}
