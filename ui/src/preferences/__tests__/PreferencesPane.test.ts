import { mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import type { Preferences, UpdateStatus } from '../../bridge/commands';
import { queueLibraryFiles } from '../../collection/library-rows';
import { installFakeBridge, settle, type FakeBridge } from '../../test-support/fake-bridge';
import AppUpdateDialog from '../AppUpdateDialog.vue';
import PreferencesPane from '../PreferencesPane.vue';

let bridge: FakeBridge;
let wrapper: VueWrapper;
let inProgress: boolean | string;
const stored: Preferences = {
  downloadServer: 'reg-eu-ireland',
  downloadLocation: '/home/u/Valdrin Sample Libraries',
  shouldDeleteRar: false,
  downloadManualOnly: false,
  sortingOrder: 'letter',
};

beforeEach(() => {
  inProgress = false;
  bridge = installFakeBridge()
    .answer('download_servers', [
      { id: 'reg-eu-ireland', label: 'Europe' },
      { id: 'reg-us-east', label: 'America' },
    ])
    .on('get_preferences', () => ({ ...stored }))
    .answer('set_preferences', null)
    .on('downloads_in_progress', () => {
      if (typeof inProgress === 'string') throw inProgress;
      return inProgress;
    })
    .answer('show_directory_dialog', '/data/libs')
    .on('check_for_update', () => new Promise<UpdateStatus>(() => {}));
});

afterEach(() => wrapper?.unmount());

async function open(): Promise<VueWrapper> {
  wrapper = mount(PreferencesPane, { props: { display: false }, attachTo: document.body });
  await settle();
  await wrapper.setProps({ display: true });
  await settle();
  return wrapper;
}

const ok = () => wrapper.findAll('button').find((b) => b.text() === 'OK')!;

describe('preferences', () => {
  test('shows what is stored and stores the changes with the sorting order as read', async () => {
    await open();
    expect(document.activeElement?.id).toBe('download-server');
    await wrapper.find('select').setValue('reg-us-east');
    await wrapper.find('button[aria-label="Choose download location"]').trigger('click');
    await settle();
    await wrapper.findAll('input[type="checkbox"]')[0].setValue(true);
    await ok().trigger('click');
    await settle();
    expect(bridge.argsOf('set_preferences')).toEqual([
      {
        preferences: {
          downloadServer: 'reg-us-east',
          downloadLocation: '/data/libs',
          shouldDeleteRar: true,
          downloadManualOnly: false,
          sortingOrder: 'letter',
        },
      },
    ]);
    expect(wrapper.emitted('close')).toHaveLength(1);
  });

  test.each([
    ['while a library downloads', true, false],
    ['when the download state cannot be read', 'download queue poisoned', true],
  ])('OK %s: stored = %s', async (_, state, stores) => {
    inProgress = state;
    await open();
    expect(wrapper.text().includes("Preferences can't be changed while a Download/Extraction is in progress.")).toBe(!stores);
    await ok().trigger('click');
    await settle();
    expect(bridge.count('set_preferences')).toBe(stores ? 1 : 0);
    expect(wrapper.emitted('close')).toHaveLength(1);
  });

  test('a download that starts while the pane is open is noticed at its status change', async () => {
    await open();
    inProgress = true;
    bridge.emit('download://library-status', { prodNum: 1, status: 'DOWNLOADING', displayMessage: '', counters: {} });
    await settle();
    expect(wrapper.text()).toContain("Preferences can't be changed");
  });

  test('the refusal line leaves when the call that worked through the queue answers', async () => {
    let drained: (outcome: unknown) => void = () => {};
    bridge.answer('db_upsert_files', 1).on('download_library', () => new Promise((resolve) => (drained = resolve)));
    inProgress = true;
    await open();
    await queueLibraryFiles(7, 1, [], 'DOWNLOADING');
    // The library's last event comes while its run still counts as under way.
    bridge.emit('download://library-status', { prodNum: 1, status: 'INSTALLED', displayMessage: '', counters: {} });
    await settle();
    expect(wrapper.text()).toContain("Preferences can't be changed");
    inProgress = false;
    drained({ prodNum: 1 });
    await settle();
    expect(wrapper.text()).not.toContain("Preferences can't be changed");
  });

  test('Escape closes the update dialog first, then the pane without storing', async () => {
    await open();
    await wrapper.findAll('button').find((b) => b.text() === 'Check for updates')!.trigger('click');
    await settle();
    expect(wrapper.find('[aria-label="Updates"]').exists()).toBe(true);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await settle();
    expect(wrapper.find('[aria-label="Updates"]').exists()).toBe(false);
    expect(wrapper.emitted('close')).toBeUndefined();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(wrapper.emitted('close')).toHaveLength(1);
    expect(bridge.count('set_preferences')).toBe(0);
  });
});

describe('update dialog', () => {
  const available: UpdateStatus = {
    state: { state: 'available', version: '2.1.0', notes: 'Faster\nSmaller' },
    message: 'Version 2.1.0 is available.',
    offersRestart: false,
  };
  const ready: UpdateStatus = {
    state: { state: 'readyToRestart' },
    message: 'The update is installed. Restart the Valdrin Manager to finish.',
    offersRestart: true,
  };
  let dialog: VueWrapper;
  afterEach(() => dialog?.unmount());

  const texts = () => dialog.findAll('button').map((b) => b.text());

  test('check, download with progress, restart; reopened it keeps the restart offer', async () => {
    let answerDownload: (s: UpdateStatus) => void = () => {};
    bridge
      .answer('check_for_update', available)
      .on('download_update', () => new Promise<UpdateStatus>((resolve) => (answerDownload = resolve)))
      .on('restart_app', () => new Promise<never>(() => {}));
    dialog = mount(AppUpdateDialog, { props: { display: true }, attachTo: document.body });
    expect(dialog.find('.message').text()).toBe('Checking for updates…');
    await settle();
    expect(dialog.find('.message').text()).toBe('Version 2.1.0 is available.');
    expect(dialog.find('.notes').text()).toBe('Faster\nSmaller');
    expect(texts()).toEqual(['Download and install', 'Close']);

    await dialog.findAll('button')[0].trigger('click');
    expect(dialog.findAll('button')[0].attributes('disabled')).toBeDefined();
    bridge.emit('update://progress', {
      state: { state: 'downloading', downloaded: 50, total: 100 },
      message: 'Downloading the update… 50%',
      offersRestart: false,
    });
    await settle();
    expect(dialog.find('.message').text()).toBe('Downloading the update… 50%');
    answerDownload(ready);
    await settle();
    expect(texts()).toEqual(['Restart', 'Close']);

    await dialog.setProps({ display: false });
    await dialog.setProps({ display: true });
    await settle();
    expect(bridge.count('check_for_update')).toBe(1);
    await dialog.findAll('button')[0].trigger('click');
    expect(bridge.count('restart_app')).toBe(1);
  });

  test('a failed check shows the error, hides the download, and checks again when reopened', async () => {
    bridge.fail('check_for_update', 'cannot parse the update manifest: missing field `version`');
    dialog = mount(AppUpdateDialog, { props: { display: true } });
    await settle();
    expect(dialog.find('.message').text()).toBe('');
    expect(dialog.find('.error').text()).toBe('cannot parse the update manifest: missing field `version`');
    expect(texts()).toEqual(['Close']);
    await dialog.setProps({ display: false });
    await dialog.setProps({ display: true });
    await settle();
    expect(bridge.count('check_for_update')).toBe(2);
    expect(bridge.logs()).toContainEqual([
      'UPDATE ERROR',
      'cannot check for an update: cannot parse the update manifest: missing field `version`',
    ]);
  });

  test('reopening while a check runs starts no second one', async () => {
    dialog = mount(AppUpdateDialog, { props: { display: true } });
    await settle();
    await dialog.setProps({ display: false });
    await dialog.setProps({ display: true });
    await settle();
    expect(bridge.count('check_for_update')).toBe(1);
  });
});
