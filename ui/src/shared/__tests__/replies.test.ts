import { beforeEach, describe, expect, test } from 'vitest';
import { installFakeBridge, settle, type FakeBridge } from '../../test-support/fake-bridge';
import {
  asNullableString,
  asNumber,
  asObject,
  asString,
  checkReply,
  errorText,
  isTrue,
  replyList,
  replyResult,
  unauthorized,
  UnauthorizedError,
} from '../replies';

describe('value readers', () => {
  test.each([
    [12, 0, 12],
    [' 12.5 ', 0, 12.5],
    ['-1e3', 0, -1000],
    ['12abc', 0, 0],
    ['', 7, 7],
    ['   ', 7, 7],
    ['0x10', 0, 0],
    ['Infinity', 0, 0],
    [Infinity, 3, 3],
    [null, NaN, NaN],
    [true, 0, 0],
  ])('asNumber(%j, %s) = %s', (value, fallback, expected) => {
    expect(asNumber(value, fallback)).toBe(expected);
  });

  test.each([
    [null, null],
    [undefined, null],
    ['x', 'x'],
    [5, '5'],
    [true, 'true'],
    [{}, null],
    [[1], null],
  ])('asNullableString(%j) = %j', (value, expected) => {
    expect(asNullableString(value)).toBe(expected);
  });

  test('objects, texts and the one true', () => {
    expect(asObject([])).toBeNull();
    expect(asObject(null)).toBeNull();
    expect(asObject({ a: 1 })).toEqual({ a: 1 });
    expect(asString(3)).toBe('');
    expect(asString(3, 'd')).toBe('d');
    expect([true, 'true', 1].map(isTrue)).toEqual([true, false, false]);
    expect(errorText(new Error('boom'))).toBe('boom');
    expect(errorText('database error: locked')).toBe('database error: locked');
  });
});

describe('reply checks', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
    unauthorized.value = false;
  });

  test('an unauthorized reply raises the flag, logs once per reply and throws, even with a result', async () => {
    const reply = { status: 'invalid', code: 'unauthorized', result: { loggedin: true } };
    expect(() => replyResult(reply)).toThrow(UnauthorizedError);
    expect(unauthorized.value).toBe(true);
    expect(() => checkReply(reply)).toThrow('the fernhub rejected the session (status "invalid", code "unauthorized")');
    expect(unauthorized.value).toBe(true);
    await settle();
    expect(bridge.logs()).toEqual([
      [null, 'unauthorized access'],
      [null, 'unauthorized access'],
    ]);
  });

  test.each([
    [[], 'fernhub reply is not a JSON object'],
    ['text', 'fernhub reply is not a JSON object'],
    [{ result: [] }, "fernhub reply has no 'result' object"],
    [{ status: 'invalid', code: 'other' }, "fernhub reply has no 'result' object"],
  ])('replyResult(%j) fails with %s', (reply, message) => {
    expect(() => replyResult(reply)).toThrow(message);
    expect(unauthorized.value).toBe(false);
  });

  test('a good reply answers its result', () => {
    expect(replyResult({ result: { ok: 1 } })).toEqual({ ok: 1 });
  });

  test.each([
    [{ libs: {} }, "libs.php reply has no 'libs' array"],
    [{ result: { libs: [] } }, "libs.php reply has no 'libs' array"],
    [[], 'fernhub reply is not a JSON object'],
  ])('replyList(%j) fails with %s', (reply, message) => {
    expect(() => replyList(reply, 'libs', 'libs.php')).toThrow(message);
  });

  test('a list member is answered as it stands, and an unauthorized reply still raises the flag', () => {
    expect(replyList({ libs: [1, { a: 2 }] }, 'libs', 'libs.php')).toEqual([1, { a: 2 }]);
    expect(() => replyList({ status: 'invalid', code: 'unauthorized', libs: [] }, 'libs', 'libs.php')).toThrow(
      UnauthorizedError,
    );
    expect(unauthorized.value).toBe(true);
  });
});
