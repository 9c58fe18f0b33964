// The bridge over the loopback HTTP server of browser mode: commands as POST requests, events from
// one shared streaming fetch of the event stream, local files through the asset route.
import { SseParser } from './sse';
import type { CommandArgs, Transport, Unlisten } from './types';

export interface BrowserTransportOptions {
  /** Origin of the loopback server, e.g. "http://127.0.0.1:8123". */
  origin: string;
  /** The key that the program printed after "#" in its address. */
  key: string;
  /** Wait before the event stream is opened again after it broke. */
  reconnectDelayMs?: number;
  /** The window whose focus is followed and which close() closes; absent outside a page. */
  window?: Window;
}

export interface BrowserTransport extends Transport {
  /** Closes the event stream and drops every listener. */
  dispose(): void;
}

const KEY_HEADER = 'X-Valdrin-Key';
// Statuses whose body is the JSON text of the command's error.
const COMMAND_ERROR_STATUSES = new Set([400, 404, 422]);
// Commands whose latest arguments make every earlier call moot. The page sets the taskbar
// progress once per status event, thousands of times a minute; over HTTP each call is a request,
// so while one is on its way only the newest waits behind it, and the calls it stands for share
// its answer.
const LATEST_WINS = new Set(['set_progress']);

/** Reads the key from an address fragment "#<key>". */
export function keyFromHash(hash: string): string {
  const raw = hash.startsWith('#') ? hash.slice(1) : hash;
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

export function createBrowserTransport(options: BrowserTransportOptions): BrowserTransport {
  const origin = options.origin.replace(/\/+$/, '');
  const events = new EventStreamClient(
    `${origin}/__bridge/events`,
    options.key,
    options.reconnectDelayMs ?? 1000,
  );

  async function windowOperation(name: 'close' | 'minimize'): Promise<void> {
    const response = await fetch(`${origin}/__bridge/window/${name}`, {
      method: 'POST',
      headers: { [KEY_HEADER]: options.key },
    });
    if (response.status !== 200) throw new Error(`${name} was refused with HTTP status ${response.status}`);
  }

  // A browser page cannot hand a local folder to the program, and the program's own picker has
  // no window to show in: the folder is asked for as text instead.
  function askFolder(args: CommandArgs): string | null {
    const win = options.window;
    if (!win) return null;
    const start = typeof args.defaultPath === 'string' ? args.defaultPath : '';
    const answer = win.prompt('Folder', start);
    return answer === null || answer.trim() === '' ? null : answer.trim();
  }

  async function post(cmd: string, args: CommandArgs): Promise<unknown> {
    const response = await fetch(`${origin}/__bridge/invoke/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [KEY_HEADER]: options.key },
      body: JSON.stringify(args),
    });
    const text = await response.text();
    if (response.status === 200) {
      if (text === '') return null;
      const parsed = parseJson(text);
      if (!parsed.ok) throw new Error(`the answer to ${cmd} is not JSON`);
      return parsed.value;
    }
    if (COMMAND_ERROR_STATUSES.has(response.status)) {
      const parsed = parseJson(text);
      throw parsed.ok && typeof parsed.value === 'string' ? parsed.value : text;
    }
    throw new Error(`${cmd} was refused with HTTP status ${response.status}`);
  }

  interface Waiting {
    args: CommandArgs;
    callers: { resolve: (value: unknown) => void; reject: (reason: unknown) => void }[];
  }
  const waiting = new Map<string, Waiting>();
  const sending = new Set<string>();

  async function sendLatest(cmd: string): Promise<void> {
    sending.add(cmd);
    for (let next = waiting.get(cmd); next !== undefined; next = waiting.get(cmd)) {
      waiting.delete(cmd);
      try {
        const value = await post(cmd, next.args);
        for (const caller of next.callers) caller.resolve(value);
      } catch (e) {
        for (const caller of next.callers) caller.reject(e);
      }
    }
    sending.delete(cmd);
  }

  function invokeLatest(cmd: string, args: CommandArgs): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const queued = waiting.get(cmd);
      if (queued) {
        queued.args = args;
        queued.callers.push({ resolve, reject });
        return;
      }
      waiting.set(cmd, { args, callers: [{ resolve, reject }] });
      if (!sending.has(cmd)) void sendLatest(cmd);
    });
  }

  async function invoke(cmd: string, args: CommandArgs): Promise<unknown> {
    if (cmd === 'show_directory_dialog') return askFolder(args);
    if (LATEST_WINS.has(cmd)) return invokeLatest(cmd, args);
    return post(cmd, args);
  }

  return {
    invoke,
    listen: (event, handler) => events.listen(event, handler),
    assetUrl: (path) =>
      `${origin}/__asset?path=${encodeURIComponent(path)}&key=${encodeURIComponent(options.key)}`,
    // The program answers minimize without doing anything: a page cannot minimize its browser.
    minimize: () => windowOperation('minimize'),
    // Ends the program, as closing its window does.
    close: () => windowOperation('close'),
    async startDrag() {
      // The browser moves its own window.
    },
    async onFocusChanged(callback) {
      const win = options.window;
      if (!win) return () => {};
      const onFocus = () => callback(true);
      const onBlur = () => callback(false);
      win.addEventListener('focus', onFocus);
      win.addEventListener('blur', onBlur);
      return () => {
        win.removeEventListener('focus', onFocus);
        win.removeEventListener('blur', onBlur);
      };
    },
    dispose: () => events.dispose(),
  };
}

interface Registration {
  event: string;
  handler: (payload: unknown) => void;
}

/**
 * One streaming connection shared by every listener. It opens on the first listen, and opens
 * again after a break while anyone listens; events sent while it is down are lost.
 */
class EventStreamClient {
  private readonly registrations = new Set<Registration>();
  private connected = false;
  private connecting: Promise<void> | null = null;
  private abort: AbortController | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;

  constructor(
    private readonly url: string,
    private readonly key: string,
    private readonly reconnectDelayMs: number,
  ) {}

  async listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    if (this.disposed) throw new Error('the event stream is closed');
    // Registered before the connection is awaited, so nothing sent after it opens is missed.
    const registration: Registration = { event, handler };
    this.registrations.add(registration);
    try {
      await this.ensureConnected();
    } catch (e) {
      this.registrations.delete(registration);
      throw e;
    }
    return () => {
      this.registrations.delete(registration);
    };
  }

  dispose(): void {
    this.disposed = true;
    this.registrations.clear();
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.abort?.abort();
    this.abort = null;
    this.connected = false;
  }

  private ensureConnected(): Promise<void> {
    if (this.connected) return Promise.resolve();
    if (!this.connecting) {
      this.connecting = this.connect().finally(() => {
        this.connecting = null;
      });
    }
    return this.connecting;
  }

  private async connect(): Promise<void> {
    if (this.reconnectTimer !== null) {
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
    }
    const abort = new AbortController();
    this.abort = abort;
    let response: Response;
    try {
      response = await fetch(this.url, {
        headers: { [KEY_HEADER]: this.key, Accept: 'text/event-stream' },
        signal: abort.signal,
        cache: 'no-store',
      });
    } catch (e) {
      throw new Error(`cannot open the event stream: ${e instanceof Error ? e.message : String(e)}`);
    }
    if (this.disposed || abort.signal.aborted) {
      abort.abort();
      throw new Error('the event stream is closed');
    }
    if (response.status !== 200 || !response.body) {
      abort.abort();
      throw new Error(`cannot open the event stream: HTTP status ${response.status}`);
    }
    this.connected = true;
    void this.pump(response.body.getReader(), abort);
  }

  private async pump(reader: ReadableStreamDefaultReader<Uint8Array>, abort: AbortController) {
    const parser = new SseParser();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        for (const event of parser.push(value)) this.deliver(event.event, event.data);
      }
    } catch {
      // A broken stream is handled like one that ended.
    }
    if (this.abort !== abort) return;
    this.connected = false;
    this.abort = null;
    if (!this.disposed && this.registrations.size > 0) this.scheduleReconnect();
  }

  private scheduleReconnect(): void {
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      if (this.disposed || this.connected || this.registrations.size === 0) return;
      this.ensureConnected().catch(() => this.scheduleReconnect());
    }, this.reconnectDelayMs);
  }

  private deliver(event: string, data: string): void {
    const parsed = parseJson(data);
    if (!parsed.ok) return;
    // A copy: a handler may unlisten itself or others while the event is delivered.
    for (const registration of [...this.registrations]) {
      if (registration.event !== event || !this.registrations.has(registration)) continue;
      try {
        registration.handler(parsed.value);
      } catch (e) {
        console.error(e);
      }
    }
  }
}
