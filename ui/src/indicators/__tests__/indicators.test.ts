import { mount } from '@vue/test-utils';
import { describe, expect, test } from 'vitest';
import MdProgressCircular from '../MdProgressCircular.vue';
import MdProgressLinear from '../MdProgressLinear.vue';

describe('progress indicators', () => {
  test.each([
    ['45.23', 45.23],
    [-5, 0],
    [250, 100],
    ['abc', 0],
    ['', 0],
    [NaN, 0],
    [30, 30],
  ])('the bar given %j draws %s', (value, drawn) => {
    const bar = mount(MdProgressLinear, { props: { value, label: 'x' } });
    expect(bar.attributes('aria-valuenow')).toBe(String(drawn));
    expect(bar.find('.bar').attributes('style')).toContain(`scaleX(${drawn / 100})`);
  });

  test('the spinner of diameter 25 has a stroke of 2.5 and a radius of 11.25, and is named by its label', () => {
    const spinner = mount(MdProgressCircular, { props: { diameter: 25, label: 'Signing in' } });
    const path = spinner.find('path');
    expect(path.attributes('stroke-width')).toBe('2.5');
    expect(path.attributes('data-radius')).toBe('11.25');
    expect(spinner.attributes('aria-label')).toBe('Signing in');
    expect(mount(MdProgressCircular).attributes('aria-hidden')).toBe('true');
  });
});
