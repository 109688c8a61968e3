// The usage history read as it arrives. A week of readings is some 60 MB of
// JSON, most of it the stored raw answers the chart never shows: parsing it
// whole after the last byte cost more than the transfer itself. Here every
// byte is checked against the JSON grammar while the next ones are still on
// their way, and of each reading only the two fields the chart draws are
// kept. What JSON.parse refuses is refused here too (a SyntaxError), so a cut
// or broken answer still fails the call.
import type { UsageHistoryPoint } from './types';

// What a list element turns into: the picked fields of an object, or the
// value itself when the element is not an object.
export type HistoryElement = UsageHistoryPoint | unknown;

const enum St {
  Value, // a value must come (after '[' too, where ']' may also close)
  After, // a value ended: ',', a closing bracket, or the end at the top
  Key, // a key must come (after '{' too, where '}' may also close)
  Colon,
  Str,
  Esc,
  Hex,
  Minus, // '-' read: a digit must come
  Zero, // the integer part is 0
  Int,
  Dot, // '.' read: a digit must come
  Frac,
  Exp, // 'e' read: a sign or a digit must come
  ExpSign,
  ExpInt,
  Lit, // inside true, false or null
}

const QUOTE = 0x22;
const BACKSLASH = 0x5c;

const isWs = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
const isDigit = (c: number) => c >= 0x30 && c <= 0x39;
const isHex = (c: number) => isDigit(c) || (c >= 0x61 && c <= 0x66) || (c >= 0x41 && c <= 0x46);
// After a backslash: " \ / b f n r t (u is handled apart).
const isEscape = (c: number) =>
  c === QUOTE || c === BACKSLASH || c === 0x2f || c === 0x62 || c === 0x66 || c === 0x6e || c === 0x72 || c === 0x74;

const bytesOf = (s: string) => Uint8Array.from(s, (ch) => ch.charCodeAt(0));
const LITERALS = [bytesOf('true'), bytesOf('false'), bytesOf('null')];
const BOM = [0xef, 0xbb, 0xbf];
const TIME_KEY = bytesOf('captured_at');
const UTIL_KEY = bytesOf('five_hour_util');

const decoder = new TextDecoder();

// Plain ASCII without backslashes reads as is; anything else goes through
// the decoder and JSON.parse, exactly as the whole answer would have.
function plainAscii(b: Uint8Array, from: number, to: number): boolean {
  for (let i = from; i < to; i++) if (b[i] >= 0x80 || b[i] === BACKSLASH) return false;
  return true;
}

const ascii = (b: Uint8Array, from: number, to: number): string =>
  String.fromCharCode.apply(null, b.subarray(from, to) as unknown as number[]);

// A captured value, b[from..to): a short plain number or text is read
// directly (the argument list of fromCharCode has a limit), anything else as
// JSON.parse reads it.
function valueOf(b: Uint8Array, from: number, to: number): unknown {
  const c = b[from];
  if (to - from <= 256) {
    if (c === 0x2d || isDigit(c)) return Number(ascii(b, from, to));
    if (c === QUOTE && plainAscii(b, from, to)) return ascii(b, from + 1, to - 1);
  }
  return JSON.parse(decoder.decode(b.subarray(from, to)));
}

function sameBytes(b: Uint8Array, from: number, to: number, want: Uint8Array): boolean {
  if (to - from !== want.length) return false;
  for (let i = 0; i < want.length; i++) if (b[from + i] !== want[i]) return false;
  return true;
}

// Which element field a capture is for.
const enum Want {
  None,
  Key,
  Time,
  Util,
  Element, // a list element that is not an object
  Whole, // an answer that is not a list
}

// The field a key names; the key's bytes are b[from..to), without quotes.
function fieldOf(b: Uint8Array, from: number, to: number): Want {
  let plain = true;
  for (let i = from; i < to && plain; i++) plain = b[i] !== BACKSLASH && b[i] < 0x80;
  if (plain) return sameBytes(b, from, to, TIME_KEY) ? Want.Time : sameBytes(b, from, to, UTIL_KEY) ? Want.Util : Want.None;
  const name = JSON.parse(`"${decoder.decode(b.subarray(from, to))}"`) as string;
  return name === 'captured_at' ? Want.Time : name === 'five_hour_util' ? Want.Util : Want.None;
}

const fail = (what: string): never => {
  throw new SyntaxError(`usage history: ${what}`);
};

export class HistoryPointsReader {
  private st = St.Value;
  private emptyOk = false; // right after '[' or '{'
  private stack: number[] = []; // 0x5b or 0x7b per open container
  private lit: Uint8Array = LITERALS[0];
  private litAt = 0;
  private hexLeft = 0;
  private keyNext = false; // the string being read is a key
  private done = false; // the top-level value is complete
  private bomLeft = 3; // bytes of a leading byte-order mark still possible

