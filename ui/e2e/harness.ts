// What every end-to-end file shares: the stand-in service, one Chromium, the program started
// afresh per test against them, and the few page steps that most tests begin with.
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { startDemoService, type DemoService } from './demo-service';
import { invokeCommand, startBrowser, startProgram, type RunningProgram } from './program';

export class Harness {
  service!: DemoService;
  program: RunningProgram | null = null;
  page: Page | null = null;
  private browser!: { context: BrowserContext; close(): Promise<void> };
  // Addresses the program hands to the desktop's opener land in a file instead.
  private readonly opener = mkdtempSync(join(tmpdir(), 'vm-e2e-opener-'));
  readonly openedFile = join(this.opener, 'opened.txt');
  // Data folders of programs stopped mid-test whose files the test still reads; gone after it.
  private readonly kept: string[] = [];

  /** Starts the stand-in service on the demo data, or on a catalogue of the caller's. */
  async setUp(data?: { catalogue: string; files: string }): Promise<void> {
    writeFileSync(join(this.opener, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.openedFile}'\n`);
    chmodSync(join(this.opener, 'xdg-open'), 0o755);
    this.service = await startDemoService(data);
    this.browser = await startBrowser();
  }

  async tearDown(): Promise<void> {
    await this.browser?.close();
    await this.service?.stop();
    rmSync(this.opener, { recursive: true, force: true });
  }

  /** Ends the test's program and page and clears the stand-in's knobs. */
  async afterEach(): Promise<void> {
    await this.page?.close();
    this.page = null;
    await this.program?.stop();
    this.program = null;
    for (const folder of this.kept.splice(0)) rmSync(folder, { recursive: true, force: true });
    await this.service.control('reset', {});
  }

  /** Starts the program (on an earlier run's data folder if given) and opens its page. */
  async open(options: { dataHome?: string; executable?: string; env?: Record<string, string> } = {}): Promise<Page> {
    const dataHome = options.dataHome ?? mkdtempSync(join(tmpdir(), 'vm-e2e-'));
    this.program = await startProgram({
      dataHome,
      executable: options.executable,
      env: {
        VLDX_SITE_ROOT: this.service.siteRoot,
        PATH: `${this.opener}:${process.env.PATH}`,
        // HOME holds the default download folder: each run installs into its own.
        HOME: dataHome,
        ...options.env,
      },
    });
    this.page = await this.browser.context.newPage();
    await this.page.goto(this.program.address);
    return this.page;
  }

  /** Stops the program, keeping its data folder for the next start. */
  async restart(): Promise<Page> {
    const dataHome = this.program!.dataHome;
    await this.page?.close();
    await this.program!.stop(true);
    return this.open({ dataHome });
  }

  /**
   * Stops the program and starts one on a data folder of its own, as on a machine where the
   * program was set up afresh; the earlier data folder, and what was installed under its HOME,
   * stay until the test ends.
   */
  async startAfresh(): Promise<Page> {
    const earlier = this.program!.dataHome;
    await this.page?.close();
    await this.program!.stop(true);
    this.kept.push(earlier);
    return this.open();
  }

  opened(): string[] {
    try {
      return readFileSync(this.openedFile, 'utf8').split('\n').filter(Boolean);
    } catch {
      return [];
    }
  }

  /** Whether the running program has a command (some land later than the page that calls them). */
  async hasCommand(name: string): Promise<boolean> {
    return (await invokeCommand(this.program!, name, {})).status !== 404;
  }
}

export async function agreeToLicence(p: Page): Promise<void> {
  await p.getByRole('button', { name: 'I Agree' }).click();
  await expect.poll(() => p.getByRole('dialog', { name: 'Valdrin End User License Agreement' }).count()).toBe(0);
}

export async function signIn(p: Page, user = 'demo@valdrin.test', password = 'demo', remember = false): Promise<void> {
  await p.getByPlaceholder('USERNAME').fill(user);
  await p.getByPlaceholder('PASSWORD').fill(password);
  if (remember) await p.getByLabel('Remember Me').check();
  await p.getByRole('button', { name: 'LOGIN' }).click();
}

export const collectionNames = (p: Page) => p.locator('.libraries tbody .name').allTextContents();
