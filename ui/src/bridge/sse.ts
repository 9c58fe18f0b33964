// Incremental parser of a text/event-stream body: chunks may end anywhere, even inside a line
// ending or a multi-byte character, and complete events come out as soon as their blank line arrives.

export interface SseEvent {
  /** "message" when the stream named none. */
  event: string;
  data: string;
  id: string;
}

export class SseParser {
  private readonly decoder = new TextDecoder('utf-8');
  private buffer = '';
  // A chunk that ended in "\r" may continue with the "\n" of the same line ending.
  private skipLeadingNewline = false;
  private atStreamStart = true;
  private eventName = '';
  private dataLines: string[] = [];
  private lastId = '';

  /** Feeds raw bytes (decoded as UTF-8 across chunk borders) or text; returns the finished events. */
  push(chunk: Uint8Array | string): SseEvent[] {
    let text = typeof chunk === 'string' ? chunk : this.decoder.decode(chunk, { stream: true });
    if (this.atStreamStart && text.length > 0) {
      this.atStreamStart = false;
      if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
    }
    if (this.skipLeadingNewline && text.length > 0) {
      this.skipLeadingNewline = false;
      if (text[0] === '\n') text = text.slice(1);
    }
    this.buffer += text;

    const events: SseEvent[] = [];
    let start = 0;
    for (;;) {
      const end = this.findLineEnd(start);
      if (end < 0) break;
      this.takeLine(this.buffer.slice(start, end), events);
      if (this.buffer[end] === '\r') {
        if (end + 1 < this.buffer.length) {
          start = this.buffer[end + 1] === '\n' ? end + 2 : end + 1;
        } else {
          this.skipLeadingNewline = true;
          start = end + 1;
        }
      } else {
        start = end + 1;
      }
    }
    this.buffer = this.buffer.slice(start);
    return events;
  }

  private findLineEnd(from: number): number {
    for (let i = from; i < this.buffer.length; i++) {
      const c = this.buffer[i];
      if (c === '\n' || c === '\r') return i;
    }
    return -1;
  }

  private takeLine(line: string, events: SseEvent[]): void {
    if (line === '') {
      this.dispatch(events);
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    switch (field) {
      case 'event':
        this.eventName = value;
        break;
      case 'data':
        this.dataLines.push(value);
        break;
      case 'id':
        if (!value.includes('\0')) this.lastId = value;
        break;
      default:
        // "retry" and unknown fields do not matter here: reconnecting is the transport's choice.
        break;
    }
  }

  private dispatch(events: SseEvent[]): void {
    // An event without data lines is dropped, as EventSource does.
    if (this.dataLines.length > 0) {
      events.push({ event: this.eventName || 'message', data: this.dataLines.join('\n'), id: this.lastId });
    }
    this.eventName = '';
    this.dataLines = [];
  }
}
