// Downloads from the page in Chromium against the real program and the stand-in service: a whole
// library and a chosen subset to "installed" and located again, pause and resume, a failure with
// its way out and the support log, removal, and the preferences refused while the queue is busy.
import { dirname } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, test, type TestContext } from 'vitest';
import type { Page } from 'playwright-core';
import { agreeToLicence, collectionNames, Harness, signIn } from './harness';

const h = new Harness();

beforeAll(() => h.setUp(), 90_000);
afterAll(() => h.tearDown());
afterEach(() => h.afterEach());

/** A signed-in page on a program that has the queue; skips while the queue has not landed. */
async function signedIn(ctx: TestContext): Promise<Page> {
  const p = await h.open();
  if (!(await h.hasCommand('download_library'))) ctx.skip();
  await agreeToLicence(p);
  await signIn(p);
  await expect.poll(() => collectionNames(p)).toHaveLength(3);
  return p;
}

const downloadRow = (p: Page, prodNum: number) => p.locator(`.downloads tr[data-prod-num="${prodNum}"]`);
const libraryRow = (p: Page, prodNum: number) => p.locator(`.libraries tr[data-prod-num="${prodNum}"]`);
const addButton = (p: Page, prodNum: number) => libraryRow(p, prodNum).locator('.add-button');

async function addComplete(p: Page, prodNum: number): Promise<void> {
  await addButton(p, prodNum).click();
  await p.getByRole('button', { name: 'Download Complete Library' }).click();
  await expect.poll(() => p.getByRole('tab', { name: 'Downloads' }).getAttribute('aria-selected')).toBe('true');
}

