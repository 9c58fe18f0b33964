// Unbroken words thousands of characters long (a first name, library names, an error text of the
// service) in Chromium against the real program: every control stays inside the 755 px window.
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { agreeToLicence, Harness, signIn } from './harness';

const h = new Harness();

beforeAll(() => h.setUp(), 90_000);
afterAll(() => h.tearDown());
afterEach(() => h.afterEach());

const WINDOW = 755;
const word = (letter: string) => letter.repeat(4000);

/** The controls among `locator`'s matches that do not lie wholly inside the window, by name. */
async function outside(locator: Locator): Promise<string[]> {
  const out: string[] = [];
  for (const control of await locator.all()) {
    const box = await control.boundingBox();
    if (box && box.x >= 0 && box.y >= 0 && box.x + box.width <= WINDOW && box.y + box.height <= WINDOW) continue;
    const name = (await control.getAttribute('aria-label')) ?? (await control.textContent()) ?? '';
    out.push(`${name.slice(0, 40)} at ${JSON.stringify(box)}`);
  }
  return out;
}

/** Whether the page itself has grown wider than the window (what a long word did). */
const pageWidth = (p: Page) => p.evaluate(() => document.documentElement.scrollWidth);

/** The account's libraries as the service lists them, with long names for two of them. */
async function renamedLibraries(): Promise<string> {
  const reply = await fetch(`${h.service.siteRoot}fernhub/api/1.0/libs.php?u=demo%40valdrin.test&vl=demo-secret-1001&user=1001`);
  const body = (await reply.json()) as { libs: { prod_num: number; prod_name: string }[] };
  for (const library of body.libs) {
    if (library.prod_num === 101) library.prod_name = word('G');
    if (library.prod_num === 103) library.prod_name = word('P');
  }
  return JSON.stringify(body);
}

function signedInReply(firstname: string): string {
  return JSON.stringify({
    result: {
      loggedin: true,
      error: '',
      perform2fa: false,
      userinfo: { user_id: 1001, firstname, secret: 'demo-secret-1001', authy_id: '', phone: '', points: 120 },
    },
  });
}

describe('long unbroken words', () => {
  test('an error text of the service leaves the sign-in reachable', async () => {
    await h.service.control('endpoint', {
      path: 'login.php',
      body: JSON.stringify({ result: { loggedin: false, error: word('E'), perform2fa: false, userinfo: {} } }),
    });
    const p = await h.open();
    await agreeToLicence(p);
    await signIn(p);
    await expect.poll(() => p.locator('.status').textContent()).toContain('EEEE');
    expect(await outside(p.locator('input, button, a'))).toEqual([]);
    expect(await pageWidth(p)).toBeLessThanOrEqual(WINDOW);
  });

  test('a first name and library names leave the header, every row and the dialogs reachable', async () => {
    await h.service.control('endpoint', { path: 'login.php', body: signedInReply(word('D')) });
    await h.service.control('endpoint', { path: 'libs.php', body: await renamedLibraries() });
    const p = await h.open();
    await agreeToLicence(p);
    await signIn(p);
    await expect.poll(() => p.locator('.libraries tbody tr[data-prod-num]').count()).toBe(3);
    await expect.poll(() => p.locator('.libraries img.cover').count()).toBe(3);

    expect(await outside(p.getByRole('button', { name: 'Preferences' }))).toEqual([]);
    expect(await outside(p.locator('.welcome a'))).toEqual([]);
    expect(await outside(p.locator('.libraries tbody').locator('[role="button"], button, img, .serial-cell'))).toEqual([]);
    expect(await pageWidth(p)).toBeLessThanOrEqual(WINDOW);

    // The locate dialog names the library.
    await p.locator('tr[data-prod-num="101"]').getByRole('button', { name: 'Select Library location' }).click();
    const locate = p.getByRole('dialog');
    await expect.poll(() => locate.count()).toBe(1);
    expect(await outside(locate.getByRole('button'))).toEqual([]);
    await p.keyboard.press('Escape');
    await expect.poll(() => locate.count()).toBe(0);

    // A long-named library while it downloads and the dialog that removes it; then another whose
    // download fails, with the ways out of its row.
    const add = async (n: number) => {
      await p.getByRole('tab', { name: 'MY COLLECTION' }).click();
      await p.locator(`tr[data-prod-num="${n}"] .add-button`).click();
      await p.getByRole('button', { name: 'Download Complete Library' }).click();
    };
    const downloading = p.locator('.downloads tr[data-prod-num="103"]');
    await h.service.control('faults', { file: 'PaperDrums.rar', stall_after: 20_000 });
    await add(103);
    await expect.poll(() => downloading.getAttribute('data-status')).toBe('downloading');
    expect(await outside(downloading.locator('button, td'))).toEqual([]);
    await downloading.getByRole('button', { name: 'Remove library from download' }).click();
    const confirm = p.getByRole('dialog', { name: 'Remove Library from Download' });
    await expect.poll(() => confirm.count()).toBe(1);
    expect(await outside(confirm.getByRole('button'))).toEqual([]);
    await confirm.getByRole('button', { name: 'Remove', exact: true }).click();
    await expect.poll(() => downloading.count()).toBe(0);

    // The reset lets the removed library's held transfer end, so the queue moves on.
    await h.service.control('reset', {});
    const failed = p.locator('.downloads tr[data-prod-num="101"]');
    await h.service.control('faults', { file: 'GlassHarp.part1.rar', not_found: true });
    await add(101);
    await expect.poll(() => failed.textContent(), { timeout: 60_000 }).toContain('AN ERROR OCCURRED WHILE DOWNLOADING');
    const supportLog = p.getByRole('dialog', { name: 'Support log' });
    await expect.poll(() => supportLog.isVisible()).toBe(true);
    expect(await outside(supportLog.getByRole('button'))).toEqual([]);
    expect(await outside(failed.getByRole('button'))).toEqual([]);
    expect(await pageWidth(p)).toBeLessThanOrEqual(WINDOW);
  }, 120_000);
});
