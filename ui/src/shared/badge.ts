// The taskbar progress: the running totals of the libraries the queue is working on, as one
// fraction, or null when there is nothing to show.
import type { LibraryStatus } from '../bridge/commands';

export interface BadgeEntry {
  status: string;
  downloaded: number;
  size: number;
}

export interface BadgeState {
  libraries: Map<number, BadgeEntry>;
  paused: boolean;
}

export function createBadgeState(): BadgeState {
  return { libraries: new Map(), paused: false };
}

export function followStatus(badge: BadgeState, event: LibraryStatus): void {
  if (event.status === 'INSTALLED' || event.status === 'FAILED') {
    badge.libraries.delete(event.prodNum);
  } else {
    badge.libraries.set(event.prodNum, {
      status: event.status,
      downloaded: event.counters.downloaded,
      size: event.counters.size,
    });
  }
}

export function badgeFraction(badge: BadgeState): number | null {
  if (badge.paused) return null;
  let downloaded = 0;
  let size = 0;
  for (const entry of badge.libraries.values()) {
    if (entry.size > 0) {
      downloaded += entry.downloaded;
      size += entry.size;
    }
  }
  if (size <= 0) return null;
  const fraction = downloaded / size;
  return fraction >= 1 ? null : fraction;
}
