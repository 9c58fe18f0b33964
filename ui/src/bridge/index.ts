// The page's one way to its shell: commands, events, asset addresses, the window and its drag
// region. It alone knows whether the page runs in the desktop window or in a browser.
import type { Directive } from 'vue';
import { createBrowserTransport, keyFromHash } from './browser-transport';
import { createDesktopTransport } from './desktop-transport';
import { attachDragRegion } from './drag-region';
import type { BridgeEvent, CommandArgs, EventHandler, Transport, Unlisten } from './types';

export type { BridgeEvent, CommandArgs, EventHandler, Transport, Unlisten } from './types';

let transport: Transport | null = null;

export function isDesktop(): boolean {
  return typeof window !== 'undefined' && window.__VALDRIN_DESKTOP__ === true;
}

/**
 * How many background calls the page keeps in flight. A browser keeps about six connections to
 * the program, one of them holding the event stream: four leave one for what the user asks for
 * meanwhile. The window has no such bound; eight there stay far below the core's 256 task threads.
 */
export function backgroundCallLimit(): number {
  return isDesktop() ? 8 : 4;
}

function activeTransport(): Transport {
  if (!transport) {
    transport = isDesktop()
      ? createDesktopTransport(window)
      : createBrowserTransport({
          origin: window.location.origin,
          key: keyFromHash(window.location.hash),
          window,
        });
  }
  return transport;
}

/** Replaces the transport chosen from the surroundings (component tests use this). */
export function installTransport(replacement: Transport | null): void {
  transport = replacement;
}

function definedArgs(args: CommandArgs | undefined): CommandArgs {
  const result: CommandArgs = {};
  if (!args) return result;
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) result[key] = value;
  }
  return result;
}

/**
 * Runs a command. Rejects with the command's error text (a string), or with an Error when the
 * shell cannot be reached.
 */
export function invoke<T = unknown>(cmd: string, args?: CommandArgs): Promise<T> {
  try {
    return activeTransport().invoke(cmd, definedArgs(args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export async function listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  return activeTransport().listen(event, (payload) =>
    handler({ event, payload: payload as T } satisfies BridgeEvent<T>),
  );
}

/** An address of a local file that the page can use as an image source. */
export function assetUrl(path: string): string {
  return activeTransport().assetUrl(path);
}

export interface BridgeWindow {
  minimize(): Promise<void>;
  close(): Promise<void>;
  /** Calls back with true when the window gains the focus and false when it loses it. */
  onFocusChanged(callback: (focused: boolean) => void): Promise<Unlisten>;
}

export function currentWindow(): BridgeWindow {
  return {
    minimize: () => activeTransport().minimize(),
    close: () => activeTransport().close(),
    onFocusChanged: (callback) => activeTransport().onFocusChanged(callback),
  };
}

/** Marks `element` as the window's drag region; answers a function that unmarks it. */
export function markDragRegion(element: HTMLElement): () => void {
  return attachDragRegion(element, (x, y, button) => activeTransport().startDrag(x, y, button));
}

const dragRegionCleanups = new WeakMap<HTMLElement, () => void>();

/** `v-drag-region`: the template form of markDragRegion. */
export const vDragRegion: Directive<HTMLElement> = {
  mounted(element) {
    dragRegionCleanups.set(element, markDragRegion(element));
  },
  unmounted(element) {
    dragRegionCleanups.get(element)?.();
    dragRegionCleanups.delete(element);
  },
};
