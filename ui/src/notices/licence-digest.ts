// The licence acceptance record: which texts (by the SHA-256 of their UTF-8 bytes) were agreed to.
import { asObject } from '../shared/replies';

export async function licenceDigest(text: string): Promise<string> {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) throw new Error('this page has no SHA-256 digest');
  const digest = await subtle.digest('SHA-256', new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function parseObject(stored: string | null): Record<string, unknown> | null {
  if (stored === null) return null;
  try {
    return asObject(JSON.parse(stored));
  } catch {
    return null;
  }
}

/** Whether the stored record accepts the text of this digest (the empty name when none). */
export function isAccepted(stored: string | null, digest: string | null): boolean {
  const accepted = parseObject(stored);
  return accepted !== null && Object.hasOwn(accepted, digest ?? '') && accepted[digest ?? ''] === true;
}

/** The record with this digest added; a stored value that is not an object starts afresh. */
export function withAccepted(stored: string | null, digest: string): string {
  const accepted = parseObject(stored) ?? {};
  accepted[digest] = true;
  return JSON.stringify(accepted);
}
