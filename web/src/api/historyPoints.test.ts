import { describe, expect, test } from 'vitest';
import { HistoryPointsReader, readHistoryPoints } from './historyPoints';

// What the chart got when the answer was parsed whole: the two fields of each
// object element, any other element as it is, a value that is not a list as
// it is.
function oracle(text: string): unknown {
  const v: unknown = JSON.parse(text);
  if (!Array.isArray(v)) return v;
  return v.map((e: unknown) =>
    typeof e === 'object' && e !== null && !Array.isArray(e)
      ? {
          captured_at: (e as Record<string, unknown>).captured_at,
          five_hour_util: (e as Record<string, unknown>).five_hour_util,
        }
      : e,
  );
}

const bytes = (text: string | Uint8Array) => (typeof text === 'string' ? new TextEncoder().encode(text) : text);

function read(chunks: Uint8Array[]): unknown {
  const r = new HistoryPointsReader();
  for (const c of chunks) r.push(c);
  return r.finish();
}

// The answer whole, cut in two at every byte, and one byte at a time.
function splits(b: Uint8Array): Uint8Array[][] {
  const out = [[b], [...b].map((x) => Uint8Array.of(x))];
  for (let k = 0; k <= b.length; k++) out.push([b.slice(0, k), b.slice(k)]);
  return out;
}

// Either the value JSON.parse gave, or a SyntaxError where it threw one.
function outcome(f: () => unknown): unknown {
  try {
    return { value: f() };
  } catch (err) {
    return { error: err instanceof SyntaxError ? 'SyntaxError' : String(err) };
  }
}

const reading = (at: string, util: number) =>
  JSON.stringify({
    captured_at: at,
    five_hour_util: util,
    five_hour_resets_at: '2026-12-16T18:00:00Z',
    seven_day_util: 61,
    seven_day_resets_at: '2026-12-20T09:00:00Z',
    raw_json: JSON.stringify({ five_hour: { utilization: util, resets_at: at }, limits: [{ type: 'x' }] }),
  });

const valid: [string, string | Uint8Array][] = [
  ['readings as the daemon writes them', `[${reading('2026-12-16T10:00:00Z', 42.5)},${reading('2026-12-16T10:00:05Z', 0)}]\n`],
  ['empty list', '[]\n'],
  ['blank inside and around', ' \t\r\n[ \n{ "captured_at" : "a" , "five_hour_util" : -1.5e+2 } , { } ] \n'],
  ['a field missing, unknown fields of every kind', '[{"x":[1,{"captured_at":"inner"}],"y":{"five_hour_util":9},"z":true,"w":null,"v":false,"five_hour_util":3}]'],
  ['the last of a repeated key counts', '[{"captured_at":"a","captured_at":"b","five_hour_util":1,"five_hour_util":2}]'],
  ['fields of other types', '[{"captured_at":12,"five_hour_util":"7"},{"captured_at":null,"five_hour_util":{"a":[]}}]'],
  ['escaped keys and values', '[{"captured\\u005fat":"2026-12-16T10:00:00\\u005a","five_hour_util":0.1,"k\\"":"\\\\\\/\\b\\f\\n\\r\\t"}]'],
  ['text beyond ASCII', '[{"captured_at":"zeit – ☃ 😀","n\u00e4me":"ü","five_hour_util":1E3}]'],
  ['elements that are not objects', '[1,-0,0.5e-3,"s",true,null,[],[{"captured_at":"x"}],{"captured_at":"y"}]'],
  ['numbers at their edges', '[{"five_hour_util":0},{"five_hour_util":-0.0},{"five_hour_util":1.7976931348623157e308},{"five_hour_util":5e-324},{"five_hour_util":123456789012345678901234567890}]'],
  ['an answer that is not a list', '{"captured_at":"x","a":[1,2]}'],
  ['null', 'null'],
  ['a number at the top', ' 12.5e1 '],
  ['a byte-order mark', '\ufeff[{"captured_at":"a"}]'],
  ['bytes that are no UTF-8 inside a string', Uint8Array.of(0x5b, 0x22, 0xff, 0xc3, 0x22, 0x5d)],
];

