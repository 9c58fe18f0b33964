// A stand-in for the shell in component tests: answers commands from a table of handlers,
// records every call, and lets a test push events and window focus changes.
import { installTransport, type CommandArgs, type Transport, type Unlisten } from '../bridge';
import type { AnswerOf, ArgsOf, CommandName } from '../bridge/commands';

type Handler<K extends CommandName> = (args: ArgsOf<K>) => AnswerOf<K> | Promise<AnswerOf<K>>;

export interface Call {
  cmd: string;
  args: CommandArgs;
}

export class FakeBridge implements Transport {
  readonly calls: Call[] = [];
  private readonly handlers = new Map<string, (args: never) => unknown>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly focusCallbacks = new Set<(focused: boolean) => void>();
  listenFailure: string | null = null;
  closed = 0;
  minimized = 0;
  closeFailure: string | null = null;

  constructor() {
    this.on('log_message', () => null);
    this.on('set_progress', () => null);
  }

  /** Answers `cmd` with the handler; a thrown text or a rejected promise is the command's error. */
  on<K extends CommandName>(cmd: K, handler: Handler<K>): this {
    this.handlers.set(cmd, handler as (args: never) => unknown);
    return this;
  }

  /** Answers `cmd` with a fixed value. */
  answer<K extends CommandName>(cmd: K, value: AnswerOf<K>): this {
    return this.on(cmd, () => value);
  }

  /** Rejects `cmd` with an error text. */
  fail(cmd: CommandName, text: string): this {
    return this.on(cmd, () => {
      throw text;
    });
  }

  async invoke(cmd: string, args: CommandArgs): Promise<unknown> {
    // A JSON round trip, as on the wire: reactive proxies become plain values.
    this.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) as CommandArgs });
    const handler = this.handlers.get(cmd);
    if (!handler) throw `the fake bridge has no answer for ${cmd}`;
    return handler(JSON.parse(JSON.stringify(args)) as never);
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    if (this.listenFailure !== null) throw new Error(this.listenFailure);
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(structuredClone(payload));
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  assetUrl(path: string): string {
    return `asset://localhost/${encodeURIComponent(path)}`;
  }

  async minimize(): Promise<void> {
    this.minimized++;
  }

  async close(): Promise<void> {
    if (this.closeFailure !== null) throw this.closeFailure;
    this.closed++;
  }

  async startDrag(): Promise<void> {}

  async onFocusChanged(callback: (focused: boolean) => void): Promise<Unlisten> {
    this.focusCallbacks.add(callback);
    return () => this.focusCallbacks.delete(callback);
  }

  focus(focused: boolean): void {
    for (const callback of [...this.focusCallbacks]) callback(focused);
  }

  /** The calls of one command, by their arguments. */
  argsOf(cmd: CommandName): CommandArgs[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  count(cmd: CommandName): number {
    return this.argsOf(cmd).length;
  }

  /** The support-log lines written so far, as [level, message]. */
  logs(): [string | null, string][] {
    return this.argsOf('log_message').map((a) => [a.level as string | null, a.message as string]);
  }
}

export function installFakeBridge(): FakeBridge {
  const bridge = new FakeBridge();
  installTransport(bridge);
  return bridge;
}

/** Lets pending promises and Vue's updates run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}
