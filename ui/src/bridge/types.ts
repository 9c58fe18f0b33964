// Types shared by the bridge's public operations and its two transports (desktop window and
// loopback browser mode), and the globals the desktop shell injects into the page.

/** Arguments of a command; keys whose value is undefined are left out before sending. */
export type CommandArgs = Record<string, unknown>;

/** What an event handler receives: the event's name and its payload as the core sent it. */
export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (event: BridgeEvent<T>) => void;

/** Removes a registration; calling it again does nothing. */
export type Unlisten = () => void;

/**
 * How the page reaches its shell. A command failure rejects with the command's error text (a
 * string); a failure of the transport itself rejects with an Error.
 */
export interface Transport {
  invoke(cmd: string, args: CommandArgs): Promise<unknown>;
  /** Resolves once events of that name will be delivered to the handler. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  assetUrl(path: string): string;
  minimize(): Promise<void>;
  close(): Promise<void>;
  /** `x` and `y` are the mousedown position in CSS pixels relative to the viewport. */
  startDrag(x: number, y: number, button: number): Promise<void>;
  onFocusChanged(callback: (focused: boolean) => void): Promise<Unlisten>;
}

/** The functions the desktop shell runs in the page to answer commands and push events. */
export interface DesktopReceiver {
  resolve(id: number, kind: string, value: unknown): void;
  emit(event: string, payload: unknown): void;
  focus(focused: boolean): void;
}

export interface DesktopMessageHandler {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    __VALDRIN_DESKTOP__?: boolean;
    __valdrin?: DesktopReceiver;
    webkit?: { messageHandlers?: { valdrin?: DesktopMessageHandler } };
  }
}
