// Test helper: a 2D context that records what is drawn, with the style in
// force at each call, so draw functions can be checked without pixels.
export interface Call {
  op: string;
  args: unknown[];
  fillStyle: string;
  strokeStyle: string;
  lineWidth: number;
  font: string;
  textAlign: string;
  textBaseline: string;
}

export interface Recording {
  ctx: CanvasRenderingContext2D;
  calls: Call[];
  texts: () => { text: string; x: number; y: number; align: string; baseline: string; font: string; color: string }[];
  of: (op: string) => Call[];
  // Each stroked or filled path: its points and the style it was drawn in.
  paths: () => { kind: 'stroke' | 'fill'; points: [number, number][]; subpaths: [number, number][][]; arcs: number[][]; call: Call }[];
}

export function recordingContext(): Recording {
  const calls: Call[] = [];
  const state = {
    fillStyle: '#000000',
    strokeStyle: '#000000',
    lineWidth: 1,
    font: '10px sans-serif',
    textAlign: 'start',
    textBaseline: 'alphabetic',
    lineJoin: 'miter',
    lineCap: 'butt',
  };
  const record = (op: string) => (...args: unknown[]) => {
    calls.push({
      op,
      args,
      fillStyle: state.fillStyle,
      strokeStyle: state.strokeStyle,
      lineWidth: state.lineWidth,
      font: state.font,
      textAlign: state.textAlign,
      textBaseline: state.textBaseline,
    });
  };
  const ctx = new Proxy(state, {
    get(target, key) {
      if (typeof key === 'string' && key in target) return target[key as keyof typeof target];
      return record(String(key));
    },
    set(target, key, value) {
      (target as Record<string, unknown>)[key as string] = value;
      calls.push({ op: `set:${String(key)}`, args: [value], ...target });
      return true;
    },
  }) as unknown as CanvasRenderingContext2D;

  const of = (op: string) => calls.filter((c) => c.op === op);
  return {
    ctx,
    calls,
    of,
    texts: () =>
      of('fillText').map((c) => ({
        text: c.args[0] as string,
        x: c.args[1] as number,
        y: c.args[2] as number,
        align: c.textAlign,
        baseline: c.textBaseline,
        font: c.font,
        color: c.fillStyle,
      })),
    paths: () => {
      const out: ReturnType<Recording['paths']> = [];
      let points: [number, number][] = [];
      let arcs: number[][] = [];
      let subpaths: [number, number][][] = [];
      for (const c of calls) {
        if (c.op === 'beginPath') {
          points = [];
          arcs = [];
          subpaths = [];
        } else if (c.op === 'moveTo' || c.op === 'lineTo') {
          const p: [number, number] = [c.args[0] as number, c.args[1] as number];
          points.push(p);
          if (c.op === 'moveTo' || subpaths.length === 0) subpaths.push([p]);
          else subpaths[subpaths.length - 1].push(p);
        }
        else if (c.op === 'arc') arcs.push(c.args as number[]);
        else if (c.op === 'stroke' || c.op === 'fill') out.push({ kind: c.op, points, subpaths, arcs, call: c });
      }
      return out;
    },
  };
}
