import { createHash } from 'node:crypto';
import { mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBridge, settle, type FakeBridge } from '../../test-support/fake-bridge';
import EulaDialog from '../EulaDialog.vue';

const licence = 'Valdrin licence — “terms” cost €0\r\nLine two';
const digest = createHash('sha256').update(licence, 'utf8').digest('hex');

let bridge: FakeBridge;
let wrapper: VueWrapper;
let stored: string | null;

beforeEach(() => {
  stored = null;
  bridge = installFakeBridge()
    .answer('read_eula', licence)
    .on('db_get_meta', ({ metaKey }) =>
      metaKey === 'eula_accepted' && stored !== null ? { meta_key: metaKey, meta_value: stored } : null,
    )
    .on('db_set_meta', ({ metaValue }) => {
      stored = metaValue;
      return null;
    });
});

afterEach(() => wrapper?.unmount());

async function mountDialog(): Promise<VueWrapper> {
  wrapper = mount(EulaDialog, { attachTo: document.body });
  // The digest is computed off the page's thread: wait for the acceptance read that follows it.
  await vi.waitFor(() => expect(bridge.count('db_get_meta')).toBeGreaterThan(0));
  await settle();
  return wrapper;
}

const shown = () => wrapper.find('[role="dialog"]').exists();

describe('licence acceptance', () => {
  test.each([
    ['nothing stored', null, true],
    ['not JSON', '{oops', true],
    ['an array', `["${digest}"]`, true],
    ['the digest as text "true"', JSON.stringify({ [digest]: 'true' }), true],
    ['only another text', JSON.stringify({ ['0'.repeat(64)]: true }), true],
    ['this text accepted', JSON.stringify({ ['0'.repeat(64)]: true, [digest]: true }), false],
  ])('%s: asked = %s', async (_, value, asked) => {
    stored = value;
    await mountDialog();
    expect(shown()).toBe(asked);
  });

  test('agreeing adds the digest beside the older ones, in order, as compact JSON', async () => {
    stored = JSON.stringify({ ['0'.repeat(64)]: true });
    await mountDialog();
    // A text area's value normalises its line breaks.
    expect((wrapper.find('textarea').element as HTMLTextAreaElement).value).toBe(licence.replace(/\r\n/g, '\n'));
    expect(document.activeElement?.textContent).toBe('Valdrin End User License Agreement');
    await wrapper.find('button').trigger('click');
    await settle();
    expect(shown()).toBe(false);
    expect(stored).toBe(`{"${'0'.repeat(64)}":true,"${digest}":true}`);
  });

  test('agreeing replaces a stored value that is not an object', async () => {
    stored = '[1,2]';
    await mountDialog();
    await wrapper.find('button').trigger('click');
    await settle();
    expect(stored).toBe(`{"${digest}":true}`);
  });

  test('an unreadable licence is asked under the empty name and agreeing stores nothing', async () => {
    bridge.fail('read_eula', 'boom');
    stored = '{"":true}';
    await mountDialog();
    expect(shown()).toBe(false);
    wrapper.unmount();
    stored = null;
    await mountDialog();
    expect(shown()).toBe(true);
    await wrapper.find('button').trigger('click');
    await settle();
    expect(bridge.count('db_set_meta')).toBe(0);
    expect(bridge.logs()).toContainEqual(['EULA ERROR', 'cannot read the agreement: boom']);
  });

  test("Don't Agree closes the window, and says so when it cannot", async () => {
    await mountDialog();
    await wrapper.findAll('button')[1].trigger('click');
    await settle();
    expect(bridge.closed).toBe(1);
    bridge.closeFailure = 'no window';
    await wrapper.findAll('button')[1].trigger('click');
    await settle();
    expect(wrapper.text()).toContain('The app could not be closed. Use the close button in the title bar to quit.');
    expect(bridge.logs()).toContainEqual(['WINDOW ERROR', 'cannot close the window: no window']);
  });
});