const invalid: [string, string | Uint8Array][] = [
  ['cut inside a reading', `[${reading('2026-12-16T10:00:00Z', 42.5).slice(0, 90)}`],
  ['cut after a reading', `[${reading('2026-12-16T10:00:00Z', 42.5)},`],
  ['cut before the closing bracket', `[${reading('2026-12-16T10:00:00Z', 42.5)}`],
  ['empty', ''],
  ['blank', ' \n'],
  ['a trailing comma', '[1,]'],
  ['a leading comma', '[,1]'],
  ['two commas', '[1,,2]'],
  ['a trailing comma in an object', '[{"a":1,}]'],
  ['a key without quotes', '[{a:1}]'],
  ['a missing colon', '[{"a" 1}]'],
  ['a missing value', '[{"a":}]'],
  ['brackets crossed', '[{"a":1]}'],
  ['brackets crossed at the top', '[1}'],
  ['text after the list', '[1] x'],
  ['a second value', '[1][2]'],
  ['a leading zero', '[01]'],
  ['a bare dot', '[1.]'],
  ['a bare exponent', '[1e]'],
  ['a minus alone', '[-]'],
  ['a plus sign', '[+1]'],
  ['a bad literal', '[tru]'],
  ['a literal cut', '[nul'],
  ['a capital literal', '[True]'],
  ['a control character in a string', '["a\u0001b"]'],
  ['a raw newline in a string', '["a\nb"]'],
  ['a bad escape', '["\\x"]'],
  ['a short unicode escape', '["\\u12g4"]'],
  ['an unclosed string', '["abc'],
  ['single quotes', "['a']"],
  ['HTML from a proxy', '<html>proxy</html>'],
  ['a byte-order mark cut', Uint8Array.of(0xef, 0xbb, 0x5b, 0x5d)],
  ['two byte-order marks', '\ufeff\ufeff[]'],
  ['a byte beyond ASCII outside strings', Uint8Array.of(0x5b, 0xc3, 0xa4, 0x5d)],
];

describe('HistoryPointsReader gives what JSON.parse gave, wherever the answer is cut into chunks', () => {
  test.each(valid)('%s', (_name, text) => {
    const b = bytes(text);
    const want = oracle(new TextDecoder().decode(b));
    for (const chunks of splits(b)) expect(read(chunks)).toEqual(want);
  });

  test.each(invalid)('refused like JSON.parse: %s', (_name, text) => {
    const b = bytes(text);
    expect(outcome(() => JSON.parse(new TextDecoder().decode(b)))).toEqual({ error: 'SyntaxError' });
    for (const chunks of splits(b)) expect(outcome(() => read(chunks))).toEqual({ error: 'SyntaxError' });
  });

  test('one byte changed anywhere in an answer: refused exactly when JSON.parse refuses', () => {
    const base = bytes(`[${reading('2026-12-16T10:00:00Z', 42.5)},{"captured_at":"b","five_hour_util":-1.5e-2,"n":[true,false,null,"\\u00e9"]}]`);
    // The bytes JSON gives a meaning to, and a few it does not.
    const alphabet = bytes(' \n"\\/{}[]:,.+-0159eEtrufalsnbx\u00e9');
    let seed = 7;
    const next = (n: number) => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff), seed % n);
    for (let k = 0; k < 3000; k++) {
      const b = Uint8Array.from(base);
      const at = next(b.length);
      const mutated =
        k % 3 === 0
          ? Uint8Array.of(...b.subarray(0, at), ...b.subarray(at + 1))
          : k % 3 === 1
            ? Uint8Array.of(...b.subarray(0, at), alphabet[next(alphabet.length)], ...b.subarray(at))
            : (b.set([alphabet[next(alphabet.length)]], at), b);
      const want = outcome(() => oracle(new TextDecoder().decode(mutated)));
      const cut = next(mutated.length + 1);
      expect(outcome(() => read([mutated.slice(0, cut), mutated.slice(cut)]))).toEqual(want);
    }
  });
});

describe('readHistoryPoints', () => {
  const stream = (chunks: string[], error?: Error) =>
    new ReadableStream<Uint8Array>({
      start(c) {
        for (const s of chunks) c.enqueue(bytes(s));
        if (error) c.error(error);
        else c.close();
      },
    });

  test('reads the stream to its end', async () => {
    await expect(readHistoryPoints(stream(['[{"captured_at":"a",', '"five_hour_util":1}', ']']))).resolves.toEqual([
      { captured_at: 'a', five_hour_util: 1 },
    ]);
  });

  test.each<[string, ReadableStream<Uint8Array>, unknown]>([
    ['an answer cut short', stream(['[{"captured_at":"a"}']), SyntaxError],
    ['a broken transfer', stream(['[{"captured_at":"a"}'], new TypeError('network error')), TypeError],
  ])('fails on %s', async (_name, body, kind) => {
    await expect(readHistoryPoints(body)).rejects.toBeInstanceOf(kind);
  });
});