describe('downloads', () => {
  test('a complete library and a chosen subset are downloaded, shown with progress, installed and located', async (ctx) => {
    let p = await signedIn(ctx);
    await addComplete(p, 103);
    await expect.poll(() => downloadRow(p, 103).getAttribute('data-status'), { timeout: 60_000 }).toBe('installed');
    expect(await downloadRow(p, 103).locator('.progress-cell').textContent()).toContain('100.00%');
    // The queue goes idle after the library's last event; PAUSE must not outstay it.
    await expect.poll(() => p.getByRole('button', { name: 'PAUSE' }).count(), { timeout: 5_000 }).toBe(0);

    await p.getByRole('tab', { name: 'MY COLLECTION' }).click();
    await addButton(p, 101).click();
    await p.getByRole('button', { name: 'Select Files to Download' }).click();
    await p.getByLabel('Glass Harp manual').uncheck();
    await p.getByRole('button', { name: 'Download', exact: true }).click();
    await expect.poll(() => downloadRow(p, 101).getAttribute('data-status'), { timeout: 60_000 }).toBe('installed');
    const manual = (await h.service.requests()).filter((r) => r.path.endsWith('GlassHarp-Manual.pdf'));
    expect(manual).toEqual([]);

    // The collection reads the state from the database at its next load.
    await p.reload();
    await signIn(p);
    await expect.poll(() => addButton(p, 103).getAttribute('aria-label')).toBe('Add Paper Drums to downloads (installed)');
    expect(await addButton(p, 101).getAttribute('class')).toContain('installed');
    const earlier = h.opened().length;
    await libraryRow(p, 101).getByRole('button', { name: 'Open the folder of Glass Harp' }).click();
    await expect.poll(() => h.opened().length).toBe(earlier + 1);
    const installed = h.opened()[earlier];

    // A program set up afresh knows nothing of the library; the folder the download installed it
    // in carries the library's marker file where locating looks, so it is adopted as it is.
    p = await h.startAfresh();
    await agreeToLicence(p);
    await signIn(p);
    const glass = libraryRow(p, 101);
    await glass.getByRole('button', { name: 'Select Library location' }).click();
    const locate = p.getByRole('dialog', { name: 'Locate Glass Harp' });
    // The download folder holds the library's folder, not its marker.
    p.once('dialog', (d) => void d.accept(dirname(installed)));
    await locate.getByRole('button', { name: 'Choose library folder' }).click();
    await expect.poll(() => locate.getByRole('alert').textContent()).toBe('Could not find the library.');
    p.once('dialog', (d) => void d.accept(installed));
    await locate.getByRole('button', { name: 'Choose library folder' }).click();
    await expect.poll(() => locate.getByRole('button', { name: 'Update' }).isEnabled()).toBe(true);
    expect(await locate.getByRole('alert').count()).toBe(0);
    expect(await locate.getByRole('textbox', { name: 'Library folder' }).inputValue()).toBe(installed);
    await locate.getByRole('button', { name: 'Update' }).click();
    await expect.poll(() => addButton(p, 101).getAttribute('aria-label')).toBe('Add Glass Harp to downloads (installed)');
    // The version file the download wrote names the latest version: no update is offered.
    expect(await glass.getByRole('button', { name: /^Update to version/ }).count()).toBe(0);
    await glass.getByRole('button', { name: 'Open the folder of Glass Harp' }).click();
    await expect.poll(() => h.opened().slice(earlier + 1)).toEqual([installed]);
  }, 120_000);

  test('pause holds the queue and refuses the preferences; resume finishes the library', async (ctx) => {
    const p = await signedIn(ctx);
    await h.service.control('faults', { file: 'PaperDrums.rar', stall_after: 20_000, times: 1 });
    await addComplete(p, 103);
    await expect.poll(() => downloadRow(p, 103).getAttribute('data-status')).toBe('downloading');

    await p.getByRole('button', { name: 'Preferences' }).click();
    await expect.poll(() => p.getByText("Preferences can't be changed").count()).toBe(1);
    await p.getByRole('button', { name: 'OK' }).click();

    await p.getByRole('button', { name: 'PAUSE' }).click();
    await expect.poll(() => p.getByRole('button', { name: 'RESUME' }).count()).toBe(1);
    await expect.poll(() => downloadRow(p, 103).locator('.status-cell').textContent()).toBe('PAUSED');
    await p.getByRole('button', { name: 'RESUME' }).click();
    await expect.poll(() => downloadRow(p, 103).getAttribute('data-status'), { timeout: 60_000 }).toBe('installed');
    await expect.poll(() => p.getByRole('button', { name: 'PAUSE' }).count()).toBe(0);
  }, 120_000);

  test('a failed library shows its error row, tries again, and its log reaches the maker', async (ctx) => {
    const p = await signedIn(ctx);
    await h.service.control('faults', { file: 'PaperDrums.rar', not_found: true });
    await addComplete(p, 103);
    const failed = downloadRow(p, 103);
    await expect.poll(() => failed.textContent(), { timeout: 60_000 }).toContain('AN ERROR OCCURRED WHILE DOWNLOADING');
    await expect.poll(() => p.getByRole('dialog', { name: 'Support log' }).isVisible()).toBe(true);

    await p.getByRole('button', { name: 'Send log file' }).click();
    await expect.poll(() => p.getByText('Thank you for sharing the Log file.').count()).toBe(1);
    const uploads = (await h.service.control('logfiles')) as unknown[];
    expect(uploads).toHaveLength(1);

    await h.service.control('reset', {});
    await failed.getByRole('button', { name: 'CLICK HERE' }).click();
    await expect.poll(() => downloadRow(p, 103).getAttribute('data-status'), { timeout: 60_000 }).toBe('installed');
  }, 120_000);

  test('a library removed from the downloads leaves the table', async (ctx) => {
    const p = await signedIn(ctx);
    await expect.poll(() => collectionNames(p)).toHaveLength(3);
    await h.service.control('faults', { file: 'PaperDrums.rar', stall_after: 20_000 });
    await addComplete(p, 103);
    await expect.poll(() => downloadRow(p, 103).getAttribute('data-status')).toBe('downloading');
    await downloadRow(p, 103).getByRole('button', { name: 'Remove library from download' }).click();
    await expect.poll(() => p.getByText('Are you sure you want to remove Paper Drums.').count()).toBe(1);
    await p.getByRole('button', { name: 'Remove', exact: true }).click();
    await expect.poll(() => downloadRow(p, 103).count()).toBe(0);
    await p.getByRole('tab', { name: 'MY COLLECTION' }).click();
    await expect.poll(() => addButton(p, 103).getAttribute('aria-label')).toBe('Add Paper Drums to downloads');
  }, 120_000);
});
