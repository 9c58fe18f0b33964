import { mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, expect, test } from 'vitest';
import { installFakeBridge, settle, type FakeBridge } from '../test-support/fake-bridge';
import App from '../App.vue';

let bridge: FakeBridge;
let wrapper: VueWrapper;

beforeEach(() => {
  bridge = installFakeBridge()
    .answer('db_get_meta', null)
    .answer('db_set_meta', null)
    .answer('read_eula', 'terms')
    .answer('downloads_in_progress', false)
    .answer('downloads_paused', false)
    .answer('api_is_online', true);
});

afterEach(() => wrapper?.unmount());

const status = (prodNum: number, s: string, downloaded: number, size: number) => ({
  prodNum,
  status: s,
  displayMessage: '',
  counters: { downloaded, size, extractedSize: 0, uncompressedSize: 0 },
});

test('the first commands go out in mount order and the status events drive the taskbar progress', async () => {
  wrapper = mount(App, { global: { stubs: { MainShell: true } } });
  await settle();
  expect(bridge.calls.slice(0, 4).map((c) => c.cmd)).toEqual([
    'db_get_meta',
    'downloads_in_progress',
    'downloads_paused',
    'read_eula',
  ]);
  expect(bridge.listenerCount('download://library-status')).toBe(1);

  bridge.emit('download://library-status', status(1, 'DOWNLOADING', 50, 100));
  bridge.emit('download://library-status', status(2, '', 0, 0));
  bridge.emit('download://library-status', status(3, 'DOWNLOADING', 0, 300));
  bridge.emit('download://library-status', status(1, 'INSTALLED', 100, 100));
  bridge.emit('download://library-status', status(3, 'FAILED', 0, 300));
  await settle();
  expect(bridge.argsOf('set_progress').map((a) => a.progress)).toEqual([0.5, 0.5, 0.125, 0, null]);
});

test('a failing taskbar update is logged', async () => {
  bridge.fail('set_progress', 'no taskbar');
  wrapper = mount(App, { global: { stubs: { MainShell: true } } });
  await settle();
  bridge.emit('download://library-status', status(1, 'DOWNLOADING', 1, 4));
  await settle();
  expect(bridge.logs()).toContainEqual([null, 'cannot update the dock progress badge: no taskbar']);
});