  private want = Want.None;
  private capDepth = 0;
  private capFrom = -1; // start in the current chunk, or -1 before it
  private capParts: Uint8Array[] = [];
  private field = Want.None; // the element field whose value comes next
  private point: { captured_at: unknown; five_hour_util: unknown } | null = null;
  private whole: unknown = undefined;

  readonly elements: HistoryElement[] = [];

  // Feeds the next bytes of the answer.
  push(b: Uint8Array): void {
    const n = b.length;
    let i = 0;
    // The decoder of res.json() drops a leading byte-order mark.
    while (this.bomLeft > 0 && i < n) {
      if (b[i] !== BOM[3 - this.bomLeft]) {
        if (this.bomLeft !== 3) fail('bad byte-order mark');
        this.bomLeft = 0;
        break;
      }
      this.bomLeft--;
      i++;
    }
    let st = this.st;
    if (this.want !== Want.None) this.capFrom = 0;
    while (i < n) {
      const c = b[i];
      switch (st) {
        case St.Str: {
          // The bulk of the answer: run to the next quote, backslash or control byte.
          let j = i;
          while (j < n) {
            const d = b[j];
            if (d === QUOTE || d === BACKSLASH || d < 0x20) break;
            j++;
          }
          if (j === n) {
            i = n;
            continue;
          }
          const d = b[j];
          if (d === QUOTE) {
            i = j + 1;
            if (this.keyNext) {
              this.keyNext = false;
              this.endKey(b, i);
              st = St.Colon;
            } else {
              st = this.valueEnd(b, i);
            }
          } else if (d === BACKSLASH) {
            i = j + 1;
            st = St.Esc;
          } else {
            fail('control character in a string');
          }
          continue;
        }
        case St.Esc:
          if (c === 0x75) {
            this.hexLeft = 4;
            st = St.Hex;
          } else if (isEscape(c)) st = St.Str;
          else fail('bad escape');
          i++;
          continue;
        case St.Hex:
          if (!isHex(c)) fail('bad \\u escape');
          if (--this.hexLeft === 0) st = St.Str;
          i++;
          continue;
        case St.Lit:
          if (c !== this.lit[this.litAt]) fail('bad literal');
          i++;
          if (++this.litAt === this.lit.length) st = this.valueEnd(b, i);
          continue;
        case St.Minus:
          if (c === 0x30) st = St.Zero;
          else if (isDigit(c)) st = St.Int;
          else fail('bad number');
          i++;
          continue;
        case St.Zero:
        case St.Int:
        case St.Frac:
        case St.ExpInt:
          if (isDigit(c) && st !== St.Zero) {
            i++;
            continue;
          }
          if (c === 0x2e && (st === St.Zero || st === St.Int)) {
            st = St.Dot;
            i++;
            continue;
          }
          if ((c === 0x65 || c === 0x45) && st !== St.ExpInt) {
            st = St.Exp;
            i++;
            continue;
          }
          // The number ended before this byte, which is read again.
          st = this.valueEnd(b, i);
          continue;
        case St.Dot:
        case St.ExpSign:
          if (!isDigit(c)) fail('bad number');
          st = st === St.Dot ? St.Frac : St.ExpInt;
          i++;
          continue;
        case St.Exp:
          if (c === 0x2b || c === 0x2d) st = St.ExpSign;
          else if (isDigit(c)) st = St.ExpInt;
          else fail('bad number');
          i++;
          continue;
        default:
          break;
      }
      if (isWs(c)) {
        i++;
        continue;
      }
      if (this.emptyOk) {
        // Right after '[' or '{' its own closing bracket may come.
        this.emptyOk = false;
        if ((st === St.Value && c === 0x5d) || (st === St.Key && c === 0x7d)) {
          i++;
          st = this.close(b, i, c === 0x5d ? 0x5b : 0x7b);
          continue;
        }
      }
      switch (st) {
        case St.Value:
          this.valueStart(i, c);
          if (c === QUOTE) st = St.Str;
          else if (c === 0x7b) {
            this.stack.push(c);
            this.emptyOk = true;
            st = St.Key;
          } else if (c === 0x5b) {
            this.stack.push(c);
            this.emptyOk = true;
            st = St.Value;
          } else if (c === 0x2d) st = St.Minus;
          else if (c === 0x30) st = St.Zero;
          else if (isDigit(c)) st = St.Int;
          else {
            this.lit = c === 0x74 ? LITERALS[0] : c === 0x66 ? LITERALS[1] : c === 0x6e ? LITERALS[2] : fail('bad value');
            this.litAt = 1;
            st = St.Lit;
          }
          i++;
          continue;
        case St.Key:
          if (c !== QUOTE) fail('a key must be a string');
          if (this.point && this.stack.length === 2) this.capture(Want.Key, i + 1);
          this.keyNext = true;
          st = St.Str;
          i++;
          continue;
        case St.Colon:
          if (c !== 0x3a) fail("':' expected");
          st = St.Value;
          i++;
          continue;
        case St.After: {
          const top = this.stack.length ? this.stack[this.stack.length - 1] : 0;
          if (c === 0x2c && top !== 0) st = top === 0x7b ? St.Key : St.Value;
          else if ((c === 0x5d && top === 0x5b) || (c === 0x7d && top === 0x7b)) {
            i++;
            st = this.close(b, i, top);
            continue;
          } else fail(top === 0 ? 'text after the answer' : 'bad separator');
          i++;
          continue;
        }
      }
    }
    // What is captured so far goes with the next bytes.
    if (this.want !== Want.None && this.capFrom < n) this.capParts.push(b.slice(this.capFrom, n));
    this.st = st;
  }

