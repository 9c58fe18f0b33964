// Starts the real program in its loopback browser mode and calls its commands, and starts headless
// Chromium with the flags that keep it on loopback. Run inside a network namespace of its own (scripts/test does).
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium, type BrowserContext } from 'playwright-core';

export interface RunningProgram {
  address: string; // http://127.0.0.1:<port>/#<key>
  dataHome: string;
  /** Ends the program; its data folder goes too unless `keepData`. */
  stop(keepData?: boolean): Promise<void>;
  /** Resolves with the exit code once the program has ended by itself. */
  exited: Promise<number | null>;
}

export interface ProgramOptions {
  env?: Record<string, string>;
  /** The data folder of an earlier run, to start again where it stopped. */
  dataHome?: string;
  /** A copy of the program to run instead of VM_PROGRAM (one that may replace itself). */
  executable?: string;
}

export async function startProgram({ env = {}, dataHome: earlier, executable }: ProgramOptions = {}): Promise<RunningProgram> {
  const program = executable ?? process.env.VM_PROGRAM;
  if (!program) throw new Error('VM_PROGRAM must name the built valdrin-manager');
  const dataHome = earlier ?? mkdtempSync(join(tmpdir(), 'vm-e2e-'));
  const child: ChildProcess = spawn(program, ['--browser', '--port', '0'], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout! });
  const address = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the program printed no address')), 60_000);
    lines.on('line', (line) => {
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+\/#\w+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`the program ended with ${code}`)));
  });
  const exited = new Promise<number | null>((resolve) => {
    if (child.exitCode !== null) resolve(child.exitCode);
    else child.on('exit', (code) => resolve(code));
  });
  return {
    address,
    dataHome,
    exited,
    async stop(keepData = false) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
      if (!keepData) rmSync(dataHome, { recursive: true, force: true });
    },
  };
}

/** Calls one of the program's commands over its key-guarded bridge, as the page in a browser does. */
export function invokeCommand(program: RunningProgram, name: string, args: unknown): Promise<Response> {
  const url = new URL(program.address);
  return fetch(`${url.origin}/__bridge/invoke/${name}`, {
    method: 'POST',
    headers: { 'X-Valdrin-Key': url.hash.slice(1), 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
}

export async function startBrowser(): Promise<{ context: BrowserContext; close(): Promise<void> }> {
  const profile = mkdtempSync(join(tmpdir(), 'vm-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 755, height: 755 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-dev-shm-usage',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-extensions',
      '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
