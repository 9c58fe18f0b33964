// The page's one way to write the support log: a level that names the area (or none) and a
// message. Writing never fails a flow; a failed write is dropped.
import { call } from '../bridge/commands';
import { backgroundCalls } from './background-calls';

/** Writes without waiting. */
export function log(level: string | null, message: string): void {
  void logged(level, message);
}

/** Writes and resolves once the core has answered, successfully or not. */
export async function logged(level: string | null, message: string): Promise<void> {
  try {
    await call('log_message', { level, message });
  } catch {
    // The log is where failures go; there is nowhere to report its own.
  }
}

/**
 * Writes through the background queue, for the failures of background calls: those can come by
 * the thousand at once, and a line asked for again while the same one waits is written once.
 */
export function logInBackground(level: string | null, message: string): void {
  void backgroundCalls.run(`log_message ${level ?? ''} ${message}`, () => logged(level, message));
}
