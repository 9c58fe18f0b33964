// The event-stream parser fed the same stream cut at every point, byte by byte and in one piece:
// the events that come out must not depend on where the chunks end.
import { describe, expect, it } from 'vitest';
import { SseParser, type SseEvent } from '../sse';

const encoder = new TextEncoder();

function parseInChunks(bytes: Uint8Array, cuts: number[]): SseEvent[] {
  const parser = new SseParser();
  const events: SseEvent[] = [];
  let start = 0;
  for (const cut of [...cuts, bytes.length]) {
    events.push(...parser.push(bytes.subarray(start, cut)));
    start = cut;
  }
  return events;
}

const cases: { name: string; stream: string; events: Omit<SseEvent, 'id'>[] }[] = [
  {
    name: 'frames as the core writes them',
    stream:
      'event: download://library-status\ndata: {"prodNum":7,"status":"DOWNLOADING"}\n\n' +
      'event: update://progress\ndata: {"state":"idle"}\n\n',
    events: [
      { event: 'download://library-status', data: '{"prodNum":7,"status":"DOWNLOADING"}' },
      { event: 'update://progress', data: '{"state":"idle"}' },
    ],
  },
  {
    name: 'CRLF and lone CR line endings',
    stream: 'event: a\r\ndata: 1\r\n\r\nevent: b\rdata: 2\r\rdata: 3\r\n\n',
    events: [
      { event: 'a', data: '1' },
      { event: 'b', data: '2' },
      { event: 'message', data: '3' },
    ],
  },
  {
    name: 'comments, several data lines, a field without a colon and a value without a space',
    stream: ': keep-alive\n\nevent:x\ndata:first\ndata\ndata:  third\n\n',
    events: [{ event: 'x', data: 'first\n\n third' }],
  },
  {
    name: 'an event without data is dropped and its name does not leak into the next',
    stream: 'event: lost\n\ndata: kept\n\n',
    events: [{ event: 'message', data: 'kept' }],
  },
  {
    name: 'a byte order mark and multi-byte characters',
    stream: '\ufeffevent: naïve\ndata: {"name":"Étude – 東京 🎹"}\n\n',
    events: [{ event: 'naïve', data: '{"name":"Étude – 東京 🎹"}' }],
  },
  {
    name: 'an unfinished event at the end is held back',
    stream: 'data: done\n\nevent: half\ndata: not yet\n',
    events: [{ event: 'message', data: 'done' }],
  },
];

describe('SseParser', () => {
  for (const c of cases) {
    it(`reads ${c.name} however the stream is cut`, () => {
      const bytes = encoder.encode(c.stream);
      const expected = c.events.map((e) => expect.objectContaining(e));
      expect(parseInChunks(bytes, [])).toEqual(expected);
      for (let cut = 1; cut < bytes.length; cut++) {
        expect(parseInChunks(bytes, [cut]), `cut at byte ${cut}`).toEqual(expected);
      }
      const everyByte = Array.from({ length: bytes.length - 1 }, (_, i) => i + 1);
      expect(parseInChunks(bytes, everyByte)).toEqual(expected);
    });
  }

  it('hands out each event once, as soon as its blank line arrives', () => {
    const parser = new SseParser();
    expect(parser.push('data: 1\n')).toEqual([]);
    expect(parser.push('\r')).toEqual([expect.objectContaining({ data: '1' })]);
    // The "\n" that completes the "\r" above is not a second blank line.
    expect(parser.push('\ndata: 2\n')).toEqual([]);
    expect(parser.push('\n')).toEqual([expect.objectContaining({ data: '2' })]);
  });

  it('keeps the last id across events', () => {
    const parser = new SseParser();
    const events = parser.push('id: 4\ndata: a\n\ndata: b\n\n');
    expect(events.map((e) => e.id)).toEqual(['4', '4']);
  });
});
