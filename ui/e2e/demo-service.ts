// The stand-in maker service for end-to-end runs: demo data made afresh, the service on a free
// loopback port, and its test controls (request log, fault knobs, endpoint overrides).
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export interface DemoService {
  siteRoot: string; // http://127.0.0.1:<port>/
  dataDir: string;
  control(path: string, body?: unknown): Promise<unknown>;
  requests(): Promise<{ method: string; path: string; query: string }[]>;
  stop(): Promise<void>;
}

/** Starts the service on the demo data made afresh, or on a catalogue of the caller's. */
export async function startDemoService(data?: { catalogue: string; files: string }): Promise<DemoService> {
  const binary = process.env.VM_DEMO_SERVICE;
  if (!binary) throw new Error('VM_DEMO_SERVICE must name the built valdrin-demo-service');
  const dataDir = mkdtempSync(join(tmpdir(), 'vm-e2e-demo-'));
  if (!data) {
    execFileSync(join(import.meta.dirname, '../../tools/demo-service/make-demo-data'), [dataDir], { stdio: 'ignore' });
  }
  const catalogue = data?.catalogue ?? join(dataDir, 'catalogue.json');
  const files = data?.files ?? join(dataDir, 'files');
  const child: ChildProcess = spawn(binary, ['--data', catalogue, '--files', files, '--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const siteRoot = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the stand-in service printed no address')), 30_000);
    createInterface({ input: child.stdout! }).on('line', (line) => {
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`the stand-in service ended with ${code}`)));
  });

  async function control(path: string, body?: unknown): Promise<unknown> {
    const response = await fetch(`${siteRoot}__control/${path}`, {
      method: body === undefined && path !== 'reset' ? 'GET' : 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`control ${path}: HTTP ${response.status}`);
    const text = await response.text();
    return text === '' ? null : JSON.parse(text);
  }

  return {
    siteRoot,
    dataDir,
    control,
    requests: async () => (await control('requests')) as { method: string; path: string; query: string }[],
    async stop() {
      const ended = new Promise((resolve) => child.on('exit', resolve));
      child.kill('SIGTERM');
      await ended;
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
