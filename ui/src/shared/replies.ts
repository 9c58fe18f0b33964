// Readers of the web service's replies as the core passes them through: loose value readers,
// the reply checks and the page-wide flag that an unauthorized reply raises.
import { ref } from 'vue';
import { log } from './log';

/** Raised by the first unauthorized reply and never lowered while the page lives. */
export const unauthorized = ref(false);

export class UnauthorizedError extends Error {
  constructor() {
    super('the fernhub rejected the session (status "invalid", code "unauthorized")');
    this.name = 'UnauthorizedError';
  }
}

export function asObject(v: unknown): Record<string, unknown> | null {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

export function asString(v: unknown, fallback = ''): string {
  return typeof v === 'string' ? v : fallback;
}

// A whole decimal number with optional sign, fraction and exponent; no hex, no "Infinity".
const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

export function asNumber(v: unknown, fallback = 0): number {
  if (typeof v === 'number') return Number.isFinite(v) ? v : fallback;
  if (typeof v === 'string') {
    const text = v.trim();
    if (DECIMAL.test(text)) {
      const n = Number(text);
      if (Number.isFinite(n)) return n;
    }
  }
  return fallback;
}

export function isTrue(v: unknown): boolean {
  return v === true;
}

export function asNullableString(v: unknown): string | null {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return null;
}

export function isUnauthorizedReply(v: unknown): boolean {
  const o = asObject(v);
  return o !== null && o.status === 'invalid' && o.code === 'unauthorized';
}

/** The reply as an object; raises UnauthorizedError (and the flag) for a rejected session. */
export function checkReply(reply: unknown): Record<string, unknown> {
  if (isUnauthorizedReply(reply)) {
    unauthorized.value = true;
    log(null, 'unauthorized access');
    throw new UnauthorizedError();
  }
  const o = asObject(reply);
  if (o === null) throw new Error('fernhub reply is not a JSON object');
  return o;
}

export function replyResult(reply: unknown): Record<string, unknown> {
  const result = asObject(checkReply(reply).result);
  if (result === null) throw new Error("fernhub reply has no 'result' object");
  return result;
}

/** The reply's member `key` as a list; a reply without one fails as "{source} reply has no '{key}' array". */
export function replyList(reply: unknown, key: string, source: string): unknown[] {
  const list = checkReply(reply)[key];
  if (!Array.isArray(list)) throw new Error(`${source} reply has no '${key}' array`);
  return list;
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}
