import { mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { installFakeBridge, settle, type FakeBridge } from '../../test-support/fake-bridge';
import DownloadsView from '../DownloadsView.vue';

const auth = { secret: 's', userId: 7 };
let bridge: FakeBridge;
let wrapper: VueWrapper;

beforeEach(() => {
  bridge = installFakeBridge()
    .answer('resume_pending_downloads', [])
    .answer('db_get_libraries', [
      { prod_num: 101, prod_name: 'Glass Harp' },
      { prod_num: 102, prod_name: 'Iron Choir' },
    ])
    .answer('remove_from_downloads', 3)
    .answer('download_library', { paused: false })
    .answer('send_log_file', null);
});

afterEach(() => wrapper?.unmount());

async function mountView(): Promise<VueWrapper> {
  wrapper = mount(DownloadsView, { props: { active: true, userId: 7, paused: false, auth }, attachTo: document.body });
  await settle();
  return wrapper;
}

function send(prodNum: number, status: string, displayMessage: string, counters: Partial<Record<string, number>> = {}) {
  bridge.emit('download://library-status', {
    prodNum,
    status,
    displayMessage,
    counters: { downloaded: 0, size: 0, extractedSize: 0, uncompressedSize: 0, ...counters },
  });
}

const row = (n: number) => wrapper.find(`tr[data-prod-num="${n}"]`);
const cells = (n: number) => row(n).findAll('td').map((c) => c.text());
const announcement = () => wrapper.find('[aria-live="polite"]').text();

describe('rows from the status events', () => {
  test('continues unfinished downloads once it listens, and names rows from the database', async () => {
    await mountView();
    expect(bridge.argsOf('resume_pending_downloads')).toEqual([{ userId: 7 }]);
    expect(wrapper.text()).toContain('No Record Found');
    send(101, '', '');
    await settle();
    expect(cells(101)).toEqual(['clear', 'Glass Harp', '', 'QUEUED']);
    expect(row(101).find('[role="progressbar"]').exists()).toBe(false);
    expect(row(101).find('button[aria-label="Remove library from download"]').exists()).toBe(true);
  });

  test('a library stored after the view was created gets its name, with one more read', async () => {
    bridge.answer('db_get_libraries', []);
    await mountView();
    bridge.answer('db_get_libraries', [{ prod_num: 103, prod_name: 'Paper Drums' }]);
    send(103, '', '');
    send(103, 'DOWNLOADING', 'downloading...');
    await settle();
    expect(cells(103)[1]).toBe('Paper Drums');
    send(103, 'DOWNLOADING', 'downloading...', { downloaded: 1, size: 2 });
    send(104, '', '');
    await settle();
    // One more read for each library that came without a name, none for later events.
    expect(bridge.count('db_get_libraries')).toBe(3);
    expect(cells(104)[1]).toBe('');
  });

  test('progress, stage texts and announcements follow the events', async () => {
    await mountView();
    send(101, 'DOWNLOADING', 'downloading...', { downloaded: 0, size: 0 });
    await settle();
    expect(cells(101)[2]).toBe('0.00% - 0 Bytes of 0 Bytes');
    expect(announcement()).toBe('');
    send(101, 'DOWNLOADING', 'downloading...', { downloaded: 1536, size: 3072 });
    await settle();
    expect(cells(101)[2]).toBe('50.00% - 1.5 KB of 3 KB');
    expect(row(101).find('[role="progressbar"]').attributes('aria-valuenow')).toBe('50');
    expect(announcement()).toBe('');
    send(101, 'EXTRACTING', 'extracting...', { downloaded: 3072, size: 3072, extractedSize: 1, uncompressedSize: 3 });
    await settle();
    expect(cells(101)[2]).toBe('33.33%');
    expect(row(101).find('.bar').classes()).toContain('extraction');
    expect(announcement()).toBe('Glass Harp: extracting...');
    send(101, 'INSTALLED', 'installed', { extractedSize: 3, uncompressedSize: 3 });
    send(102, 'DOWNLOADING', 'resuming download...');
    await settle();
    expect(cells(101)).toEqual(['clear', 'Glass Harp', '100.00%', 'installed']);
    expect(row(101).find('button').exists()).toBe(false);
    expect(wrapper.findAll('tbody tr').map((r) => r.attributes('data-prod-num'))).toEqual(['101', '102']);
  });

  test('pausing shows PAUSED for "downloading..." only, until the next event', async () => {
    await mountView();
    send(101, 'DOWNLOADING', 'downloading...');
    send(102, 'DOWNLOADING', 'resuming download...');
    await settle();
    await wrapper.setProps({ paused: true });
    expect(cells(101)[3]).toBe('PAUSED');
    expect(cells(102)[3]).toBe('resuming download...');
    send(101, 'DOWNLOADING', 'downloading...');
    await settle();
    expect(cells(101)[3]).toBe('downloading...');
  });
});

describe('failures', () => {
  test.each([
    ['checksum mismatch for a.rar', 'AN ERROR OCCURRED WHILE DOWNLOADING Glass Harp (checksum mismatch for a.rar) -'],
    ['failed', 'AN ERROR OCCURRED WHILE DOWNLOADING Glass Harp -'],
  ])('a failed row for %j', async (message, start) => {
    await mountView();
    send(101, 'FAILED', message);
    await settle();
    expect(row(101).text().replace(/\s+/g, ' ')).toBe(
      `${start} CLICK HERE TO TRY AGAIN OR HERE FOR DIRECT DOWNLOAD LINKS OR HERE TO REMOVE IT`,
    );
    expect(wrapper.find('[role="dialog"][aria-label="Support log"]').exists()).toBe(true);
  });

  test('try again, direct links, and the log bar with its send and its reappearance', async () => {
    bridge.answer('api_direct_download_link', 'http://127.0.0.1/dl').answer('open_url', null);
    await mountView();
    send(101, 'FAILED', 'failed');
    await settle();
    await row(101).findAll('a')[0].trigger('click');
    await row(101).find('a[aria-label="Open direct download links"]').trigger('click');
    await settle();
    expect(bridge.argsOf('download_library')).toEqual([{ prodNum: 101 }]);
    expect(bridge.argsOf('open_url')).toEqual([{ url: 'http://127.0.0.1/dl' }]);

    await wrapper.find('a[aria-label="Send log file"]').trigger('click');
    await settle();
    expect(bridge.argsOf('send_log_file')).toEqual([{ auth }]);
    expect(wrapper.find('[aria-label="Support log"]').text()).toContain('Thank you for sharing the Log file.');

    await wrapper.find('[aria-label="Support log"] [aria-label="Close"]').trigger('click');
    expect(wrapper.find('[aria-label="Support log"]').exists()).toBe(false);
    bridge.fail('send_log_file', 'cannot upload');
    send(102, 'FAILED', 'failed');
    await settle();
    expect(wrapper.find('[aria-label="Support log"]').text()).toContain('to send log file to Valdrin.');
    await wrapper.find('a[aria-label="Send log file"]').trigger('click');
    await settle();
    expect(wrapper.find('[aria-label="Support log"]').text()).toContain(
      "Couldn't send the log file. Please contact Valdrin Support.",
    );
    expect(bridge.logs()).toContainEqual([null, 'cannot send the log file: cannot upload']);
  });
});

describe('remove', () => {
  test('asks, removes, tells the shell and ignores the library from then on', async () => {
    await mountView();
    send(101, 'DOWNLOADING', 'downloading...');
    await settle();
    await row(101).find('button').trigger('click');
    expect(wrapper.text()).toContain('Are you sure you want to remove Glass Harp.');
    await wrapper.findAll('[role="dialog"] button').find((b) => b.text() === 'Remove')!.trigger('click');
    await settle();
    expect(bridge.argsOf('remove_from_downloads')).toEqual([{ prodNum: 101 }]);
    expect(bridge.logs()).toContainEqual(['101', 'remove from dl']);
    expect(wrapper.emitted('removed')).toEqual([[101]]);
    send(101, '', '');
    await settle();
    expect(row(101).exists()).toBe(false);
  });

  test('a failed removal keeps the row', async () => {
    bridge.fail('remove_from_downloads', 'database error: busy');
    await mountView();
    send(101, '', '');
    await settle();
    await row(101).find('button').trigger('click');
    await wrapper.findAll('[role="dialog"] button').find((b) => b.text() === 'Remove')!.trigger('click');
    await settle();
    expect(row(101).exists()).toBe(true);
    expect(wrapper.emitted('removed')).toBeUndefined();
    expect(bridge.logs()).toContainEqual(['DOWNLOAD ERROR', 'cannot remove 101: database error: busy']);
  });
});
