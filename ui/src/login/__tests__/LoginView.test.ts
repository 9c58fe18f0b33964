import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { installFakeBridge, settle, type FakeBridge } from '../../test-support/fake-bridge';
import { unauthorized } from '../../shared/replies';
import LoginView from '../LoginView.vue';

const userinfo = { user_id: 1001, firstname: 'Dana', secret: 's-1', authy_id: '', phone: '', points: 12 };
const networkLines = [
  `We couldn't access ${__DEPLOYMENT__.siteHost} to verify your login information.`,
  'Please make sure your Valdrin Manager is not blocked from accessing the internet.',
  'Turning off your firewall or antivirus software temporarily might help!',
];

let bridge: FakeBridge;
let wrapper: VueWrapper;
const meta = new Map<string, string>();

beforeEach(() => {
  unauthorized.value = false;
  meta.clear();
  bridge = installFakeBridge()
    .on('db_get_meta', ({ metaKey }) => (meta.has(metaKey) ? { meta_key: metaKey, meta_value: meta.get(metaKey)! } : null))
    .on('db_set_meta', ({ metaKey, metaValue }) => {
      meta.set(metaKey, metaValue);
      return null;
    })
    .answer('set_saved_password', null)
    .answer('api_get_libs', { libs: [] })
    .answer('db_upsert_libraries', 0);
});

afterEach(() => wrapper?.unmount());

async function mountView(): Promise<VueWrapper> {
  wrapper = mount(LoginView, { props: { resetSignal: 0 }, attachTo: document.body });
  await settle();
  return wrapper;
}

async function submit(user: string, password: string, remember = false): Promise<void> {
  await wrapper.find('input[placeholder="USERNAME"]').setValue(user);
  await wrapper.find('input[placeholder="PASSWORD"]').setValue(password);
  if (remember) await wrapper.find('input[type="checkbox"]').setValue(true);
  await wrapper.find('form').trigger('submit');
  await settle();
}

/** The status paragraph's lines, as separated by its line breaks. */
function statusLines(): string[] {
  const lines = [''];
  for (const node of wrapper.find('.status').element.childNodes) {
    if (node.nodeName === 'BR') lines.push('');
    else if (node.nodeType === Node.TEXT_NODE) lines[lines.length - 1] += node.textContent;
  }
  return lines;
}

describe('sign-in outcomes', () => {
  test.each([
    ['loggedin false shows the service error', { result: { loggedin: false, error: 'Wrong password' } }, ['Wrong password']],
    ['loggedin as text is a rejection', { result: { loggedin: 'true', error: 'odd' } }, ['odd']],
    ['a user id that is not a number is a rejection', { result: { loggedin: true, error: '', userinfo: { user_id: 'x' } } }, ['']],
    ['a reply without result shows the network lines', { nope: 1 }, networkLines],
    ['an unauthorized reply shows the network lines', { status: 'invalid', code: 'unauthorized' }, networkLines],
  ])('%s', async (_, reply, lines) => {
    bridge.answer('api_login', reply);
    await mountView();
    await submit('a@b.test', 'pw');
    expect(wrapper.emitted('login-succeeded')).toBeUndefined();
    expect(statusLines()).toEqual(lines);
    expect(wrapper.findComponent({ name: 'MdProgressCircular' }).exists()).toBe(false);
  });

  test('a failed command shows the network lines and logs the step', async () => {
    bridge.fail('api_login', 'cannot reach the service');
    await mountView();
    await submit('a@b.test', 'pw');
    expect(wrapper.findAll('.status br')).toHaveLength(2);
    expect(bridge.logs()).toContainEqual(['LOGIN ERROR', 'login failed: cannot reach the service']);
  });

  test('an unauthorized reply raises the page-wide flag without a step line', async () => {
    bridge.answer('api_login', { status: 'invalid', code: 'unauthorized' });
    await mountView();
    await submit('a@b.test', 'pw');
    expect(unauthorized.value).toBe(true);
    expect(bridge.logs().filter(([level]) => level === 'LOGIN ERROR')).toEqual([]);
  });

  test('a direct sign-in hands over the session, stores the libraries and tells when done', async () => {
    bridge
      .answer('api_login', { result: { loggedin: true, perform2fa: true, userinfo: { ...userinfo, user_id: '1001' } } })
      .answer('api_get_libs', {
        libs: [{ prod_num: '12', prod_name: 'A', date: 'x' }, { prod_num: 'abc' }, 'junk', { prod_name: 'no number' }],
      });
    await mountView();
    await submit('a@b.test', 'pw');
    const [session] = wrapper.emitted('login-succeeded')![0] as [{ auth: unknown; userinfo: { firstname: string } }];
    expect(session.auth).toEqual({ secret: 's-1', userId: 1001 });
    expect(session.userinfo.firstname).toBe('Dana');
    expect(bridge.argsOf('db_upsert_libraries')).toEqual([
      {
        userId: 1001,
        libs: [
          {
            prod_num: 12,
            prod_name: 'A',
            serial_no: '',
            download_code: '',
            prod_version: '',
            display_version: '',
            nicnt_name: '',
            change_log: '',
            date: 0,
            discontinued: 0,
          },
        ],
      },
    ]);
    expect(wrapper.emitted('libraries-saved')).toHaveLength(1);
    expect(bridge.logs()).toContainEqual(['login', 'New session started']);
    expect(meta.size).toBe(0);
  });

  test('a failed library list is logged and still tells that the libraries are saved', async () => {
    bridge.answer('api_login', { result: { loggedin: true, userinfo } }).answer('api_get_libs', { libs: 'none' });
    await mountView();
    await submit('a@b.test', 'pw');
    expect(wrapper.emitted('libraries-saved')).toHaveLength(1);
    expect(bridge.count('db_upsert_libraries')).toBe(0);
    expect(bridge.logs()).toContainEqual(['LIBRARY ERROR', "getLibs failed: libs.php reply has no 'libs' array"]);
  });
});

