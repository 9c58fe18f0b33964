// The page's flows in Chromium against the real program in browser mode and the stand-in maker
// service with its demo data: licence, sign-in, collection, preferences, notices, locate.
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { arch, tmpdir } from 'node:os';
import { join } from 'node:path';
import { readDeployment } from '../tooling/deployment';
import { agreeToLicence, collectionNames, Harness, signIn } from './harness';

const deployment = readDeployment();
const h = new Harness();

beforeAll(() => h.setUp(), 90_000);
afterAll(() => h.tearDown());
afterEach(() => h.afterEach());

describe('licence and sign-in', () => {
  test('the licence is asked once; a wrong password shows the service error; Remember Me signs in after a restart', async () => {
    let p = await h.open();
    await expect.poll(() => p.getByRole('dialog', { name: 'Valdrin End User License Agreement' }).count()).toBe(1);
    const licence = await p.locator('textarea').inputValue();
    expect(licence.length).toBeGreaterThan(100);
    await agreeToLicence(p);

    await signIn(p, 'demo@valdrin.test', 'wrong');
    await expect.poll(() => p.locator('.status').textContent()).not.toMatch(/^\s*$/);
    expect(await p.getByRole('tablist').count()).toBe(0);

    await signIn(p, 'demo@valdrin.test', 'demo', true);
    await expect.poll(() => p.locator('.welcome').textContent()).toContain('Welcome Dana');
    expect(await p.locator('.welcome a').first().textContent()).toMatch(/^\d+ Loyalty Points$/);

    p = await h.restart();
    // Signed in by itself, and not asked for the licence again.
    await expect.poll(() => p.locator('.welcome').textContent(), { timeout: 20_000 }).toContain('Welcome Dana');
    expect(await p.getByRole('dialog', { name: 'Valdrin End User License Agreement' }).count()).toBe(0);

    // A logout forgets the remembered login: the next start fills in nothing.
    await p.getByText('Logout').click();
    await expect.poll(() => p.getByPlaceholder('USERNAME').isVisible()).toBe(true);
    p = await h.restart();
    await expect.poll(() => p.getByPlaceholder('USERNAME').isVisible()).toBe(true);
    await new Promise((r) => setTimeout(r, 1000));
    expect(await p.locator('.welcome').count()).toBe(0);
  });

  test('declining the licence ends the program, as closing its window does', async () => {
    const p = await h.open();
    await p.getByRole('button', { name: 'Minimize' }).click();
    await p.getByRole('button', { name: "Don't Agree" }).click();
    expect(await h.program!.exited).toBe(0);
  });

  test('an account with a one-time code signs in after the code step', async () => {
    const p = await h.open();
    await agreeToLicence(p);
    await signIn(p, 'twostep@valdrin.test', 'demo');
    await p.getByPlaceholder('SECURITY CODE').fill('000000');
    await p.getByRole('button', { name: 'VERIFY' }).click();
    await expect.poll(() => p.locator('.otp-form .status').textContent()).not.toMatch(/^\s*$/);
    expect(await p.getByPlaceholder('SECURITY CODE').inputValue()).toBe('000000');
    await p.getByPlaceholder('SECURITY CODE').fill('123456');
    await p.getByRole('button', { name: 'VERIFY' }).click();
    await expect.poll(() => p.locator('.welcome').textContent()).toContain('Welcome');
    const verify = (await h.service.requests()).filter((r) => r.path.endsWith('verifyauthycode.php'));
    expect(verify).toHaveLength(2);
  });
});

