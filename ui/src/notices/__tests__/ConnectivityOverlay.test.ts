import { mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../test-support/fake-bridge';
import ConnectivityOverlay from '../ConnectivityOverlay.vue';

let bridge: FakeBridge;
let wrapper: VueWrapper;
let online: boolean | string;
let inProgress: boolean;
let paused: boolean;

beforeEach(() => {
  vi.useFakeTimers();
  online = false;
  inProgress = false;
  paused = false;
  bridge = installFakeBridge()
    .on('api_is_online', () => {
      if (typeof online === 'string') throw online;
      return online;
    })
    .on('downloads_in_progress', () => inProgress)
    .on('downloads_paused', () => paused);
});

afterEach(() => {
  wrapper?.unmount();
  vi.useRealTimers();
});

async function checks(n: number): Promise<void> {
  // The first check runs at mount; each further one 5 s later.
  for (let i = 0; i < n; i++) await vi.advanceTimersByTimeAsync(i === 0 ? 0 : 5000);
}

const overlay = () => wrapper.find('.connectivity-overlay').exists();
const banner = () => wrapper.find('[role="alert"]').exists();

describe('connectivity notice', () => {
  test('two failed checks show nothing, the third shows the overlay, one success hides it', async () => {
    wrapper = mount(ConnectivityOverlay, { props: { blocked: true } });
    await checks(2);
    expect(overlay()).toBe(false);
    await checks(2);
    expect(overlay()).toBe(true);
    expect(wrapper.text()).toContain('Connection Lost');
    expect(banner()).toBe(false);
    online = true;
    await checks(2);
    expect(overlay()).toBe(false);
    online = false;
    await checks(3);
    expect(overlay()).toBe(false);
    expect(bridge.count('api_is_online')).toBe(6);
  });

  test('signed in, the notice is the banner; signing in turns the overlay into it at once', async () => {
    wrapper = mount(ConnectivityOverlay, { props: { blocked: true } });
    await checks(3);
    const asked = bridge.count('api_is_online');
    await wrapper.setProps({ blocked: false });
    expect(overlay()).toBe(false);
    expect(banner()).toBe(true);
    expect(wrapper.find('[role="alert"]').text()).toContain("We can't reach our services right now; we'll keep trying.");
    expect(bridge.count('api_is_online')).toBe(asked);
  });

  test('running downloads silence the check; a paused queue does not', async () => {
    wrapper = mount(ConnectivityOverlay, { props: { blocked: false } });
    await checks(3);
    expect(banner()).toBe(true);
    inProgress = true;
    await checks(2);
    expect(banner()).toBe(false);
    expect(bridge.count('api_is_online')).toBe(3);
    paused = true;
    await checks(4);
    expect(bridge.count('api_is_online')).toBe(6);
    expect(banner()).toBe(true);
  });

  test('a failing check is logged and leaves the count as it was', async () => {
    wrapper = mount(ConnectivityOverlay, { props: { blocked: true } });
    await checks(2);
    online = 'cannot build the request';
    await checks(3);
    expect(overlay()).toBe(false);
    online = false;
    await checks(2);
    expect(overlay()).toBe(true);
    expect(bridge.logs()).toContainEqual([
      'CONNECTIVITY ERROR',
      'cannot check whether our domain answers: cannot build the request',
    ]);
  });

  test('the timer stops with the component', async () => {
    wrapper = mount(ConnectivityOverlay);
    await checks(1);
    wrapper.unmount();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(bridge.count('api_is_online')).toBe(1);
  });
});