describe('one-time code', () => {
  beforeEach(() => {
    bridge.answer('api_login', {
      result: { loggedin: true, perform2fa: true, userinfo: { ...userinfo, authy_id: '4242', phone: '+44 7000' } },
    });
  });

  test('an empty code sends nothing, a wrong code keeps the step, a right one signs in', async () => {
    let verified = false;
    bridge.on('api_verify_otp', () => ({ result: { verified, error: verified ? '' : 'Invalid code' } }));
    await mountView();
    await submit('a@b.test', 'pw');
    expect(wrapper.text()).toContain('Enter the security code sent to your phone number (+44 7000)');
    await wrapper.find('form').trigger('submit');
    await settle();
    expect(wrapper.find('.status').text()).toBe('Fill Security Code');
    expect(bridge.count('api_verify_otp')).toBe(0);

    await wrapper.find('input[placeholder="SECURITY CODE"]').setValue('111');
    await wrapper.find('form').trigger('submit');
    await settle();
    expect(wrapper.find('.status').text()).toBe('Invalid code');
    expect((wrapper.find('input[placeholder="SECURITY CODE"]').element as HTMLInputElement).value).toBe('111');
    expect(bridge.argsOf('api_verify_otp')[0]).toEqual({ auth: { secret: 's-1', userId: 1001 }, otp: '111', authyId: '4242' });

    verified = true;
    await wrapper.find('form').trigger('submit');
    await settle();
    expect(wrapper.emitted('login-succeeded')).toHaveLength(1);
    expect(wrapper.find('input[placeholder="USERNAME"]').exists()).toBe(true);
  });

  test('a failed verification and a resend tell the user and log', async () => {
    bridge.fail('api_verify_otp', 'timed out').answer('api_resend_otp', { result: { sent: true } });
    await mountView();
    await submit('a@b.test', 'pw');
    await wrapper.find('input[placeholder="SECURITY CODE"]').setValue('1');
    await wrapper.find('form').trigger('submit');
    await settle();
    expect(wrapper.find('.status').text()).toBe("We couldn't process the login. Please try again after sometime.");
    expect(bridge.logs()).toEqual(
      expect.arrayContaining([
        ['LOGIN ERROR', 'verifyOTP failed: timed out'],
        [null, 'verifyOTP failed: timed out'],
      ]),
    );
    await wrapper.findAll('.small-links a')[1].trigger('click');
    await settle();
    expect(wrapper.find('.status').text()).toBe('We have resent the security code on your phone.');
    await wrapper.findAll('.small-links a')[0].trigger('click');
    expect(wrapper.find('input[placeholder="USERNAME"]').exists()).toBe(true);
    expect((wrapper.find('input[placeholder="USERNAME"]').element as HTMLInputElement).value).toBe('a@b.test');
  });

  test('perform2fa with an empty authy id signs in directly', async () => {
    bridge.answer('api_login', { result: { loggedin: true, perform2fa: true, userinfo } });
    await mountView();
    await submit('a@b.test', 'pw');
    expect(wrapper.emitted('login-succeeded')).toHaveLength(1);
  });
});

describe('remembered login', () => {
  test('Remember Me stores the account, the flag and the password in that order', async () => {
    bridge.answer('api_login', { result: { loggedin: true, userinfo } });
    await mountView();
    await submit('a@b.test', 'pw', true);
    const writes = bridge.calls.filter((c) => c.cmd === 'db_set_meta' || c.cmd === 'set_saved_password');
    expect(writes.map((c) => c.args)).toEqual([
      { metaKey: 'login_account', metaValue: 'a@b.test' },
      { metaKey: 'login_rememberme', metaValue: '1' },
      { account: 'a@b.test', password: 'pw' },
    ]);
  });

  test.each([
    ['1', 'secret', true],
    ['true', 'secret', true],
    ['0', 'secret', false],
    ['1', '', false],
  ])('flag %j with saved password %j signs in by itself: %s', async (flag, saved, signsIn) => {
    meta.set('login_account', 'a@b.test');
    meta.set('login_rememberme', flag);
    bridge.answer('get_saved_password', saved).answer('api_login', { result: { loggedin: true, userinfo } });
    await mountView();
    expect((wrapper.find('input[placeholder="USERNAME"]').element as HTMLInputElement).value).toBe('a@b.test');
    expect(bridge.argsOf('api_login')).toEqual(signsIn ? [{ username: 'a@b.test', password: saved }] : []);
    expect(wrapper.emitted('login-succeeded')?.length ?? 0).toBe(signsIn ? 1 : 0);
    // An automatic sign-in does not store the login again.
    expect(bridge.count('set_saved_password')).toBe(0);
  });

  test('a failing read is logged and fills nothing', async () => {
    bridge.fail('db_get_meta', 'database error: locked');
    await mountView();
    expect(bridge.logs()).toContainEqual(['LOGIN ERROR', 'remembered login failed: database error: locked']);
  });

  test('a reset clears the password and keeps the user name', async () => {
    await mountView();
    await wrapper.find('input[placeholder="USERNAME"]').setValue('a@b.test');
    await wrapper.find('input[placeholder="PASSWORD"]').setValue('pw');
    await wrapper.setProps({ resetSignal: 1 });
    await flushPromises();
    expect((wrapper.find('input[placeholder="PASSWORD"]').element as HTMLInputElement).value).toBe('');
    expect((wrapper.find('input[placeholder="USERNAME"]').element as HTMLInputElement).value).toBe('a@b.test');
  });
});