  // The answer ended: the value it held, or a SyntaxError.
  finish(): unknown {
    let st = this.st;
    if (st === St.Zero || st === St.Int || st === St.Frac || st === St.ExpInt) {
      // A number at the top ends with the answer.
      const empty = new Uint8Array(0);
      if (this.want !== Want.None) this.capFrom = 0;
      st = this.valueEnd(empty, 0);
    }
    if (!(this.done && st === St.After)) fail('the answer ended early');
    return this.whole !== undefined ? this.whole : this.elements;
  }

  // A value starts at byte i of the chunk, and its first byte is c.
  private valueStart(i: number, c: number): void {
    const depth = this.stack.length;
    if (depth === 0) {
      // Anything but a list is kept whole, as JSON.parse would give it.
      if (c !== 0x5b) this.capture(Want.Whole, i);
    } else if (depth === 1 && this.stack[0] === 0x5b) {
      if (c === 0x7b) this.point = { captured_at: undefined, five_hour_util: undefined };
      else this.capture(Want.Element, i);
    } else if (depth === 2 && this.point && this.field !== Want.None) {
      this.capture(this.field, i);
    }
    if (depth === 2) this.field = Want.None;
  }

  // A container opened by `open` closed just before b[i].
  private close(b: Uint8Array, i: number, open: number): St {
    if (this.stack.pop() !== open) fail('bad nesting');
    return this.valueEnd(b, i);
  }

  // A value ended just before b[i]; yields the state after it.
  private valueEnd(b: Uint8Array, i: number): St {
    const depth = this.stack.length;
    if (this.want !== Want.None && this.want !== Want.Key && depth === this.capDepth) {
      const want = this.want;
      this.want = Want.None;
      let value: unknown;
      if (this.capParts.length === 0) value = valueOf(b, this.capFrom, i);
      else {
        const all = this.take(b, i);
        value = valueOf(all, 0, all.length);
      }
      if (want === Want.Whole) this.whole = value;
      else if (want === Want.Element) this.elements.push(value);
      else if (this.point) {
        if (want === Want.Time) this.point.captured_at = value;
        else this.point.five_hour_util = value;
      }
    }
    if (depth === 1 && this.point && this.stack[0] === 0x5b) {
      this.elements.push(this.point);
      this.point = null;
    }
    if (depth === 0) this.done = true;
    return St.After;
  }

  // The string just read (b[..i) ends with its closing quote) was a key.
  private endKey(b: Uint8Array, i: number): void {
    if (this.want !== Want.Key) return;
    this.want = Want.None;
    if (this.capParts.length === 0) {
      this.field = fieldOf(b, this.capFrom, i - 1);
    } else {
      const key = this.take(b, i - 1);
      this.field = fieldOf(key, 0, key.length);
    }
  }

  private capture(want: Want, from: number): void {
    this.want = want;
    this.capDepth = this.stack.length;
    this.capFrom = from;
    if (this.capParts.length) this.capParts = [];
  }

  // The captured bytes of earlier chunks and of this one up to b[..i).
  private take(b: Uint8Array, i: number): Uint8Array {
    const parts = [...this.capParts, b.subarray(this.capFrom, i)];
    this.capParts = [];
    const all = new Uint8Array(parts.reduce((s, p) => s + p.length, 0));
    let at = 0;
    for (const p of parts) {
      all.set(p, at);
      at += p.length;
    }
    return all;
  }
}

// Reads an answer's body to its end through the reader above.
export async function readHistoryPoints(body: ReadableStream<Uint8Array>): Promise<unknown> {
  const reader = new HistoryPointsReader();
  const source = body.getReader();
  try {
    for (;;) {
      const { done, value } = await source.read();
      if (done) break;
      reader.push(value);
    }
  } catch (err) {
    void source.cancel().catch(() => undefined);
    throw err;
  }
  return reader.finish();
}
