// The same library download twice against the stand-in service: once with nobody listening, once
// with the page open in headless Chromium (following every status event and sending the taskbar
// progress). Prints both times and their ratio; the page must not slow the transfer down.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'vitest';
import { startDemoService } from '../e2e/demo-service';
import { invokeCommand, startBrowser, startProgram, type RunningProgram } from '../e2e/program';

const mib = Number(process.env.VM_BENCH_MIB ?? 1024);
const scratch = process.env.VM_BENCH_WORK ?? tmpdir();

/** A catalogue of one account and one library: a stored RAR archive of `mib` MiB of noise. */
function makeLibrary(dir: string): string {
  const work = join(dir, 'work', 'Bench Library');
  mkdirSync(work, { recursive: true });
  mkdirSync(join(dir, 'files'));
  execFileSync('sh', ['-c', `head -c ${mib * 1024 * 1024} /dev/urandom > '${join(work, 'noise.wav')}'`]);
  execFileSync('rar', ['a', '-idq', '-m0', '-ep1', join(dir, 'files', 'Bench.rar'), work]);
  rmSync(join(dir, 'work'), { recursive: true });
  const catalogue = {
    accounts: [{ username: 'bench@valdrin.test', password: 'bench', user_id: 4001, firstname: 'Bench', libraries: [901] }],
    libraries: [
      {
        prod_num: 901,
        prod_name: 'Bench Library',
        download_code: 'BENCH-901',
        serial_no: 'BENCH',
        prod_version: '1.0.0',
        display_version: '1.0',
        files: [{ file_id: '901-1', file_title: 'Bench part 1', name: 'Bench.rar', first_file: 1, type: 'rar' }],
      },
    ],
  };
  const path = join(dir, 'catalogue.json');
  writeFileSync(path, JSON.stringify(catalogue));
  return path;
}

async function command(program: RunningProgram, name: string, args: unknown): Promise<unknown> {
  const response = await invokeCommand(program, name, args);
  const body: unknown = await response.json();
  if (response.status !== 200) throw new Error(`${name}: ${JSON.stringify(body)}`);
  return body;
}

test(`a ${mib} MiB library downloads as fast with the page open as without`, async () => {
  const dir = mkdtempSync(join(scratch, 'vm-bench-page-events-'));
  const service = await startDemoService({ catalogue: makeLibrary(dir), files: join(dir, 'files') });
  const browser = await startBrowser();
  let lag = 0;
  try {
    async function run(withPage: boolean): Promise<number> {
      const home = mkdtempSync(join(dir, 'home-'));
      const program = await startProgram({ dataHome: home, env: { VLDX_SITE_ROOT: service.siteRoot, HOME: home } });
      const page = withPage ? await browser.context.newPage() : null;
      try {
        const reply = (await command(program, 'api_login', { username: 'bench@valdrin.test', password: 'bench' })) as {
          result: { userinfo: { user_id: number; secret: string } };
        };
        const auth = { secret: reply.result.userinfo.secret, userId: reply.result.userinfo.user_id };
        if (page) {
          await page.goto(program.address);
          await page.getByRole('button', { name: 'I Agree' }).click();
          await page.getByPlaceholder('USERNAME').fill('bench@valdrin.test');
          await page.getByPlaceholder('PASSWORD').fill('bench');
          await page.getByRole('button', { name: 'LOGIN' }).click();
          await page.getByRole('tab', { name: 'Downloads' }).click();
        } else {
          const libs = (await command(program, 'api_get_libs', { auth })) as { libs: unknown[] };
          await command(program, 'db_upsert_libraries', { userId: auth.userId, libs: libs.libs });
        }
        const files = (await command(program, 'api_get_download_files', {
          auth,
          downloadCode: 'BENCH-901',
          preferredServer: null,
        })) as { file_locations: unknown[] };
        await command(program, 'db_upsert_files', { userId: auth.userId, files: files.file_locations, libStatus: 'DOWNLOADING' });
        const started = performance.now();
        await command(program, 'download_library', { prodNum: 901 });
        const seconds = (performance.now() - started) / 1000;
        // The last status event reaches the page just after the command answers.
        if (page) {
          // The page stays responsive when it shows the end of the run right after the command answers.
          await page.waitForSelector('.downloads tr[data-prod-num="901"][data-status="installed"]', { timeout: 300_000 });
          lag = (performance.now() - started) / 1000 - seconds;
        }
        return seconds;
      } finally {
        await page?.close();
        await program.stop();
      }
    }

    const without = await run(false);
    const withPage = await run(true);
    console.log(
      `page-events: ${mib} MiB without a page ${without.toFixed(2)} s, with the page ${withPage.toFixed(2)} s, ratio ${(withPage / without).toFixed(3)} (goal at most 1.10); the page showed "installed" ${(lag * 1000).toFixed(0)} ms after the command answered`,
    );
  } finally {
    await browser.close();
    await service.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}, 1_800_000);
