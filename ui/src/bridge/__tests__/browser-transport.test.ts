// @vitest-environment node
// Browser mode against a real loopback HTTP server that speaks the shell's routes: commands,
// their error statuses, the shared event stream and the asset route.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { invoke, listen, installTransport, type BridgeEvent } from '../index';
import { createBrowserTransport, keyFromHash, type BrowserTransport } from '../browser-transport';
import { waitFor } from './wait-for';

const KEY = 'k3y-Ab9_/+=';

interface Recorded {
  method: string;
  url: string;
  key: string | undefined;
  contentType: string | undefined;
  body: string;
}

class FakeShellServer {
  readonly requests: Recorded[] = [];
  readonly streams: ServerResponse[] = [];
  closeStatus = 200;
  private server!: Server;
  origin = '';

  async start(): Promise<void> {
    this.server = createServer((req, res) => void this.handle(req, res));
    await new Promise<void>((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.origin = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }

  async stop(): Promise<void> {
    for (const stream of this.streams) stream.destroy();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  openStreams(): ServerResponse[] {
    return this.streams.filter((s) => !s.writableEnded && !s.destroyed);
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    let body = '';
    for await (const chunk of req) body += chunk;
    const key = req.headers['x-valdrin-key'] as string | undefined;
    const url = req.url ?? '';
    const contentType = req.headers['content-type'];
    this.requests.push({ method: req.method ?? '', url, key, contentType, body });

    const reply = (status: number, value: unknown) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    const parsed = new URL(url, this.origin);
    if (parsed.pathname === '/__asset') {
      if (parsed.searchParams.get('key') !== KEY) return reply(403, 'forbidden');
      return reply(200, { path: parsed.searchParams.get('path') });
    }
    if (key !== KEY) return reply(403, 'forbidden');
    if (req.method === 'GET' && parsed.pathname === '/__bridge/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.flushHeaders();
      this.streams.push(res);
      return;
    }
    if (parsed.pathname === '/__bridge/window/close') return reply(this.closeStatus, null);
    if (parsed.pathname === '/__bridge/window/minimize') return reply(200, null);
    const command = decodeURIComponent(parsed.pathname.replace('/__bridge/invoke/', ''));
    switch (command) {
      case 'echo':
        return reply(200, JSON.parse(body));
      case 'answer_null':
      case 'set_progress':
        return reply(200, null);
      case 'answer_text':
        return reply(200, 'C:\\Users\\ü');
      case 'handler_fails':
        return reply(422, 'database error: disk I/O error');
      case 'bad_argument':
        return reply(400, 'invalid args `prodNum` for command `x`: invalid type: string "12", expected i64');
      case 'server_breaks':
        return reply(500, 'internal');
      default:
        return reply(404, `unknown command ${command}`);
    }
  }
}

const server = new FakeShellServer();
let transport: BrowserTransport;

beforeAll(() => server.start());
afterAll(() => server.stop());

beforeEach(() => {
  server.requests.length = 0;
  transport = createBrowserTransport({ origin: server.origin, key: KEY, reconnectDelayMs: 10 });
  installTransport(transport);
});

afterEach(() => {
  transport.dispose();
  installTransport(null);
  for (const stream of server.openStreams()) stream.end();
});

describe('window operations and the folder picker in browser mode', () => {
  it('asks the program to close or minimize over the guarded bridge, and rejects a refusal', async () => {
    await transport.close();
    await transport.minimize();
    expect(server.requests.map((r) => [r.method, r.url, r.key])).toEqual([
      ['POST', '/__bridge/window/close', KEY],
      ['POST', '/__bridge/window/minimize', KEY],
    ]);
    server.closeStatus = 503;
    await expect(transport.close()).rejects.toThrow(/HTTP status 503/);
    server.closeStatus = 200;
  });

  it('asks for a folder as text, starting from the default path; an empty answer is none', async () => {
    const asked: [string | undefined, string | undefined][] = [];
    let answer: string | null = ' /home/u/Libraries ';
    const win = {
      prompt: (message?: string, start?: string) => {
        asked.push([message, start]);
        return answer;
      },
    } as unknown as Window;
    installTransport(createBrowserTransport({ origin: server.origin, key: KEY, window: win }));
    await expect(invoke('show_directory_dialog', { defaultPath: 'C:\\Libs' })).resolves.toBe('/home/u/Libraries');
    answer = '';
    await expect(invoke('show_directory_dialog', { defaultPath: null })).resolves.toBeNull();
    answer = null;
    await expect(invoke('show_directory_dialog', {})).resolves.toBeNull();
    expect(asked).toEqual([
      ['Folder', 'C:\\Libs'],
      ['Folder', ''],
      ['Folder', ''],
    ]);
    expect(server.requests).toEqual([]);
  });
});

describe('commands in browser mode', () => {
  it('posts the arguments as JSON with the key header and leaves out undefined keys', async () => {
    const answer = await invoke('echo', {
      prodNum: 12,
      location: undefined,
      defaultPath: null,
      auth: { secret: 's', userId: 3, extra: undefined },
    });
    expect(answer).toEqual({ prodNum: 12, defaultPath: null, auth: { secret: 's', userId: 3 } });
    const [request] = server.requests;
    expect(request.method).toBe('POST');
    expect(request.url).toBe('/__bridge/invoke/echo');
    expect(request.key).toBe(KEY);
    expect(request.contentType).toBe('application/json');
    expect(JSON.parse(request.body)).not.toHaveProperty('location');
  });

  it('sends an empty object when a command takes no arguments', async () => {
    await expect(invoke('echo')).resolves.toEqual({});
  });

  it('resolves a 200 answer as its JSON value', async () => {
    await expect(invoke('answer_null')).resolves.toBeNull();
    await expect(invoke('answer_text')).resolves.toBe('C:\\Users\\ü');
  });

  const refusals = [
    { command: 'handler_fails', text: 'database error: disk I/O error' },
    {
      command: 'bad_argument',
      text: 'invalid args `prodNum` for command `x`: invalid type: string "12", expected i64',
    },
    { command: 'no_such_command', text: 'unknown command no_such_command' },
  ];
  for (const { command, text } of refusals) {
    it(`rejects ${command} with the command's error text`, async () => {
      await expect(invoke(command, {})).rejects.toBe(text);
    });
  }

  it('rejects with an Error when the server answers something else', async () => {
    await expect(invoke('server_breaks')).rejects.toThrow(/HTTP status 500/);
    installTransport(createBrowserTransport({ origin: server.origin, key: 'wrong' }));
    await expect(invoke('echo', {})).rejects.toThrow(/HTTP status 403/);
  });

  it('sends only the newest taskbar progress while one is on its way, and answers every call', async () => {
    const calls = Array.from({ length: 50 }, (_, i) => invoke('set_progress', { progress: i / 50 }));
    await expect(Promise.all(calls)).resolves.toEqual(Array(50).fill(null));
    const sent = server.requests.map((r) => JSON.parse(r.body).progress);
    expect(sent).toEqual([0, 49 / 50]);
    // Other commands are never merged.
    await Promise.all([invoke('echo', { n: 1 }), invoke('echo', { n: 2 })]);
    expect(server.requests.filter((r) => r.url.endsWith('/echo'))).toHaveLength(2);
  });

  it('rejects with an Error when nothing listens at the address', async () => {
    const closed = createServer();
    await new Promise<void>((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const origin = `http://127.0.0.1:${(closed.address() as AddressInfo).port}`;
    await new Promise((resolve) => closed.close(resolve));
    installTransport(createBrowserTransport({ origin, key: KEY }));
    await expect(invoke('echo', {})).rejects.toBeInstanceOf(Error);
  });
});

describe('events in browser mode', () => {
  function frame(event: string, payload: unknown): string {
    return `event: ${event}\ndata: ${JSON.stringify(payload)}\n\n`;
  }

  it('fans one stream out to every listener of the event, even when a frame is split', async () => {
    const statusA: BridgeEvent<unknown>[] = [];
    const statusB: unknown[] = [];
    const progress: unknown[] = [];
    await listen('download://library-status', (e) => statusA.push(e));
    await listen('download://library-status', (e) => statusB.push(e.payload));
    await listen('update://progress', (e) => progress.push(e.payload));
    expect(server.requests.filter((r) => r.url === '/__bridge/events')).toHaveLength(1);
    expect(server.requests[0].key).toBe(KEY);

    const [stream] = server.openStreams();
    stream.write(frame('download://library-status', { prodNum: 1, status: 'DOWNLOADING' }));
    const split = Buffer.from(frame('update://progress', { state: 'downloading', notes: 'Étude' }));
    const cut = split.indexOf('É') + 1; // inside the two bytes of "É"
    stream.write(split.subarray(0, cut));
    await new Promise((resolve) => setTimeout(resolve, 20));
    stream.write(split.subarray(cut));

    await waitFor(() => progress.length === 1, 'the split event');
    expect(statusA).toEqual([
      { event: 'download://library-status', payload: { prodNum: 1, status: 'DOWNLOADING' } },
    ]);
    expect(statusB).toEqual([{ prodNum: 1, status: 'DOWNLOADING' }]);
    expect(progress).toEqual([{ state: 'downloading', notes: 'Étude' }]);
  });

  it('stops delivering to a listener once it unlistens, and keeps the others', async () => {
    const stopped: unknown[] = [];
    const kept: unknown[] = [];
    const unlisten = await listen('download://library-status', (e) => stopped.push(e.payload));
    await listen('download://library-status', (e) => kept.push(e.payload));
    const [stream] = server.openStreams();

    stream.write(frame('download://library-status', 1));
    await waitFor(() => kept.length === 1 && stopped.length === 1, 'the first event');
    unlisten();
    unlisten();
    stream.write(frame('download://library-status', 2));
    stream.write(frame('download://library-status', 3));
    await waitFor(() => kept.length === 3, 'the later events');
    expect(stopped).toEqual([1]);
  });

  it('opens the stream again after it broke', async () => {
    const received: unknown[] = [];
    await listen('download://library-status', (e) => received.push(e.payload));
    server.openStreams()[0].end();
    await waitFor(() => server.openStreams().length === 1, 'a new stream');
    server.openStreams()[0].write(frame('download://library-status', 'after'));
    await waitFor(() => received.length === 1, 'the event on the new stream');
    expect(received).toEqual(['after']);
  });

  it('rejects listen when the stream is refused, and a later listen tries again', async () => {
    const refused = createBrowserTransport({ origin: server.origin, key: 'wrong' });
    await expect(refused.listen('x', () => {})).rejects.toThrow(/HTTP status 403/);
    await expect(refused.listen('x', () => {})).rejects.toThrow(/HTTP status 403/);
    expect(server.requests.filter((r) => r.url === '/__bridge/events')).toHaveLength(2);
    refused.dispose();
  });
});

describe('asset addresses in browser mode', () => {
  it('carry the path and the key so that the server reads them back unchanged', async () => {
    const path = '/home/ana/.local/share/app/covers/12 & 13 #?%.png';
    const response = await fetch(transport.assetUrl(path));
    expect(response.status).toBe(200);
    expect(await response.json()).toEqual({ path });
  });

  it('reads the key from the address fragment', () => {
    expect(keyFromHash('#abc%2Fdef')).toBe('abc/def');
    expect(keyFromHash('#plain')).toBe('plain');
  });
});
