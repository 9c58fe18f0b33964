// The window's layers and colours as Chromium draws them, against the real program and the
// stand-in service: which layer is on top, what Escape closes, the pressed window buttons of a
// focused window, and the update dialog's error colour.
import { afterAll, afterEach, beforeAll, describe, expect, test, type TestContext } from 'vitest';
import type { Page } from 'playwright-core';
import { agreeToLicence, collectionNames, Harness, signIn } from './harness';

const h = new Harness();

beforeAll(() => h.setUp(), 90_000);
afterAll(() => h.tearDown());
afterEach(() => h.afterEach());

// The layers a user can meet in the signed-in window, by what they are to the user.
const layers: [string, string][] = [
  ['preferences', '.preferences-pane'],
  ['unauthorized', '.unauthorized-dialog'],
  ['file list loader', '.loader'],
  ['dialog', '.full-window-dialog'],
];

/** The layer a user sees (and clicks) at the middle of the window, or "page" for none. */
function layerOnTop(p: Page): Promise<string> {
  return p.evaluate((known) => {
    const hit = document.elementFromPoint(window.innerWidth / 2, window.innerHeight / 2);
    return known.find(([, selector]) => hit?.closest(selector))?.[0] ?? 'page';
  }, layers);
}

async function signedIn(options: Parameters<Harness['open']>[0] = {}): Promise<Page> {
  const p = await h.open(options);
  await agreeToLicence(p);
  await signIn(p);
  return p;
}

const preferences = (p: Page) => p.getByRole('dialog', { name: 'Preferences' });

describe('layers', () => {
  test('a file list that arrives while the preferences are shown opens beneath them; Escape closes the preferences first', async (ctx: TestContext) => {
    const p = await signedIn();
    await expect.poll(() => collectionNames(p)).toHaveLength(3);
    if (!(await h.hasCommand('api_get_download_files'))) ctx.skip();
    await h.service.control('never_answer', { path: 'service.php' });
    await p.locator('.libraries tr[data-prod-num="103"] .add-button').click();
    await expect.poll(() => layerOnTop(p)).toBe('file list loader');

    await p.getByRole('button', { name: 'Preferences' }).click();
    await expect.poll(() => layerOnTop(p)).toBe('preferences');
    // Releasing the held request lets the file list arrive behind the preferences.
    await h.service.control('reset', {});
    await expect.poll(() => p.getByRole('dialog', { name: 'Download Options' }).count()).toBe(1);
    expect(await layerOnTop(p)).toBe('preferences');

    await p.keyboard.press('Escape');
    await expect.poll(() => preferences(p).isVisible()).toBe(false);
    expect(await layerOnTop(p)).toBe('dialog');
    await p.getByRole('button', { name: 'Download Complete Library' }).click();
    await expect.poll(() => p.getByRole('tab', { name: 'Downloads' }).getAttribute('aria-selected')).toBe('true');
  }, 90_000);

  test('the preferences lie above the unauthorized notice while they are shown', async () => {
    await h.service.control('endpoint', { path: 'libs.php', body: '{"status": "invalid", "code": "unauthorized"}' });
    const p = await signedIn();
    await expect.poll(() => layerOnTop(p)).toBe('unauthorized');
    // The notice covers the pointer's way; a keyboard still reaches the preferences button.
    await p.getByRole('button', { name: 'Preferences' }).focus();
    await p.keyboard.press('Enter');
    await expect.poll(() => layerOnTop(p)).toBe('preferences');
    await p.keyboard.press('Escape');
    await expect.poll(() => layerOnTop(p)).toBe('unauthorized');
  });
});

describe('colours', () => {
  /** Background colours of the two window buttons, optionally held pressed as by the pointer. */
  async function windowButtonColours(p: Page, pressed: boolean): Promise<string[]> {
    const cdp = await p.context().newCDPSession(p);
    try {
      await cdp.send('DOM.enable');
      await cdp.send('CSS.enable');
      const { root } = await cdp.send('DOM.getDocument');
      const colours: string[] = [];
      for (const name of ['close', 'minimize']) {
        const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: `.win-controls .${name}` });
        await cdp.send('CSS.forcePseudoState', { nodeId, forcedPseudoClasses: pressed ? ['active'] : [] });
        colours.push(await p.locator(`.win-controls .${name}`).evaluate((e) => getComputedStyle(e).backgroundColor));
      }
      return colours;
    } finally {
      await cdp.detach();
    }
  }

  test.each([
    { focused: true, pressed: false, colours: ['rgb(255, 97, 89)', 'rgb(255, 189, 46)'] },
    { focused: true, pressed: true, colours: ['rgb(191, 73, 66)', 'rgb(191, 142, 34)'] },
    { focused: false, pressed: false, colours: ['rgb(221, 221, 221)', 'rgb(221, 221, 221)'] },
    { focused: false, pressed: true, colours: ['rgb(191, 73, 66)', 'rgb(191, 142, 34)'] },
  ])('window buttons of a window with focus $focused, pressed $pressed', async ({ focused, pressed, colours }) => {
    const p = await h.open();
    // The window's focus reaches the page as the body's class; a headless page has no window to focus.
    await p.evaluate((on) => document.body.classList.toggle('focus', on), focused);
    expect(await windowButtonColours(p, pressed)).toEqual(colours);
  });

  test('the update dialog shows a failed check in the accent colour', async (ctx: TestContext) => {
    const p = await signedIn({ env: { VLDX_UPDATE_MANIFEST: `${h.service.siteRoot}downloads/no-such-manifest.json` } });
    if (!(await h.hasCommand('check_for_update'))) ctx.skip();
    await p.getByRole('button', { name: 'Preferences' }).click();
    await p.getByRole('button', { name: 'Check for updates' }).click();
    const error = p.getByRole('dialog', { name: 'Updates' }).locator('.error');
    await expect.poll(() => error.count()).toBe(1);
    expect(await error.evaluate((e) => getComputedStyle(e).color)).toBe('rgb(255, 90, 0)');
  });
});
