// @vitest-environment jsdom
// The desktop window's bridge against a stand-in for WebKit's message handler that answers the
// way the shell does: by calling window.__valdrin later, in any order.
import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { defineComponent, h, withDirectives } from 'vue';
import { assetUrl, currentWindow, invoke, isDesktop, listen, installTransport, vDragRegion } from '../index';

interface Message {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

let posted: Message[];

function shell() {
  const receiver = window.__valdrin;
  if (!receiver) throw new Error('the page installed no receiver');
  return receiver;
}

beforeEach(() => {
  posted = [];
  window.__VALDRIN_DESKTOP__ = true;
  window.webkit = {
    messageHandlers: { valdrin: { postMessage: (text: string) => void posted.push(JSON.parse(text)) } },
  };
  installTransport(null);
});

afterEach(() => {
  delete window.__VALDRIN_DESKTOP__;
  delete window.webkit;
  delete window.__valdrin;
  installTransport(null);
});

describe('commands in the desktop window', () => {
  it('matches answers to calls by id, whatever order they come back in', async () => {
    expect(isDesktop()).toBe(true);
    const first = invoke('path_exists', { path: '/tmp/a', unused: undefined });
    const second = invoke('db_get_meta', { metaKey: 'login_account' });
    const third = invoke('download_library', { prodNum: 4 });
    expect(posted.map((m) => m.cmd)).toEqual(['path_exists', 'db_get_meta', 'download_library']);
    expect(new Set(posted.map((m) => m.id)).size).toBe(3);
    expect(posted[0].args).toEqual({ path: '/tmp/a' });

    shell().resolve(posted[2].id, 'error', 'prod_num 4 is already downloading');
    shell().resolve(posted[1].id, 'ok', { meta_key: 'login_account', meta_value: 'ana' });
    shell().resolve(posted[0].id, 'ok', true);
    // An answer for an id nobody waits for, or a second answer, changes nothing.
    shell().resolve(posted[0].id, 'error', 'late');
    shell().resolve(999, 'ok', null);

    await expect(first).resolves.toBe(true);
    await expect(second).resolves.toEqual({ meta_key: 'login_account', meta_value: 'ana' });
    await expect(third).rejects.toBe('prod_num 4 is already downloading');
  });

  it('rejects with an Error when the window has no message handler', async () => {
    delete window.webkit;
    await expect(invoke('read_eula')).rejects.toThrow(/message handler/);
  });

  it('sends the window operations as reserved commands', async () => {
    const win = currentWindow();
    const minimized = win.minimize();
    const closed = win.close();
    expect(posted.map((m) => [m.cmd, m.args])).toEqual([
      ['__window/minimize', {}],
      ['__window/close', {}],
    ]);
    shell().resolve(posted[0].id, 'ok', null);
    shell().resolve(posted[1].id, 'error', 'the window is gone');
    await expect(minimized).resolves.toBeUndefined();
    await expect(closed).rejects.toBe('the window is gone');
  });

  it('addresses local files through the asset scheme', () => {
    expect(assetUrl('/home/ana/covers/1 2.png')).toBe(
      'valdrin-asset://localhost/%2Fhome%2Fana%2Fcovers%2F1%202.png',
    );
  });
});

describe('taskbar progress from the desktop window', () => {
  it('sends set_progress only when the whole percent shown would change', async () => {
    const fractions = [0, 0.001, 0.004, 0.005, 0.0051, 0.125, 0.1251, 0.13, null, undefined, 1.7, 1, 0.99999, -0.2, 0];
    const calls = fractions.map((progress) => invoke('set_progress', { progress }));
    // 0 and 0.004 show 0 %; 0.005 rounds up to 1 %; 0.125 to 13 %, as does 0.13; null and an
    // absent value both remove the indicator; 1.7 and 1 (and 0.99999) show 100 %; -0.2 shows 0 %.
    expect(posted.map((m) => m.args.progress)).toEqual([0, 0.005, 0.125, null, 1.7, -0.2]);
    for (const m of posted) shell().resolve(m.id, 'ok', null);
    await expect(Promise.all(calls)).resolves.toEqual(fractions.map(() => null));
  });

  it('shares the answer of the call it stands for, and sends again after a failure', async () => {
    const first = invoke('set_progress', { progress: 0.5 });
    const same = invoke('set_progress', { progress: 0.501 });
    expect(posted).toHaveLength(1);
    shell().resolve(posted[0].id, 'error', 'cannot update the progress bar: no bus');
    await expect(first).rejects.toBe('cannot update the progress bar: no bus');
    await expect(same).rejects.toBe('cannot update the progress bar: no bus');

    const retried = invoke('set_progress', { progress: 0.5 });
    expect(posted).toHaveLength(2);
    shell().resolve(posted[1].id, 'ok', null);
    await expect(retried).resolves.toBeNull();
    // A value the shell refuses is always sent, and the gate forgets what it has shown.
    const bad = invoke('set_progress', { progress: 'half' });
    const again = invoke('set_progress', { progress: 'half' });
    const after = invoke('set_progress', { progress: 0.5 });
    expect(posted.map((m) => m.args.progress)).toEqual([0.5, 0.5, 'half', 'half', 0.5]);
    shell().resolve(posted[2].id, 'error', 'invalid args');
    shell().resolve(posted[3].id, 'error', 'invalid args');
    shell().resolve(posted[4].id, 'ok', null);
    await expect(bad).rejects.toBe('invalid args');
    await expect(again).rejects.toBe('invalid args');
    await expect(after).resolves.toBeNull();
  });
});

describe('events and focus in the desktop window', () => {
  it('delivers emitted events to the listeners of that name until they unlisten', async () => {
    const status: unknown[] = [];
    const progress: unknown[] = [];
    const unlistenStatus = await listen('download://library-status', (e) => status.push(e));
    await listen('update://progress', (e) => progress.push(e.payload));

    shell().emit('download://library-status', { prodNum: 2, status: '' });
    shell().emit('something://else', 1);
    unlistenStatus();
    shell().emit('download://library-status', { prodNum: 2, status: 'DOWNLOADING' });
    shell().emit('update://progress', { state: 'done' });

    expect(status).toEqual([{ event: 'download://library-status', payload: { prodNum: 2, status: '' } }]);
    expect(progress).toEqual([{ state: 'done' }]);
  });

  it('keeps delivering to other listeners when one handler throws', async () => {
    const received: unknown[] = [];
    const consoleError = console.error;
    console.error = () => {};
    try {
      await listen('x', () => {
        throw new Error('handler bug');
      });
      await listen('x', (e) => received.push(e.payload));
      shell().emit('x', 5);
    } finally {
      console.error = consoleError;
    }
    expect(received).toEqual([5]);
  });

  it('reports focus changes until the subscription ends', async () => {
    const seen: boolean[] = [];
    const unlisten = await currentWindow().onFocusChanged((focused) => seen.push(focused));
    shell().focus(false);
    shell().focus(true);
    unlisten();
    shell().focus(false);
    expect(seen).toEqual([false, true]);
  });
});

describe('v-drag-region in the desktop window', () => {
  it('asks the shell to move the window from the press position, until unmounted', () => {
    const Region = defineComponent({
      render: () =>
        withDirectives(h('div', { class: 'region' }, [h('button', [h('span', { class: 'label' }, 'x')])]), [
          [vDragRegion],
        ]),
    });
    const wrapper = mount(Region, { attachTo: document.body });
    const region = wrapper.find('.region').element;
    const press = (target: Element) =>
      target.dispatchEvent(
        new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 1, clientX: 30, clientY: 12 }),
      );

    press(wrapper.find('.label').element);
    expect(posted).toEqual([]);
    press(region);
    expect(posted.map((m) => [m.cmd, m.args])).toEqual([
      ['__window/start_drag', { x: 30, y: 12, button: 0 }],
    ]);

    wrapper.unmount();
    press(region);
    expect(posted).toHaveLength(1);
  });
});
