// The committed art: the application icons and the page's five pictures are 8-bit RGBA PNG files
// of their fixed sizes with a transparent background, and the icon file holds every size PNG-coded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { isPng, readPng, visiblePixels } from './png.mjs';

const root = fileURLToPath(new URL('../../', import.meta.url));

function alphaAt(image, x, y) {
  return image.pixels[(y * image.width + x) * 4 + 3];
}

function assertTransparentPicture(path, size) {
  const image = readPng(readFileSync(root + path));
  assert.equal(image.width, size, `${path} width`);
  assert.equal(image.height, size, `${path} height`);
  assert.ok(image.pixels, `${path} is 8-bit RGBA, not interlaced`);
  for (const [x, y] of [[0, 0], [size - 1, 0], [0, size - 1], [size - 1, size - 1]]) {
    assert.equal(alphaAt(image, x, y), 0, `${path} corner ${x},${y} is transparent`);
  }
  const visible = visiblePixels(image);
  assert.ok(visible > size * size * 0.15, `${path} shows a figure (${visible} visible pixels)`);
  assert.ok(visible < size * size * 0.9, `${path} keeps a transparent background`);
  return image;
}

test('the five pictures have their sizes and a transparent background', () => {
  const pictures = [['mirvo-mascot', 720], ['mirvo-wave', 360], ['mirvo-portal', 360],
    ['mirvo-key', 360], ['mirvo-sleep', 360]];
  for (const [name, size] of pictures) assertTransparentPicture(`ui/src/assets/${name}.png`, size);
});

test('the icon pictures have their sizes', () => {
  for (const [file, size] of [['32x32.png', 32], ['128x128.png', 128], ['128x128@2x.png', 256]]) {
    assertTransparentPicture(`icons/${file}`, size);
  }
});

function iconEntries(bytes) {
  assert.equal(bytes.readUInt16LE(0), 0, 'reserved word');
  assert.equal(bytes.readUInt16LE(2), 1, 'an icon, not a cursor');
  const entries = [];
  for (let i = 0; i < bytes.readUInt16LE(4); i++) {
    const at = 6 + i * 16;
    const size = bytes.readUInt32LE(at + 8), offset = bytes.readUInt32LE(at + 12);
    assert.ok(offset + size <= bytes.length, `entry ${i} lies inside the file`);
    entries.push({
      width: bytes[at] || 256, height: bytes[at + 1] || 256,
      planes: bytes.readUInt16LE(at + 4), bitCount: bytes.readUInt16LE(at + 6),
      data: bytes.subarray(offset, offset + size),
    });
  }
  return entries;
}

test('the icon file holds seven PNG-coded 32-bit pictures from 16 to 256 pixels', () => {
  const entries = iconEntries(readFileSync(root + 'icons/icon.ico'));
  assert.deepEqual(entries.map((e) => e.width), [16, 24, 32, 48, 64, 128, 256]);
  for (const entry of entries) {
    assert.equal(entry.height, entry.width);
    assert.equal(entry.bitCount, 32);
    assert.equal(entry.planes, 1);
    assert.ok(isPng(entry.data), `${entry.width}-pixel picture is PNG-coded`);
    const image = readPng(entry.data);
    assert.equal(image.width, entry.width);
    assert.equal(image.height, entry.width);
    assert.ok(image.pixels, `${entry.width}-pixel picture is 8-bit RGBA`);
  }
});

test('the 16-pixel icon is drawn on whole pixels: 136 shown, all fully opaque', () => {
  const [small] = iconEntries(readFileSync(root + 'icons/icon.ico'));
  const image = readPng(small.data);
  assert.equal(image.pixels.length, 1024);
  assert.equal(visiblePixels(image), 136);
  for (let i = 3; i < image.pixels.length; i += 4) {
    assert.ok(image.pixels[i] === 0 || image.pixels[i] === 255, 'no half-transparent pixel');
  }
});
