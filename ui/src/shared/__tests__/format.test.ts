import { describe, expect, test } from 'vitest';
import { failureSuffix, formatBytes, joinPath, parentFolder, percentText, progressText } from '../format';
import { badgeFraction, createBadgeState, followStatus } from '../badge';

describe('formatting', () => {
  test.each([
    [0, '0 Bytes'],
    [1, '1 Bytes'],
    [1023, '1023 Bytes'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1 MB'],
    [123_456_789, '117.74 MB'],
    [1024 ** 3, '1 GB'],
    [1024 ** 5 * 3.25, '3.25 PB'],
  ])('formatBytes(%s) = %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  test.each([
    [4523, 10000, '45.23'],
    [5, 0, '0.00'],
    [1, 3, '33.33'],
    [2, 2, '100.00'],
  ])('percentText(%s, %s) = %s', (part, whole, text) => {
    expect(percentText(part, whole)).toBe(text);
  });

  test('progress text and failure suffix', () => {
    expect(progressText(0, 0)).toBe('0.00% - 0 Bytes of 0 Bytes');
    expect(progressText(512, 2048)).toBe('25.00% - 512 Bytes of 2 KB');
    expect(failureSuffix('failed')).toBe('');
    expect(failureSuffix('checksum mismatch for a.rar')).toBe(' (checksum mismatch for a.rar)');
  });

  test.each([
    ['C:\\Libraries\\Glass Harp', 'C:\\Libraries'],
    ['/home/u/Libraries/Glass Harp', '/home/u/Libraries'],
    ['C:\\Glass Harp', 'C:\\'],
    ['D:/Glass Harp', 'D:\\'],
    ['/Glass Harp', '/'],
    ['Glass Harp', ''],
    ['', ''],
  ])('parentFolder(%j) = %j', (path, parent) => {
    expect(parentFolder(path)).toBe(parent);
  });

  test.each([
    ['', 'a.nicnt', 'a.nicnt'],
    ['C:\\Lib', 'a.nicnt', 'C:\\Lib\\a.nicnt'],
    ['C:\\Lib\\', 'a.nicnt', 'C:\\Lib\\a.nicnt'],
    ['/home/lib', 'a.nicnt', '/home/lib/a.nicnt'],
    ['/home/lib/', 'a.nicnt', '/home/lib/a.nicnt'],
    ['C:\\mixed/lib', 'a.nicnt', 'C:\\mixed/lib/a.nicnt'],
  ])('joinPath(%j, %j) = %j', (folder, name, joined) => {
    expect(joinPath(folder, name)).toBe(joined);
  });
});

describe('taskbar fraction', () => {
  const event = (prodNum: number, status: string, downloaded: number, size: number) => ({
    prodNum,
    status,
    displayMessage: '',
    counters: { downloaded, size, extractedSize: 0, uncompressedSize: 0 },
  });

  test('sums the libraries in work, leaves finished ones out and never reaches 1', () => {
    const badge = createBadgeState();
    followStatus(badge, event(1, 'DOWNLOADING', 50, 100));
    followStatus(badge, event(2, 'DOWNLOADING', 0, 300));
    followStatus(badge, event(3, '', 0, 0));
    expect(badgeFraction(badge)).toBe(0.125);
    badge.paused = true;
    expect(badgeFraction(badge)).toBeNull();
    badge.paused = false;
    followStatus(badge, event(2, 'FAILED', 0, 300));
    expect(badgeFraction(badge)).toBe(0.5);
    followStatus(badge, event(1, 'EXTRACTING', 100, 100));
    expect(badgeFraction(badge)).toBeNull();
    followStatus(badge, event(1, 'INSTALLED', 100, 100));
    expect(badge.libraries.size).toBe(1);
    expect(badgeFraction(badge)).toBeNull();
  });
});
