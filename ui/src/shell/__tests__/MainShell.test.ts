import { mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { installFakeBridge, settle, type FakeBridge } from '../../test-support/fake-bridge';
import { queueLibraryFiles } from '../../collection/library-rows';
import { makeSession } from '../../session/session';
import MainShell from '../MainShell.vue';
import WinControls from '../WinControls.vue';

const session = makeSession({ user_id: 7, firstname: 'Dana', secret: 's', authy_id: '', phone: '', points: 1 });
let bridge: FakeBridge;
let wrapper: VueWrapper;
let inProgress: boolean;
let paused: boolean;

beforeEach(() => {
  inProgress = false;
  paused = false;
  bridge = installFakeBridge()
    .on('downloads_in_progress', () => inProgress)
    .on('downloads_paused', () => paused)
    .on('pause_downloads', () => {
      paused = true;
      return true;
    })
    .on('resume_downloads', () => {
      paused = false;
      return true;
    })
    .answer('resume_pending_downloads', [])
    .answer('db_set_meta', null);
});

afterEach(() => wrapper?.unmount());

async function mountShell(): Promise<VueWrapper> {
  wrapper = mount(MainShell, {
    props: { session, librariesSaved: 0 },
    global: { stubs: { CollectionView: true, DownloadsView: true, PreferencesPane: true } },
  });
  await settle();
  return wrapper;
}

const buttons = () => wrapper.findAll('button.control').map((b) => b.text().replace(/^(pause|play_arrow)/, ''));
const status = (prodNum: number, s: string, downloaded = 0) => ({
  prodNum,
  status: s,
  displayMessage: '',
  counters: { downloaded, size: 10, extractedSize: 0, uncompressedSize: 0 },
});

describe('queue controls', () => {
  test('PAUSE while the queue works, RESUME while paused, neither when idle', async () => {
    await mountShell();
    expect(buttons()).toEqual([]);
    inProgress = true;
    bridge.emit('download://library-status', status(1, 'DOWNLOADING'));
    await settle();
    expect(buttons()).toEqual(['PAUSE']);

    await wrapper.find('button.control').trigger('click');
    await settle();
    expect(buttons()).toEqual(['RESUME']);
    expect(wrapper.emitted('pause-changed')).toEqual([[true]]);
    expect(bridge.logs()).toContainEqual([null, 'pause button clicked']);

    await wrapper.find('button.control').trigger('click');
    await settle();
    expect(buttons()).toEqual(['PAUSE']);
    expect(wrapper.emitted('pause-changed')).toEqual([[true], [false]]);
    expect(bridge.argsOf('resume_pending_downloads')).toEqual([{ userId: 7 }]);
  });

  test('byte-count events read the controls once per change of status', async () => {
    await mountShell();
    const before = bridge.count('downloads_in_progress');
    for (let i = 0; i < 50; i++) bridge.emit('download://library-status', status(1, 'DOWNLOADING', i));
    bridge.emit('download://library-status', status(1, 'VERIFYING'));
    bridge.emit('download://library-status', status(2, 'DOWNLOADING'));
    await settle();
    expect(bridge.count('downloads_in_progress') - before).toBe(3);
  });

  test('a failed pause is logged and leaves the buttons', async () => {
    inProgress = true;
    bridge.fail('pause_downloads', 'download queue poisoned');
    await mountShell();
    await wrapper.find('button.control').trigger('click');
    await settle();
    expect(buttons()).toEqual(['PAUSE']);
    expect(wrapper.emitted('pause-changed')).toBeUndefined();
    expect(bridge.logs()).toContainEqual(['DOWNLOAD ERROR', 'cannot pause the downloads: download queue poisoned']);
  });
});

describe('queue controls when the queue goes idle', () => {
  // The run's last event arrives while the run still counts as under way; only the answer of the
  // call that worked through the queue comes after it.
  function heldAnswer<T>(): { promise: Promise<T>; answer(v: T): void; fail(text: string): void } {
    let answer!: (v: T) => void;
    let fail!: (text: string) => void;
    const promise = new Promise<T>((resolve, reject) => {
      answer = resolve;
      fail = reject;
    });
    return { promise, answer, fail };
  }

  const cases = [
    {
      name: 'the download_library of the collection answers',
      start: async () => {
        const held = heldAnswer<unknown>();
        bridge.answer('db_upsert_files', 1).on('download_library', () => held.promise);
        await queueLibraryFiles(7, 5, [], 'DOWNLOADING');
        return () => held.answer({ prodNum: 5 });
      },
    },
    {
      name: 'download_library fails',
      start: async () => {
        const held = heldAnswer<unknown>();
        bridge.answer('db_upsert_files', 1).on('download_library', () => held.promise);
        await queueLibraryFiles(7, 5, [], 'DOWNLOADING');
        return () => held.fail('the runtime has stopped');
      },
    },
    {
      name: 'resume_pending_downloads of RESUME answers',
      start: async () => {
        const held = heldAnswer<number[]>();
        bridge.on('resume_pending_downloads', () => held.promise);
        paused = true;
        bridge.emit('download://library-status', status(5, 'DOWNLOADING'));
        await settle();
        expect(buttons()).toEqual(['RESUME']);
        await wrapper.find('button.control').trigger('click');
        return () => held.answer([5]);
      },
    },
  ];

  test.each(cases)('PAUSE leaves once $name after the last event', async ({ start }) => {
    await mountShell();
    inProgress = true;
    const finish = await start();
    await settle();
    bridge.emit('download://library-status', status(5, 'INSTALLED'));
    await settle();
    expect(buttons()).toEqual(['PAUSE']);

    inProgress = false;
    finish();
    await settle();
    expect(buttons()).toEqual([]);
  });

  test('a shell gone at logout no longer reads the controls', async () => {
    const held = heldAnswer<unknown>();
    bridge.answer('db_upsert_files', 1).on('download_library', () => held.promise);
    await mountShell();
    await queueLibraryFiles(7, 5, [], 'DOWNLOADING');
    wrapper.unmount();
    const before = bridge.count('downloads_in_progress');
    held.answer({ prodNum: 5 });
    await settle();
    expect(bridge.count('downloads_in_progress')).toBe(before);
  });
});

describe('frame', () => {
  test('welcome line, loyalty points once, tabs and logout', async () => {
    await mountShell();
    expect(wrapper.find('.welcome').text()).toMatch(/^Welcome Dana\s*1 Loyalty Points \| Logout$/);
    expect(wrapper.find('footer').text()).toBe(`© ${new Date().getFullYear()} - ${__DEPLOYMENT__.companyName}`);
    const tabs = wrapper.findAll('[role="tab"]');
    expect(tabs.map((t) => t.attributes('aria-selected'))).toEqual(['true', 'false']);
    await tabs[1].trigger('click');
    expect(tabs.map((t) => t.attributes('aria-selected'))).toEqual(['false', 'true']);

    await wrapper.findAll('.welcome a')[1].trigger('click');
    await settle();
    expect(bridge.argsOf('db_set_meta')).toEqual([
      { metaKey: 'login_rememberme', metaValue: '0' },
      { metaKey: 'login_account', metaValue: '' },
    ]);
    expect(wrapper.emitted('signed-out')).toHaveLength(1);
    expect(bridge.count('pause_downloads')).toBe(0);
  });

  test('a logout whose forgetting fails still signs out', async () => {
    bridge.fail('db_set_meta', 'database error: full');
    await mountShell();
    await wrapper.findAll('.welcome a')[1].trigger('click');
    await settle();
    expect(wrapper.emitted('signed-out')).toHaveLength(1);
    expect(bridge.logs()).toContainEqual([null, 'signout could not clear the remembered login: database error: full']);
  });
});

describe('window controls', () => {
  test('buttons minimize and close; focus changes follow the body class until unmount', async () => {
    const controls = mount(WinControls);
    await settle();
    await controls.find('[aria-label="Minimize"]').trigger('click');
    await controls.find('[aria-label="Close"]').trigger('click');
    await settle();
    expect([bridge.minimized, bridge.closed]).toEqual([1, 1]);
    bridge.focus(false);
    expect(document.body.classList.contains('focus')).toBe(false);
    bridge.focus(true);
    expect(document.body.classList.contains('focus')).toBe(true);
    controls.unmount();
    bridge.focus(false);
    expect(document.body.classList.contains('focus')).toBe(true);
  });
});
