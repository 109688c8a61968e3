// Writes public/favicon.ico: a 16×16 plus sign in the theme's dim colour
// (#8a8378) on transparent, one 32-bit BMP image. Run by hand when the mark
// changes; the build copies the committed file.
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const size = 16;
const [r, g, b] = [0x8a, 0x83, 0x78];
const onMark = (x, y) => (x >= 7 && x <= 8 && y >= 3 && y <= 12) || (y >= 7 && y <= 8 && x >= 3 && x <= 12);

const header = Buffer.alloc(6);
header.writeUInt16LE(0, 0); // reserved
header.writeUInt16LE(1, 2); // type: icon
header.writeUInt16LE(1, 4); // one image

const pixels = Buffer.alloc(size * size * 4);
// Rows run bottom-up in BGRA order.
for (let y = 0; y < size; y++) {
  for (let x = 0; x < size; x++) {
    if (!onMark(x, y)) continue;
    const at = ((size - 1 - y) * size + x) * 4;
    pixels.set([b, g, r, 0xff], at);
  }
}
// The AND mask: all zero, the alpha channel decides; rows padded to 4 bytes.
const mask = Buffer.alloc(size * 4);

const info = Buffer.alloc(40);
info.writeUInt32LE(40, 0);
info.writeInt32LE(size, 4);
info.writeInt32LE(size * 2, 8); // colour and mask stacked
info.writeUInt16LE(1, 12); // planes
info.writeUInt16LE(32, 14); // bits per pixel
info.writeUInt32LE(0, 16); // no compression
info.writeUInt32LE(pixels.length + mask.length, 20);

const image = Buffer.concat([info, pixels, mask]);
const entry = Buffer.alloc(16);
entry.writeUInt8(size, 0);
entry.writeUInt8(size, 1);
entry.writeUInt8(0, 2); // no palette
entry.writeUInt8(0, 3);
entry.writeUInt16LE(1, 4); // planes
entry.writeUInt16LE(32, 6);
entry.writeUInt32LE(image.length, 8);
entry.writeUInt32LE(header.length + entry.length, 12);

const target = fileURLToPath(new URL('../public/favicon.ico', import.meta.url));
writeFileSync(target, Buffer.concat([header, entry, image]));
console.log(`wrote ${target}`);
