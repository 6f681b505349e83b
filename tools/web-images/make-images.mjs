#!/usr/bin/env node
// Draws the raster images of the installer's pages (web/images) at 1x and 2x:
// PNG icons and the animated spinner GIF. Every image is a few flat shapes
// drawn here with 4x4 supersampling; nothing is taken from elsewhere.
//
//   node tools/web-images/make-images.mjs [output folder]   (default web/images)
//
// The output is deterministic: running it again gives the same bytes.

import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = process.argv[2] || path.resolve(here, '../../web/images');

// ---- canvas: straight RGBA floats, shapes given as coverage functions ----

function canvas(w, h) {
  return {w, h, px: new Float64Array(w * h * 4)};
}

const SS = 4;  // samples per axis

// Paints colour [r,g,b,a] (0..255, a 0..1) where inside(x, y) holds, with
// x and y in units of the 1x image (so one shape list serves every scale).
function fill(c, scale, inside, [r, g, b, a = 1]) {
  for (let y = 0; y < c.h; y++) {
    for (let x = 0; x < c.w; x++) {
      let hits = 0;
      for (let sy = 0; sy < SS; sy++) {
        for (let sx = 0; sx < SS; sx++) {
          const ux = (x + (sx + 0.5) / SS) / scale;
          const uy = (y + (sy + 0.5) / SS) / scale;
          if (inside(ux, uy)) hits++;
        }
      }
      if (!hits) continue;
      const cov = (hits / (SS * SS)) * a;
      const i = (y * c.w + x) * 4;
      const da = c.px[i + 3];
      const oa = cov + da * (1 - cov);
      for (const [k, v] of [[0, r], [1, g], [2, b]]) {
        c.px[i + k] = oa ? (v * cov + c.px[i + k] * da * (1 - cov)) / oa : 0;
      }
      c.px[i + 3] = oa;
    }
  }
}

// ---- shapes (coordinates in 1x units) ----

