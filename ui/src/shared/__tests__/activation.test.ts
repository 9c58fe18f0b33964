import { mount } from '@vue/test-utils';
import { describe, expect, test } from 'vitest';
import ActionLink from '../ActionLink.vue';
import { onActivationKey } from '../activation-key';

describe('controls worked from the keyboard', () => {
  test.each([
    ['Enter', 1, true],
    [' ', 1, true],
    ['Tab', 0, false],
    ['a', 0, false],
  ])('%j runs the action %s time(s), its own effect prevented: %s', (key, runs, prevented) => {
    let count = 0;
    const event = new KeyboardEvent('keydown', { key, cancelable: true });
    onActivationKey(event, () => count++);
    expect([count, event.defaultPrevented]).toEqual([runs, prevented]);
  });

  test('an action link acts on a click and on Space without following its address', async () => {
    const wrapper = mount(ActionLink, { attrs: { role: 'button', 'aria-label': 'Send' }, slots: { default: 'Click here' } });
    const link = wrapper.get('a[role="button"][aria-label="Send"]');
    const click = new MouseEvent('click', { cancelable: true });
    link.element.dispatchEvent(click);
    const space = new KeyboardEvent('keydown', { key: ' ', cancelable: true });
    link.element.dispatchEvent(space);
    await link.trigger('keydown', { key: 'x' });
    expect(wrapper.emitted('activate')).toHaveLength(2);
    expect([click.defaultPrevented, space.defaultPrevented]).toEqual([true, true]);
    expect(link.text()).toBe('Click here');
  });
});
