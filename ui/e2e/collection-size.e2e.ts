// A collection of thousands of libraries in Chromium against the real program and a stand-in
// service that answers each request after a delay: every cover is stored and shown, nothing refused.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { agreeToLicence, Harness, signIn } from './harness';

// Two thousand libraries: the page that asked for every cover and path at once lost hundreds of
// them here. A service 10 ms away keeps the run within a minute on a busy machine;
// VM_E2E_LIBRARIES and VM_E2E_LATENCY_MS measure other sizes and distances (100 ms: the far one).
const libraries = Number(process.env.VM_E2E_LIBRARIES ?? 2000);
const latencySeconds = Number(process.env.VM_E2E_LATENCY_MS ?? 10) / 1000;

const h = new Harness();
const data = mkdtempSync(join(tmpdir(), 'vm-e2e-collection-'));

beforeAll(async () => {
  execFileSync(join(import.meta.dirname, '../../tools/demo-service/make-collection'), [data, String(libraries)], {
    stdio: 'ignore',
  });
  await h.setUp({ catalogue: join(data, 'catalogue.json'), files: join(data, 'files') });
}, 90_000);
afterAll(async () => {
  await h.tearDown();
  rmSync(data, { recursive: true, force: true });
});
afterEach(() => h.afterEach());

function storedCovers(): number {
  try {
    const folder = join(h.program!.dataHome, 'com.valdrinaudio.manager', 'covers');
    return readdirSync(folder).filter((f) => f.endsWith('.png')).length;
  } catch {
    return 0;
  }
}

/** Whether the images of the rows now in view of the table have loaded. */
function coversInViewLoaded(p: Page): Promise<boolean> {
  return p.locator('.collection-view .table-area').evaluate((area) => {
    const box = area.getBoundingClientRect();
    const rows = [...area.querySelectorAll('tbody tr')].filter((row) => {
      const r = row.getBoundingClientRect();
      return r.bottom > box.top && r.top < box.bottom;
    });
    return (
      rows.length > 0 &&
      rows.every((row) => {
        const img = row.querySelector('img.cover') as HTMLImageElement | null;
        return img !== null && img.complete && img.naturalWidth > 0;
      })
    );
  });
}

test(`a collection of ${libraries} libraries stores and shows every cover, with no request refused`, async () => {
  await h.service.control('latency', { seconds: latencySeconds });
  const p = await h.open();
  const refused: string[] = [];
  p.on('requestfailed', (r) => refused.push(`${r.failure()?.errorText} ${r.url()}`));
  p.on('console', (m) => {
    // The browser's own ask for an icon the program does not have is no request of the page.
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) {
      refused.push(`console: ${m.text()} ${m.location().url}`);
    }
  });
  p.on('pageerror', (e) => refused.push(`page: ${e.message}`));
  await agreeToLicence(p);
  const signedIn = Date.now();
  await signIn(p, 'many@valdrin.test', 'many');
  await expect.poll(() => p.locator('.libraries tbody tr[data-prod-num]').count(), { timeout: 30_000 }).toBe(libraries);

  await expect.poll(storedCovers, { timeout: 200_000, interval: 500 }).toBe(libraries);
  console.log(`${libraries} covers stored ${((Date.now() - signedIn) / 1000).toFixed(1)} s after signing in`);
  // Only the rows in view load their image; the last ones do once scrolled to.
  await expect.poll(() => coversInViewLoaded(p)).toBe(true);
  await p.locator('.collection-view .table-area').evaluate((area) => area.scrollTo(0, area.scrollHeight));
  await expect.poll(() => coversInViewLoaded(p)).toBe(true);

  expect(refused).toEqual([]);
  const supportLog = readFileSync(join(h.program!.dataHome, 'com.valdrinaudio.manager', 'vm.log'), 'utf8');
  expect(supportLog).not.toMatch(/cover art|task threads|no thread could be started/);
}, 300_000);