const circle = (cx, cy, r) => (x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
const ring = (cx, cy, r0, r1) => (x, y) => {
  const d = (x - cx) ** 2 + (y - cy) ** 2;
  return d >= r0 * r0 && d <= r1 * r1;
};
const roundRect = (x0, y0, x1, y1, rad) => (x, y) => {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const cx = Math.min(Math.max(x, x0 + rad), x1 - rad);
  const cy = Math.min(Math.max(y, y0 + rad), y1 - rad);
  return (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad;
};
const rect = (x0, y0, x1, y1) => (x, y) => x >= x0 && x <= x1 && y >= y0 && y <= y1;
// A thick segment from (ax, ay) to (bx, by) with round caps.
const segment = (ax, ay, bx, by, half) => (x, y) => {
  const dx = bx - ax, dy = by - ay;
  const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
  return (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= half * half;
};
const polyline = (points, half) => (x, y) => {
  for (let i = 1; i < points.length; i++) {
    if (segment(...points[i - 1], ...points[i], half)(x, y)) return true;
  }
  return false;
};
const polygon = (points) => (x, y) => {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i], [xj, yj] = points[j];
    if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
};
const minus = (a, b) => (x, y) => a(x, y) && !b(x, y);
// Part of a ring between two angles (radians, clockwise from 12 o'clock).
const arc = (cx, cy, r0, r1, from, to) => (x, y) => {
  if (!ring(cx, cy, r0, r1)(x, y)) return false;
  let ang = Math.atan2(x - cx, -(y - cy));
  if (ang < 0) ang += 2 * Math.PI;
  return ang >= from && ang <= to;
};

// ---- the images: size at 1x and a list of [shape, colour] ----

const violet = [91, 63, 200];
const violetDark = [62, 40, 150];
const teal = [0, 128, 128];
const white = [255, 255, 255];
const red = [196, 43, 43];
const grey = [112, 112, 120];
const blue = [40, 96, 200];

const images = {
  // The installer's own icon: a violet tile with a white "V" chevron.
  appIcon: {w: 64, h: 64, draw: [
    [roundRect(2, 2, 62, 62, 12), violet],
    [roundRect(2, 34, 62, 62, 12), [...violetDark, 0.35]],
    [polyline([[18, 20], [32, 46], [46, 20]], 4.5), white],
  ]},
  // The product's default icon: a teal tile with a white diamond.
  productIcon: {w: 64, h: 64, draw: [
    [roundRect(2, 2, 62, 62, 12), teal],
    [polygon([[32, 14], [50, 32], [32, 50], [14, 32]]), white],
    [polygon([[32, 22], [42, 32], [32, 42], [22, 32]]), teal],
  ]},
  // The installer technology's badge: a hexagon outline with a dot.
  qvIcon: {w: 32, h: 32, draw: [
    [minus(polygon(hexagon(16, 16, 14)), polygon(hexagon(16, 16, 10))), violet],
    [circle(16, 16, 4), violet],
  ]},
  // The cancel mark used inside the Cancel button: a cross in a circle.
  cancelButton: {w: 16, h: 16, draw: [
    [circle(8, 8, 7.5), grey],
    [segment(5, 5, 11, 11, 1.1), white],
    [segment(11, 5, 5, 11, 1.1), white],
  ]},
  // The error page's icon: a red disc with a white exclamation mark.
  errorIcon: {w: 48, h: 48, draw: [
    [circle(24, 24, 22), red],
    [segment(24, 12, 24, 28, 3), white],
    [circle(24, 35.5, 3.2), white],
  ]},
  checkEmpty: {w: 16, h: 16, draw: [
    [minus(roundRect(1, 1, 15, 15, 3), roundRect(2.5, 2.5, 13.5, 13.5, 2)), grey],
    [roundRect(2.5, 2.5, 13.5, 13.5, 2), white],
  ]},
  checkFull: {w: 16, h: 16, draw: [
    [roundRect(1, 1, 15, 15, 3), blue],
    [polyline([[4.5, 8.5], [7, 11], [11.5, 5]], 1.2), white],
  ]},
  dropdown: {w: 16, h: 16, draw: [
    [polyline([[4, 6], [8, 10], [12, 6]], 1.2), grey],
  ]},
};

function hexagon(cx, cy, r) {
  const pts = [];
  for (let i = 0; i < 6; i++) {
    const a = (Math.PI / 3) * i + Math.PI / 6;
    pts.push([cx + r * Math.cos(a), cy + r * Math.sin(a)]);
  }
  return pts;
}

function render({w, h, draw}, scale) {
  const c = canvas(w * scale, h * scale);
  for (const [shape, colour] of draw) fill(c, scale, shape, colour);
  return c;
}

// ---- PNG ----

const crcTable = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function encodePng(c) {
  const raw = Buffer.alloc((c.w * 4 + 1) * c.h);
  for (let y = 0; y < c.h; y++) {
    const row = y * (c.w * 4 + 1);
    raw[row] = 0;
    for (let x = 0; x < c.w; x++) {
      const i = (y * c.w + x) * 4;
      for (let k = 0; k < 3; k++) raw[row + 1 + x * 4 + k] = Math.round(c.px[i + k]);
      raw[row + 1 + x * 4 + 3] = Math.round(c.px[i + 3] * 255);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(c.w, 0);
  ihdr.writeUInt32BE(c.h, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);  // 8 bits, RGBA, deflate, no filter choice, no interlace
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, {level: 9})),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- GIF (palette of 256; index 0 transparent) ----

function lzw(indices, minCodeSize) {
  const clear = 1 << minCodeSize, end = clear + 1;
  const out = [];
  let cur = 0, bits = 0;
  let size = minCodeSize + 1;
  const emit = (code) => {
    cur |= code << bits;
    bits += size;
    while (bits >= 8) {
      out.push(cur & 0xff);
      cur >>>= 8;
      bits -= 8;
    }
  };
  let dict = new Map();
  let next = end + 1;
  emit(clear);
  let prefix = indices[0];
  for (let i = 1; i < indices.length; i++) {
    const k = indices[i];
    const key = prefix * 256 + k;
    if (dict.has(key)) {
      prefix = dict.get(key);
      continue;
    }
    emit(prefix);
    if (next < 4096) {
      dict.set(key, next++);
      if (next > 1 << size && size < 12) size++;
    } else {
      emit(clear);
      dict = new Map();
      next = end + 1;
      size = minCodeSize + 1;
    }
    prefix = k;
  }
  emit(prefix);
  emit(end);
  if (bits > 0) out.push(cur & 0xff);
  const blocks = [];
  for (let i = 0; i < out.length; i += 255) {
    const part = out.slice(i, i + 255);
    blocks.push(part.length, ...part);
  }
  blocks.push(0);
  return Buffer.from([minCodeSize, ...blocks]);
}

// Frames of straight RGBA canvases; colours are blended over white (the
// pages' background) and pixels under 10% cover become transparent.
function encodeGif(frames, delayCs) {
  const {w, h} = frames[0];
  const palette = [[255, 255, 255]];
  const lookup = new Map();
  const indexOf = (r, g, b) => {
    const key = (r << 16) | (g << 8) | b;
    if (lookup.has(key)) return lookup.get(key);
    if (palette.length >= 256) throw new Error('palette full');
    palette.push([r, g, b]);
    lookup.set(key, palette.length - 1);
    return palette.length - 1;
  };
  const frameIndices = frames.map((c) => {
    const idx = new Array(w * h);
    for (let p = 0; p < w * h; p++) {
      const a = c.px[p * 4 + 3];
      if (a < 0.1) {
        idx[p] = 0;
        continue;
      }
      // Quantise the cover to 16 steps so that the palette stays small.
      const q = Math.round(a * 16) / 16;
      const mix = (v) => Math.round(255 * (1 - q) + v * q);
      idx[p] = indexOf(mix(c.px[p * 4]), mix(c.px[p * 4 + 1]), mix(c.px[p * 4 + 2]));
    }
    return idx;
  });
  while (palette.length < 256) palette.push([0, 0, 0]);
  const header = Buffer.alloc(13);
  header.write('GIF89a', 0, 'latin1');
  header.writeUInt16LE(w, 6);
  header.writeUInt16LE(h, 8);
  header[10] = 0xf7;  // global palette of 256 entries
  const parts = [header, Buffer.from(palette.flat())];
  // Loop for ever (NETSCAPE2.0 application extension).
  parts.push(Buffer.from([0x21, 0xff, 0x0b, ...Buffer.from('NETSCAPE2.0', 'latin1'),
                          0x03, 0x01, 0x00, 0x00, 0x00]));
  for (const idx of frameIndices) {
    const gce = Buffer.from([0x21, 0xf9, 0x04, 0x09, delayCs & 0xff, delayCs >> 8, 0x00, 0x00]);
    const desc = Buffer.alloc(10);
    desc[0] = 0x2c;
    desc.writeUInt16LE(w, 5);
    desc.writeUInt16LE(h, 7);
    parts.push(gce, desc, lzw(idx, 8));
  }
  parts.push(Buffer.from([0x3b]));
  return Buffer.concat(parts);
}

function spinnerFrames(scale) {
  const frames = [];
  const n = 12;
  for (let f = 0; f < n; f++) {
    const c = canvas(32 * scale, 32 * scale);
    fill(c, scale, ring(16, 16, 11, 14), [...violet, 0.18]);
    const start = (2 * Math.PI * f) / n;
    const span = Math.PI * 0.6;
    const end = start + span;
    fill(c, scale, (x, y) => arc(16, 16, 11, 14, start, Math.min(end, 2 * Math.PI))(x, y) ||
                            (end > 2 * Math.PI && arc(16, 16, 11, 14, 0, end - 2 * Math.PI)(x, y)),
         violet);
    frames.push(c);
  }
  return frames;
}

function transparentGif() {
  return Buffer.from([
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,
    0xff, 0xff, 0xff, 0x00, 0x00, 0x00,
    0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
    0x02, 0x02, 0x44, 0x01, 0x00, 0x3b,
  ]);
}

fs.mkdirSync(outDir, {recursive: true});
const write = (name, bytes) => fs.writeFileSync(path.join(outDir, name), bytes);
for (const [name, spec] of Object.entries(images)) {
  write(`${name}.png`, encodePng(render(spec, 1)));
  write(`${name}2x.png`, encodePng(render(spec, 2)));
}
write('spinner.gif', encodeGif(spinnerFrames(1), 8));
write('spinner2x.gif', encodeGif(spinnerFrames(2), 8));
write('transparent.gif', transparentGif());
console.log(`images written to ${outDir}`);
