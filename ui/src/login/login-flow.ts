// The sign-in steps against the web service, the library list that follows a sign-in, and the
// remembered login (account and flag in the database, the password in the credential store).
import { call, type LibraryInput } from '../bridge/commands';
import { log } from '../shared/log';
import {
  asNullableString,
  asNumber,
  asObject,
  asString,
  errorText,
  isTrue,
  replyList,
  replyResult,
  UnauthorizedError,
} from '../shared/replies';
import { makeSession, type Session } from '../session/session';

export type LoginOutcome =
  | { status: 'rejected'; error: string }
  | { status: 'otp-required'; session: Session; phone: string }
  | { status: 'logged-in'; session: Session };

/** Runs one service step, logging its failure (other than a rejected session) under `level`. */
async function step<T>(level: string, operation: string, run: () => Promise<T>): Promise<T> {
  try {
    return await run();
  } catch (e) {
    if (!(e instanceof UnauthorizedError)) log(level, `${operation} failed: ${errorText(e)}`);
    throw e;
  }
}

export function login(username: string, password: string): Promise<LoginOutcome> {
  return step('LOGIN ERROR', 'login', async () => {
    const result = replyResult(await call('api_login', { username, password }));
    if (!isTrue(result.loggedin)) return { status: 'rejected', error: asString(result.error) };
    const info = asObject(result.userinfo);
    const userId = info === null ? NaN : asNumber(info.user_id, NaN);
    if (info === null || !Number.isFinite(userId)) return { status: 'rejected', error: asString(result.error) };
    const session = makeSession({
      user_id: userId,
      firstname: asString(info.firstname),
      secret: asString(info.secret),
      authy_id: asString(info.authy_id),
      phone: asString(info.phone),
      points: asNumber(info.points),
    });
    if (isTrue(result.perform2fa) && session.userinfo.authy_id !== '') {
      return { status: 'otp-required', session, phone: session.userinfo.phone };
    }
    return { status: 'logged-in', session };
  });
}

export function verifyOTP(session: Session, code: string): Promise<{ verified: boolean; error: string }> {
  return step('LOGIN ERROR', 'verifyOTP', async () => {
    const result = replyResult(
      await call('api_verify_otp', { auth: session.auth, otp: code, authyId: session.userinfo.authy_id }),
    );
    return { verified: isTrue(result.verified), error: asString(result.error) };
  });
}

export function resendOTP(session: Session): Promise<{ sent: boolean; error: string }> {
  return step('LOGIN ERROR', 'resendOTP', async () => {
    const result = replyResult(await call('api_resend_otp', { auth: session.auth, authyId: session.userinfo.authy_id }));
    return { sent: isTrue(result.sent), error: asString(result.error) };
  });
}

export function toLibraryInput(element: unknown): LibraryInput | null {
  const o = asObject(element);
  if (o === null) return null;
  const prodNum = asNumber(o.prod_num, NaN);
  if (!Number.isFinite(prodNum)) return null;
  return {
    prod_num: prodNum,
    prod_name: asString(o.prod_name),
    serial_no: asString(o.serial_no),
    download_code: asString(o.download_code),
    prod_version: asString(o.prod_version),
    display_version: asString(o.display_version),
    nicnt_name: asString(o.nicnt_name),
    change_log: asString(o.change_log),
    date: asNumber(o.date),
    discontinued: asNumber(o.discontinued),
  };
}

export function getLibs(session: Session): Promise<LibraryInput[]> {
  return step('LIBRARY ERROR', 'getLibs', async () => {
    const libs = replyList(await call('api_get_libs', { auth: session.auth }), 'libs', 'libs.php');
    return libs.map(toLibraryInput).filter((l): l is LibraryInput => l !== null);
  });
}

export function addLibrarytoDB(userId: number, libs: LibraryInput[]): Promise<void> {
  return step('LIBRARY ERROR', 'addLibrarytoDB', async () => {
    await call('db_upsert_libraries', { userId, libs });
  });
}

export async function rememberLogin(account: string, password: string): Promise<void> {
  await call('db_set_meta', { metaKey: 'login_account', metaValue: account });
  await call('db_set_meta', { metaKey: 'login_rememberme', metaValue: '1' });
  await call('set_saved_password', { account, password });
}

export async function forgetLogin(): Promise<void> {
  await call('db_set_meta', { metaKey: 'login_rememberme', metaValue: '0' });
  await call('db_set_meta', { metaKey: 'login_account', metaValue: '' });
}

async function metaText(key: string): Promise<string | null> {
  const row = await call('db_get_meta', { metaKey: key });
  return row === null ? null : asNullableString(row.meta_value);
}

/**
 * Reads the remembered login: hands the account to `fillAccount` as soon as it is known, and
 * answers the saved password when the account is remembered with one, else null.
 */
export async function loadRememberedLogin(fillAccount: (account: string) => void): Promise<string | null> {
  const account = await metaText('login_account');
  if (account === null || account === '') return null;
  fillAccount(account);
  const flag = await metaText('login_rememberme');
  if (flag !== '1' && flag !== 'true') return null;
  const password = await call('get_saved_password', { account });
  return password === null || password === '' ? null : password;
}
