// The bridge inside the desktop window: commands go out through the WebKit script message handler
// and come back through the functions this module installs as window.__valdrin. The shell joins
// the scripts it sends, so one evaluation may carry many answers and events, in order.
import { createProgressGate } from './progress-gate';
import type { CommandArgs, DesktopMessageHandler, Transport, Unlisten } from './types';

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

export function createDesktopTransport(win: Window = window): Transport {
  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const focusCallbacks = new Set<(focused: boolean) => void>();
  let nextId = 1;

  win.__valdrin = {
    resolve(id, kind, value) {
      const waiting = pending.get(id);
      if (!waiting) return;
      pending.delete(id);
      if (kind === 'ok') waiting.resolve(value);
      else waiting.reject(typeof value === 'string' ? value : JSON.stringify(value));
    },
    emit(event, payload) {
      const handlers = listeners.get(event);
      if (!handlers) return;
      for (const handler of [...handlers]) {
        if (!handlers.has(handler)) continue;
        try {
          handler(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
    focus(focused) {
      for (const callback of [...focusCallbacks]) {
        try {
          callback(focused);
        } catch (e) {
          console.error(e);
        }
      }
    },
  };

  function messageHandler(): DesktopMessageHandler {
    const handler = win.webkit?.messageHandlers?.valdrin;
    if (!handler) throw new Error('the window has no valdrin message handler');
    return handler;
  }

  const progressGate = createProgressGate();

  function invoke(cmd: string, args: CommandArgs): Promise<unknown> {
    if (cmd === 'set_progress') return progressGate(args, (sent) => post(cmd, sent));
    return post(cmd, args);
  }

  function post(cmd: string, args: CommandArgs): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        messageHandler().postMessage(JSON.stringify({ id, cmd, args }));
      } catch (e) {
        pending.delete(id);
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    });
  }

  async function windowCommand(cmd: string, args: CommandArgs = {}): Promise<void> {
    await invoke(cmd, args);
  }

  return {
    invoke,
    async listen(event, handler): Promise<Unlisten> {
      // Each registration is its own wrapper, so one handler listening twice is called twice.
      const registration = (payload: unknown) => handler(payload);
      let handlers = listeners.get(event);
      if (!handlers) {
        handlers = new Set();
        listeners.set(event, handlers);
      }
      handlers.add(registration);
      return () => {
        const current = listeners.get(event);
        if (!current) return;
        current.delete(registration);
        if (current.size === 0) listeners.delete(event);
      };
    },
    assetUrl: (path) => `valdrin-asset://localhost/${encodeURIComponent(path)}`,
    minimize: () => windowCommand('__window/minimize'),
    close: () => windowCommand('__window/close'),
    startDrag: (x, y, button) => windowCommand('__window/start_drag', { x, y, button }),
    async onFocusChanged(callback): Promise<Unlisten> {
      const registration = (focused: boolean) => callback(focused);
      focusCallbacks.add(registration);
      return () => {
        focusCallbacks.delete(registration);
      };
    },
  };
}
