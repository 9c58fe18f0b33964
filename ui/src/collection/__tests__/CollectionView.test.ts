import { mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import type { LibraryRow } from '../../bridge/commands';
import { backgroundCallLimit } from '../../bridge';
import { waitFor } from '../../bridge/__tests__/wait-for';
import { installFakeBridge, settle, type FakeBridge } from '../../test-support/fake-bridge';
import CollectionView from '../CollectionView.vue';
import { toFileInput, updateInstallLocation } from '../library-rows';

const auth = { secret: 's', userId: 7 };
let bridge: FakeBridge;
let wrapper: VueWrapper;
let libraries: LibraryRow[];
let sorting: string | null;
let existing: Set<string>;
let manual: boolean;

const glass = {
  prod_num: 101,
  prod_name: 'glass Harp',
  serial_no: 'GH-1',
  download_code: 'GH',
  download_state: null,
  is_installed: null,
  install_location: '',
  version_installed: '',
  version_latest: '1.2.0',
  nicnt_name: 'GlassHarp.nicnt',
};
const iron = {
  prod_num: 102,
  prod_name: 'Iron Choir',
  serial_no: '',
  download_code: 'IC',
  download_state: 'INSTALLED',
  is_installed: 'INSTALLED',
  install_location: '/libs/Iron Choir',
  version_installed: '1.0.0',
  version_latest: '1.1.0',
  display_version_latest: '1.1',
  nicnt_name: '',
};
const nameless = { prod_num: 103, serial_no: 'X', download_code: '', download_state: 'DOWNLOADING' };

beforeEach(() => {
  libraries = [glass, iron, nameless].map((l) => ({ ...l }));
  sorting = null;
  existing = new Set(['/libs/Iron Choir']);
  manual = false;
  bridge = installFakeBridge()
    .answer('userdata_dir', '/data')
    .on('db_get_meta', () => (sorting === null ? null : { meta_key: 'sorting_order', meta_value: sorting }))
    .on('db_set_meta', ({ metaValue }) => {
      sorting = metaValue;
      return null;
    })
    .on('db_get_libraries', () => libraries.map((l) => ({ ...l })))
    .on('path_exists', ({ path }) => existing.has(path))
    .answer('fetch_cover_art', null)
    .on('get_preferences', () => ({
      downloadServer: 'reg-us-east',
      downloadLocation: '/dl',
      shouldDeleteRar: false,
      downloadManualOnly: manual,
      sortingOrder: 'purchase',
    }))
    .answer('api_get_download_files', {
      file_locations: [
        { file_id: '101-1', file_title: 'Part 1', filesize: '65536', first_file: 1, type: 'rar' },
        { file_id: '101-2', file_title: '', file_size: 10 },
        { file_id: '' },
        'junk',
      ],
    })
    .answer('db_upsert_files', 2)
    .answer('download_library', { paused: false })
    .answer('api_direct_download_link', 'http://127.0.0.1/direct')
    .answer('open_url', null);
});

afterEach(() => wrapper?.unmount());

async function mountView(): Promise<VueWrapper> {
  wrapper = mount(CollectionView, {
    props: { active: true, userId: 7, auth, librariesSaved: 1 },
    attachTo: document.body,
  });
  await settle();
  return wrapper;
}

const names = () => wrapper.findAll('tbody tr .name').map((n) => n.text());
const row = (n: number) => wrapper.find(`tr[data-prod-num="${n}"]`);
const button = (label: string) => wrapper.findAll('button').find((b) => b.text() === label)!;

describe('table', () => {
  test('purchase order, a stored odd order rewritten, covers fetched, serials and states shown', async () => {
    sorting = 'newest';
    await mountView();
    expect(sorting).toBe('purchase');
    expect(names()).toEqual(['glass Harp', 'Iron Choir', '']);
    expect(row(102).findAll('td')[4].text()).toBe('Open Kontakt Format');
    expect(row(101).find('[role="button"]').attributes('aria-label')).toBe('Add glass Harp to downloads');
    expect(row(102).find('[role="button"]').attributes('aria-label')).toBe('Add Iron Choir to downloads (installed)');
    expect(row(103).find('td').classes()).toContain('DOWNLOADING');
    expect(bridge.argsOf('fetch_cover_art')).toEqual([{ prodNum: 101 }, { prodNum: 102 }, { prodNum: 103 }]);
    expect(row(101).find('img').attributes('src')).toContain(encodeURIComponent('/data/covers/101.png'));
  });

  test('a large collection keeps few calls in flight, asks each cover once across a reload, and shows every cover', async () => {
    libraries = Array.from({ length: 300 }, (_, i) => ({
      ...glass,
      prod_num: 1000 + i,
      install_location: i % 10 === 0 ? `/libs/${i}` : '',
    }));
    let inFlight = 0;
    let mostInFlight = 0;
    // Every background command answers a moment later, so a page that asks for all at once shows it.
    const later =
      <A, T>(answer: (args: A) => T) =>
      async (args: A): Promise<T> => {
        mostInFlight = Math.max(mostInFlight, ++inFlight);
        await new Promise((resolve) => setTimeout(resolve, 1));
        inFlight--;
        return answer(args);
      };
    const stored = new Set(['/data/covers/1001.png']);
    bridge
      .on('path_exists', later(({ path }: { path: string }) => path.startsWith('/libs/') || stored.has(path)))
      .on(
        'fetch_cover_art',
        later(({ prodNum }: { prodNum: number }) => {
          if (prodNum === 1299) throw 'cannot run fetch_cover_art: all 256 task threads are busy';
          stored.add(`/data/covers/${prodNum}.png`);
          return null;
        }),
      )
      .on('log_message', later(() => null));
    await mountView();
    // The list is stored again while most covers are still to be fetched.
    expect(bridge.count('fetch_cover_art')).toBeLessThan(100);
    await wrapper.setProps({ librariesSaved: 2 });
    await waitFor(() => wrapper.findAll('img.cover').length === 299, 'every cover but the failed one', 20_000);
    await settle();

    expect(mostInFlight).toBe(backgroundCallLimit());
    const fetched = bridge.argsOf('fetch_cover_art').map((a) => a.prodNum);
    expect(fetched).toHaveLength(299);
    expect(new Set(fetched).size).toBe(299);
    expect(fetched).not.toContain(1001);
    expect(bridge.logs()).toEqual([
      ['LIBRARY ERROR', 'cannot fetch the cover art of 1299: cannot run fetch_cover_art: all 256 task threads are busy'],
    ]);
    expect(row(1299).find('img').exists()).toBe(false);
    expect(row(1000).find('.folder-button').attributes('aria-label')).toBe('Open the folder of glass Harp');
    expect(row(1001).find('.folder-button').attributes('aria-label')).toBe('Select Library location');
    expect(row(1000).find('img').attributes('loading')).toBe('lazy');
  }, 30_000);

  test('sorting by name puts no name first and capitals before small letters, and is stored', async () => {
    await mountView();
    await button('Alphabetically').trigger('click');
    await settle();
    expect(names()).toEqual(['', 'Iron Choir', 'glass Harp']);
    expect(sorting).toBe('letter');
    expect(button('Alphabetically').attributes('aria-pressed')).toBe('true');
  });

  test('a first load that fails keeps "Loading..." until the next reload', async () => {
    bridge.fail('db_get_libraries', 'database error: locked');
    await mountView();
    expect(wrapper.find('tbody').text()).toBe('Loading...');
    bridge.answer('db_get_libraries', []);
    await wrapper.setProps({ librariesSaved: 2 });
    await settle();
    expect(wrapper.find('tbody').text()).toBe('No Record Found');
  });

  test('the folder button opens a found folder and offers to locate a missing one', async () => {
    bridge.answer('open_path', null);
    await mountView();
    expect(row(102).find('.folder-button').attributes('aria-label')).toBe('Open the folder of Iron Choir');
    expect(row(101).find('.folder-button').attributes('aria-label')).toBe('Select Library location');
    expect(row(103).find('.folder-button').attributes('aria-label')).toBe('Select Library location');
    await row(102).find('.folder-button').trigger('click');
    await settle();
    expect(bridge.argsOf('open_path')).toEqual([{ path: '/libs/Iron Choir' }]);
    await row(103).find('.folder-button').trigger('click');
    await settle();
    expect(wrapper.find('[role="dialog"]').exists()).toBe(false);
  });
});

describe('adding a library', () => {
  test('complete library: every listed file is stored as DOWNLOADING, then queued', async () => {
    await mountView();
    await row(101).find('[role="button"]').trigger('click');
    await settle();
    expect(bridge.argsOf('api_get_download_files')).toEqual([{ auth, downloadCode: 'GH', preferredServer: 'reg-us-east' }]);
    await button('Download Complete Library').trigger('click');
    await settle();
    const [stored] = bridge.argsOf('db_upsert_files');
    expect(stored.libStatus).toBe('DOWNLOADING');
    expect((stored.files as { file_id: string; filesize: number | null }[]).map((f) => [f.file_id, f.filesize])).toEqual([
      ['101-1', 65536],
      ['101-2', 10],
    ]);
    expect(bridge.argsOf('download_library')).toEqual([{ prodNum: 101 }]);
    expect(wrapper.emitted('open-downloads')).toHaveLength(1);
  });

  test('chosen files: unticking all disables Download, Select All ticks them again', async () => {
    await mountView();
    await row(101).find('[role="button"]').trigger('keydown', { key: 'Enter' });
    await settle();
    await button('Select Files to Download').trigger('click');
    expect(wrapper.text()).toContain('We have 2 files to download');
    const boxes = () => wrapper.findAll('.file-list input');
    await boxes()[0].setValue(false);
    await boxes()[1].setValue(false);
    expect(button('Download').attributes('disabled')).toBeDefined();
    const selectAll = wrapper.find('[role="dialog"] input[type="checkbox"]');
    await selectAll.setValue(false);
    await selectAll.setValue(true);
    await boxes()[1].setValue(false);
    await button('Download').trigger('click');
    await settle();
    expect((bridge.argsOf('db_upsert_files')[0].files as { file_id: string }[]).map((f) => f.file_id)).toEqual(['101-1']);
  });

  test.each([
    ['a row stored as DOWNLOADING', 103, false, 0, []],
    ['manual mode, even while downloading', 103, true, 0, [{ url: 'http://127.0.0.1/direct' }]],
  ])('%s', async (_, n, manualMode, listed, opened) => {
    manual = manualMode;
    await mountView();
    await row(n).find('[role="button"]').trigger('click');
    await settle();
    expect(bridge.count('api_get_download_files')).toBe(listed);
    expect(bridge.argsOf('open_url')).toEqual(opened);
  });

  test('a library without a download code is logged; a bad reply is logged and hides the loader', async () => {
    libraries[2].download_state = null;
    bridge.answer('api_get_download_files', { error: 'unknown code' });
    await mountView();
    await row(103).find('[role="button"]').trigger('click');
    await row(101).find('[role="button"]').trigger('click');
    await settle();
    expect(bridge.logs()).toEqual(
      expect.arrayContaining([
        ['LIBRARY ERROR', 'cannot queue 103: the library has no download code'],
        ['LIBRARY ERROR', "cannot list the files of 101: service.php reply has no 'file_locations' array"],
      ]),
    );
    expect(wrapper.find('[aria-label="Loading the file list"]').exists()).toBe(false);
  });
});

describe('installed libraries', () => {
  test('update: a chosen folder is stored with the product folder, and the update files queued', async () => {
    bridge
      .answer('show_directory_dialog', '/new/place')
      .answer('db_set_library_install_location', null)
      .answer('api_get_update_files', { updates: [{ file_id: '102-u', first_file: 1 }] });
    await mountView();
    expect(row(101).find('.update-button').exists()).toBe(false);
    await row(102).find('.update-button').trigger('click');
    expect(wrapper.find('input[aria-label="Update folder"]').element).toHaveProperty('value', '/libs');
    await wrapper.find('button[aria-label="Choose update folder"]').trigger('click');
    await settle();
    expect(bridge.argsOf('show_directory_dialog')).toEqual([{ defaultPath: '/libs' }]);
    await button('Update').trigger('click');
    await settle();
    expect(bridge.argsOf('db_set_library_install_location')).toEqual([
      { prodNum: 102, installLocation: '/new/place/Iron Choir' },
    ]);
    expect(bridge.argsOf('db_upsert_files')).toEqual([
      {
        userId: 7,
        libStatus: 'UPDATING',
        files: [
          {
            file_id: '102-u',
            file_title: null,
            download_url: null,
            md5_checksum: null,
            sha256_checksum: null,
            type: null,
            filesize: null,
            first_file: 1,
            product_id: 102,
          },
        ],
      },
    ]);
    expect(wrapper.emitted('open-downloads')).toHaveLength(1);
  });

  test('update: a failing folder picker is logged, and the update keeps the library where it is', async () => {
    bridge
      .fail('show_directory_dialog', 'no display')
      .answer('api_get_update_files', { updates: [{ file_id: '102-u', first_file: 1 }] });
    await mountView();
    await row(102).find('.update-button').trigger('click');
    await wrapper.find('button[aria-label="Choose update folder"]').trigger('click');
    await settle();
    expect(bridge.logs()).toContainEqual([null, 'cannot show the directory picker: no display']);
    expect(wrapper.find('input[aria-label="Update folder"]').element).toHaveProperty('value', '/libs');
    await button('Update').trigger('click');
    await settle();
    expect(bridge.argsOf('db_set_library_install_location')).toEqual([]);
    expect(bridge.argsOf('db_upsert_files')).toHaveLength(1);
  });

  test('update all queues every listed library with its own line\'s folder', async () => {
    libraries.push({ ...iron, prod_num: 104, prod_name: 'Wood Bells', install_location: 'C:\\Libs\\Wood Bells' });
    bridge
      .answer('show_directory_dialog', 'D:\\Elsewhere')
      .answer('db_set_library_install_location', null)
      .on('api_get_update_files', ({ prodNum }) => ({ updates: [{ file_id: `${prodNum}-u` }] }));
    await mountView();
    await wrapper.find('.update-all').trigger('click');
    const lines = wrapper.findAll('.lines li');
    expect(lines.map((l) => (l.find('input').element as HTMLInputElement).value)).toEqual([
      '/libs/Iron Choir',
      'C:\\Libs\\Wood Bells',
    ]);
    await lines[1].find('button').trigger('click');
    await settle();
    await button('Update').trigger('click');
    await settle();
    expect(bridge.argsOf('db_set_library_install_location')).toEqual([
      { prodNum: 104, installLocation: 'D:\\Elsewhere\\Wood Bells' },
    ]);
    expect(bridge.argsOf('download_library')).toEqual([{ prodNum: 102 }, { prodNum: 104 }]);
  });

  test('update all passes over a listed library that is stored as downloading, folder and all', async () => {
    libraries.push({ ...iron, prod_num: 105, prod_name: 'Tin Flutes', download_state: 'DOWNLOADING' });
    bridge
      .answer('show_directory_dialog', '/chosen')
      .answer('db_set_library_install_location', null)
      .on('api_get_update_files', ({ prodNum }) => ({ updates: [{ file_id: `${prodNum}-u` }] }));
    await mountView();
    await wrapper.find('.update-all').trigger('click');
    const lines = wrapper.findAll('.lines li');
    expect(lines.map((l) => l.find('.name').text())).toEqual(['Iron Choir :', 'Tin Flutes :']);
    await lines[1].find('button').trigger('click');
    await settle();
    await button('Update').trigger('click');
    await settle();
    expect(bridge.argsOf('api_get_update_files').map((a) => a.prodNum)).toEqual([102]);
    expect(bridge.argsOf('db_set_library_install_location')).toEqual([]);
    expect(bridge.argsOf('db_upsert_files').map((a) => a.libStatus)).toEqual(['UPDATING']);
    expect(bridge.argsOf('download_library')).toEqual([{ prodNum: 102 }]);
    expect(wrapper.emitted('open-downloads')).toHaveLength(1);
  });

  test('locate: a folder without the marker is refused, the right one adopts the library in place', async () => {
    let answer = '/wrong';
    bridge
      .on('show_directory_dialog', () => answer)
      .answer('mark_installed', { prod_num: 101, name: 'glass Harp', version: '1.2.0', display_version: '1.2' });
    existing.add('/right/GlassHarp.nicnt');
    await mountView();
    const opener = row(101).find('.folder-button');
    (opener.element as HTMLElement).focus();
    await opener.trigger('click');
    await settle();
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Choose library folder');
    const update = () => button('Update');
    expect(update().attributes('disabled')).toBeDefined();
    await wrapper.find('button[aria-label="Choose library folder"]').trigger('click');
    await settle();
    expect(wrapper.find('[role="alert"]').text()).toBe('Could not find the library.');
    expect(update().attributes('disabled')).toBeDefined();
    answer = '/right';
    await wrapper.find('button[aria-label="Choose library folder"]').trigger('click');
    await settle();
    expect(wrapper.find('[role="alert"]').exists()).toBe(false);
    await update().trigger('click');
    await settle();
    expect(bridge.argsOf('mark_installed')).toEqual([{ prodNum: 101, location: '/right' }]);
    expect(document.activeElement).toBe(row(101).find('.folder-button').element);
    expect(row(101).find('[role="button"]').classes()).toContain('installed');
    expect(row(101).find('.folder-button').attributes('aria-label')).toBe('Open the folder of glass Harp');
  });

  test('Escape closes the locate dialog and gives the focus back', async () => {
    await mountView();
    const opener = row(101).find('.folder-button');
    (opener.element as HTMLElement).focus();
    await opener.trigger('click');
    await settle();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await settle();
    expect(wrapper.find('[role="dialog"]').exists()).toBe(false);
    expect(document.activeElement).toBe(opener.element);
  });
});

describe('records', () => {
  test.each([
    [{ file_id: 5, product_id: 'x', prod_num: '9' }, null],
    [{ file_id: 'a', product_id: 'x', prod_num: '9', filesize: null, file_size: '12' }, { product_id: 9, filesize: 12 }],
    [{ file_id: 'a', filesize: 'big' }, { product_id: 1, filesize: null }],
  ])('toFileInput(%j) has %j', (element, expected) => {
    const record = toFileInput(element, 1);
    if (expected === null) expect(record).toBeNull();
    else expect(record).toMatchObject(expected);
  });

  test.each([
    ['/new', '/libs/Iron Choir', '/new/Iron Choir'],
    ['D:\\Libs', 'C:\\Old\\Iron Choir\\', 'D:\\Libs\\Iron Choir'],
    ['/new', '', '/new'],
  ])('update folder %j for %j is stored as %j', (chosen, current, stored) => {
    expect(updateInstallLocation(chosen, current)).toBe(stored);
  });
});
