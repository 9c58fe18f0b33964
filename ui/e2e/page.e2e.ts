// The built page, embedded in the real program and served by its browser mode, in Chromium.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { mkdirSync } from 'node:fs';
import type { BrowserContext, Page } from 'playwright-core';
import { startBrowser, startProgram, type RunningProgram } from './program';

let program: RunningProgram;
let browser: { context: BrowserContext; close(): Promise<void> };
let page: Page;
const problems: string[] = [];

beforeAll(async () => {
  program = await startProgram();
  browser = await startBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (e) => problems.push(e.message));
  // Requests the page makes itself; the browser's own favicon probe is not one of them.
  page.on('response', (r) => r.status() >= 400 && problems.push(`${r.status()} ${new URL(r.url()).pathname}`));
  await page.goto(program.address);
}, 90_000);

afterAll(async () => {
  await browser?.close();
  await program?.stop();
});

test('the document is the product page with its fonts', async () => {
  await expect.poll(() => page.title()).toBe('Valdrin Manager');
  expect(await page.locator('html').getAttribute('lang')).toBe('en');
  expect(await page.locator('body').getAttribute('class')).toContain('focus');
  await expect.poll(() => page.getByPlaceholder('USERNAME').count()).toBe(1);
  await page.evaluate(() => document.fonts.ready);
  expect(await page.evaluate(() => document.fonts.check('400 14px "PT Sans"'))).toBe(true);
  mkdirSync('../test-artifacts', { recursive: true });
  await page.screenshot({ path: '../test-artifacts/page-browser-mode.png' });
  expect(problems).toEqual([]);
});

test('the page reaches the core through the bridge with its key', async () => {
  const key = new URL(program.address).hash.slice(1);
  const answer = await page.evaluate(async (k) => {
    const r = await fetch('/__bridge/invoke/userdata_dir', {
      method: 'POST',
      headers: { 'X-Valdrin-Key': k, 'Content-Type': 'application/json' },
      body: '{}',
    });
    return { status: r.status, body: await r.json() };
  }, key);
  expect(answer.status).toBe(200);
  expect(answer.body).toBe(`${program.dataHome}/com.valdrinaudio.manager`);

  const refused = await page.evaluate(async () => (await fetch('/__bridge/invoke/userdata_dir', { method: 'POST', body: '{}' })).status);
  expect(refused).toBe(403);
});
