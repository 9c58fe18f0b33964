// The page's one way to write the support log: a level that names the area (or none) and a
// message. Writing never fails a flow; a failed write is dropped.
import { call } from '../bridge/commands';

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