describe('signed in', () => {
  test('the collection shows the libraries with covers in both sort orders', async () => {
    const p = await h.open();
    await agreeToLicence(p);
    await signIn(p);
    await expect.poll(() => collectionNames(p)).toHaveLength(3);
    const byPurchase = await collectionNames(p);
    await expect
      .poll(() =>
        p.locator('.libraries img.cover').evaluateAll((imgs) =>
          imgs.map((i) => (i as HTMLImageElement).complete && (i as HTMLImageElement).naturalWidth > 0),
        ),
      )
      .toEqual([true, true, true]);

    await p.getByRole('button', { name: 'Alphabetically' }).click();
    await expect.poll(() => collectionNames(p)).toEqual([...byPurchase].sort());
    await p.reload();
    // The order is remembered; the remembered sign-in is off, so sign in again.
    await signIn(p);
    await expect.poll(() => collectionNames(p)).toEqual([...byPurchase].sort());
    await p.getByRole('button', { name: 'Purchase Date' }).click();
    await expect.poll(() => collectionNames(p)).toEqual(byPurchase);
  });

  test('the preferences are stored', async () => {
    const p = await h.open();
    await agreeToLicence(p);
    await signIn(p);
    await p.getByRole('button', { name: 'Preferences' }).click();
    const server = p.getByLabel('Preferred Download Server');
    await expect.poll(() => server.locator('option').count()).toBeGreaterThan(1);
    const options = await server.locator('option').evaluateAll((o) => o.map((e) => (e as HTMLOptionElement).value));
    const other = options.find((v) => v !== 'reg-eu-ireland')!;
    await server.selectOption(other);
    p.once('dialog', (d) => void d.accept('/tmp/valdrin-e2e-libraries'));
    await p.getByRole('button', { name: 'Choose download location' }).click();
    await expect.poll(() => p.getByRole('textbox', { name: 'Download Location' }).inputValue()).toBe('/tmp/valdrin-e2e-libraries');
    await p.getByRole('button', { name: 'OK' }).click();
    await expect.poll(() => p.getByRole('dialog', { name: 'Preferences' }).isVisible()).toBe(false);

    await p.getByRole('button', { name: 'Preferences' }).click();
    await expect.poll(() => server.inputValue()).toBe(other);
    expect(await p.getByRole('textbox', { name: 'Download Location' }).inputValue()).toBe('/tmp/valdrin-e2e-libraries');
    await p.keyboard.press('Escape');
    await expect.poll(() => p.getByRole('dialog', { name: 'Preferences' }).isVisible()).toBe(false);
  });

  test('an unauthorized reply blocks the signed-in window', async () => {
    await h.service.control('endpoint', { path: 'libs.php', body: '{"status": "invalid", "code": "unauthorized"}' });
    const p = await h.open();
    await agreeToLicence(p);
    await signIn(p);
    await expect.poll(() => p.getByRole('alertdialog', { name: 'Unauthorized Access' }).isVisible()).toBe(true);
  });

  test('the support bar hands the support address to the desktop', async () => {
    const p = await h.open();
    await agreeToLicence(p);
    await signIn(p);
    await p.getByRole('link', { name: 'Contact Support' }).click();
    await expect.poll(() => h.opened()).toEqual([deployment.supportSite]);
  });

  test('an installed library is adopted from its folder', async (ctx) => {
    const p = await h.open();
    if (!(await h.hasCommand('mark_installed'))) ctx.skip();
    await agreeToLicence(p);
    await signIn(p);
    await expect.poll(() => collectionNames(p)).toHaveLength(3);
    const folder = mkdtempSync(join(tmpdir(), 'vm-e2e-located-'));
    try {
      // A library put there by other means than a download: the folder must hold its marker file
      // and has no version file, so adopting it writes one.
      const row = p.locator('tr[data-prod-num="101"]');
      await row.getByRole('button', { name: 'Select Library location' }).click();
      p.once('dialog', (d) => void d.accept(folder));
      await p.getByRole('button', { name: 'Choose library folder' }).click();
      await expect.poll(() => p.getByRole('alert').textContent()).toBe('Could not find the library.');
      writeFileSync(join(folder, 'GlassHarp.nicnt'), '');
      p.once('dialog', (d) => void d.accept(folder));
      await p.getByRole('button', { name: 'Choose library folder' }).click();
      await expect.poll(() => p.getByRole('button', { name: 'Update' }).isEnabled()).toBe(true);
      await p.getByRole('button', { name: 'Update' }).click();
      await expect.poll(() => row.locator('.add-button').getAttribute('class')).toContain('installed');
      expect(JSON.parse(readFileSync(join(folder, 'version.lib'), 'utf8')).prod_num).toBe(101);
      await p.reload();
      await signIn(p);
      await expect
        .poll(() => p.locator('tr[data-prod-num="101"] .folder-button').getAttribute('aria-label'))
        .toBe('Open the folder of Glass Harp');
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test('the update dialog downloads, verifies and installs a signed update, then offers the restart', async (ctx) => {
    // The update replaces the running executable: a copy runs here, and the update is a copy too.
    const dir = mkdtempSync(join(tmpdir(), 'vm-e2e-update-'));
    try {
      const program = join(dir, 'valdrin-manager');
      copyFileSync(process.env.VM_PROGRAM!, program);
      execFileSync('chmod', ['+x', program]);
      execFileSync('minisign', ['-G', '-W', '-p', join(dir, 'release.pub'), '-s', join(dir, 'release.key')], {
        stdio: 'ignore',
      });
      const files = join(h.service.dataDir, 'files');
      // The same program with a few bytes more, so the installed file can be told from the old one.
      const update = join(files, 'valdrin-manager-2.0.1');
      writeFileSync(update, Buffer.concat([readFileSync(process.env.VM_PROGRAM!), Buffer.from('release 2.0.1\n')]));
      const target = `linux-${arch() === 'x64' ? 'x86_64' : arch()}`;
      // The program installs only a file whose trusted comment names the announced release.
      execFileSync(
        'minisign',
        ['-S', '-s', join(dir, 'release.key'), '-m', update, '-t', `Valdrin Manager 2.0.1 ${target}`],
        { stdio: 'ignore' },
      );
      const signature = readFileSync(join(files, 'valdrin-manager-2.0.1.minisig')).toString('base64');
      writeFileSync(
        join(files, 'latest.json'),
        JSON.stringify({
          version: '2.0.1',
          notes: 'Faster downloads.\nA calmer window.',
          platforms: { [target]: { url: `${h.service.siteRoot}downloads/valdrin-manager-2.0.1`, signature } },
        }),
      );
      const p = await h.open({
        executable: program,
        env: {
          VLDX_UPDATE_MANIFEST: `${h.service.siteRoot}downloads/latest.json`,
          VLDX_UPDATE_PUBKEY: readFileSync(join(dir, 'release.pub')).toString('base64'),
        },
      });
      if (!(await h.hasCommand('check_for_update'))) ctx.skip();
      await agreeToLicence(p);
      await signIn(p);
      await p.getByRole('button', { name: 'Preferences' }).click();
      await p.getByRole('button', { name: 'Check for updates' }).click();
      const updates = p.getByRole('dialog', { name: 'Updates' });
      await expect.poll(() => updates.locator('.message').textContent()).toBe('Version 2.0.1 is available.');
      expect(await updates.locator('.notes').textContent()).toBe('Faster downloads.\nA calmer window.');
      await updates.getByRole('button', { name: 'Download and install' }).click();
      await expect
        .poll(() => updates.locator('.message').textContent(), { timeout: 60_000 })
        .toBe('The update is installed. Restart the Valdrin Manager to finish.');
      expect(await updates.getByRole('button', { name: 'Restart' }).count()).toBe(1);
      expect(readFileSync(program).equals(readFileSync(update))).toBe(true);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 120_000);

  test('the connectivity notice rises after three failed checks and falls at the first success', async () => {
    await h.service.control('never_answer', { path: '/' });
    const p = await h.open();
    await agreeToLicence(p);
    await expect.poll(() => p.getByText('Connection Lost').count(), { timeout: 40_000, interval: 500 }).toBe(1);
    await h.service.control('reset', {});
    await expect.poll(() => p.getByText('Connection Lost').count(), { timeout: 20_000, interval: 500 }).toBe(0);
  }, 90_000);
});

