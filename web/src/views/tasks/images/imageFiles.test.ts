import { describe, expect, it } from 'vitest';
import { carriesFiles, isSupportedImage, MAX_IMAGE_BYTES, transferredImages } from './imageFiles';

const file = (name: string, type: string) => new File(['x'], name, { type });

describe('isSupportedImage', () => {
  it.each<[string, string, boolean]>([
    ['a.png', 'image/png', true],
    ['a.jpg', 'image/jpeg', true],
    ['a', 'image/gif', true],
    ['a', 'image/webp', true],
    ['a', 'image/bmp', true],
    ['a', 'IMAGE/PNG', true],
    ['a', ' image/png ; charset=binary', true],
    ['a.png', 'application/pdf', false],
    ['a.svg', 'image/svg+xml', false],
    ['a.tiff', 'image/tiff', false],
    // Without a type the extension decides.
    ['shot.PNG', '', true],
    ['shot.jpeg', '', true],
    ['shot.tar.webp', '', true],
    ['report.pdf', '', false],
    ['png', '', false],
    ['', '', false],
  ])('%j of type %j: %s', (name, type, expected) => {
    expect(isSupportedImage(file(name, type))).toBe(expected);
  });

  it('limits images to 10 MiB', () => {
    expect(MAX_IMAGE_BYTES).toBe(10 * 1024 * 1024);
  });
});

// Just what the helpers read of a DataTransfer.
function transfer(files: File[], items: { kind: string; type: string; file: File | null }[] = []): DataTransfer {
  return {
    files,
    types: files.length > 0 || items.some((i) => i.kind === 'file') ? ['Files'] : ['text/plain'],
    items: items.map((i) => ({ kind: i.kind, type: i.type, getAsFile: () => i.file })),
  } as unknown as DataTransfer;
}

describe('transferredImages', () => {
  const png = file('a.png', 'image/png');
  const pdf = file('b.pdf', 'application/pdf');
  const bare = file('c.jpg', '');

  it('keeps the supported files', () => {
    expect(transferredImages(transfer([pdf, png]))).toEqual([png]);
  });

  it('falls back to file items of an empty or supported type when no file is supported', () => {
    const items = [
      { kind: 'string', type: 'text/plain', file: null },
      { kind: 'file', type: 'application/pdf', file: pdf },
      { kind: 'file', type: '', file: bare },
      { kind: 'file', type: 'image/png', file: png },
      { kind: 'file', type: '', file: file('notes.txt', '') },
      { kind: 'file', type: 'image/png', file: null },
    ];
    expect(transferredImages(transfer([pdf], items))).toEqual([bare, png]);
  });

  it('gives nothing for no data', () => {
    expect(transferredImages(null)).toEqual([]);
  });

  // The task form takes whatever the browser calls an image.
  const anyImage = (f: File) => f.type.startsWith('image/');
  const svg = file('d.svg', 'image/svg+xml');
  it.each<[string, DataTransfer, File[]]>([
    ['files', transfer([svg, pdf, png]), [svg, png]],
    [
      'items when no file passes',
      transfer([pdf], [
        { kind: 'file', type: 'image/svg+xml', file: svg },
        { kind: 'file', type: '', file: bare },
      ]),
      [svg],
    ],
  ])('takes the %s the owner\'s rule accepts', (_name, data, expected) => {
    expect(transferredImages(data, anyImage)).toEqual(expected);
  });
});

describe('carriesFiles', () => {
  it('counts only drags with files', () => {
    expect(carriesFiles(transfer([file('a.png', 'image/png')]))).toBe(true);
    expect(carriesFiles(transfer([]))).toBe(false);
    expect(carriesFiles(null)).toBe(false);
  });
});
