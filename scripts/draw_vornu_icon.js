#!/usr/bin/env node
// Draws the product icon, shell/assets/vornu-icon.png: the logo mark of the pages, light, on a
// purple rounded square; 128 x 128, 8-bit RGBA, with a small sRGB-primaries ICC profile.
// With --build it draws what the build embeds into a folder: the program's icon file
// "vornu.ico" (16 to 256 pixels; 256 as PNG, the rest as 32-bit bitmaps), the tray's two 64 x 64
// RGBA images "tray-idle.png" and "tray-recording.png" (a red dot at the top right corner), and
// "tray_images.cpp", which holds those two files' bytes for the program.
//
//   node scripts/draw_vornu_icon.js [out.png]
//   node scripts/draw_vornu_icon.js --build DIR
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const zlib = require("node:zlib");

let SIZE = 128;
const SAMPLES = 4; // per axis, for the edges
const PURPLE = [0x6b, 0x1e, 0xb8];
const LIGHT = [0xf6, 0xf0, 0xfd];
const RED = [0xe5, 0x39, 0x35];

// The mark's two blocks in the pages' view box "33.8 53.76 24.9 29.98": a rounded rectangle each,
// with a round notch in the side that faces the other block.
const BLOCKS = [
  { x0: 33.8, y0: 53.76, x1: 45.3, y1: 78.2, notch: { x: 45.3, y: 66.0 } },
  { x0: 47.2, y0: 59.54, x1: 58.7, y1: 83.74, notch: { x: 47.2, y: 71.6 } },
];
const CORNER = 3;
const NOTCH = 2.6;

function inRoundRect(x, y, x0, y0, x1, y1, r) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const cx = Math.min(Math.max(x, x0 + r), x1 - r);
  const cy = Math.min(Math.max(y, y0 + r), y1 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

function inMark(x, y) {
  return BLOCKS.some(
    (b) =>
      inRoundRect(x, y, b.x0, b.y0, b.x1, b.y1, CORNER) && (x - b.notch.x) ** 2 + (y - b.notch.y) ** 2 > NOTCH * NOTCH,
  );
}

// The mark fills 62 % of the square's height, centred.
const VIEW = { x: 33.8, y: 53.76, w: 24.9, h: 29.98 };

// The red dot of the recording image, in 128ths of the side: centre and radius, with a light rim.
const DOT = { x: 100, y: 28, r: 24, rim: 5 };

function pixel(px, py, dot = false) {
  const scale = (SIZE * 0.62) / VIEW.h;
  const offX = (SIZE - VIEW.w * scale) / 2;
  const offY = (SIZE - VIEW.h * scale) / 2;
  const unit = SIZE / 128;
  let square = 0;
  let mark = 0;
  let red = 0;
  let rim = 0;
  for (let sy = 0; sy < SAMPLES; ++sy)
    for (let sx = 0; sx < SAMPLES; ++sx) {
      const x = px + (sx + 0.5) / SAMPLES;
      const y = py + (sy + 0.5) / SAMPLES;
      if (dot) {
        const d2 = (x - DOT.x * unit) ** 2 + (y - DOT.y * unit) ** 2;
        if (d2 <= (DOT.r * unit) ** 2) {
          ++red;
          continue;
        }
        if (d2 <= ((DOT.r + DOT.rim) * unit) ** 2) {
          ++rim;
          continue;
        }
      }
      if (!inRoundRect(x, y, 0, 0, SIZE, SIZE, 28 * unit)) continue;
      ++square;
      if (inMark(VIEW.x + (x - offX) / scale, VIEW.y + (y - offY) / scale)) ++mark;
    }
  const n = SAMPLES * SAMPLES;
  const covered = square + red + rim;
  if (covered === 0) return [0, 0, 0, 0];
  const rgb = [0, 1, 2].map((i) =>
    Math.round(
      (PURPLE[i] * (square - mark) + LIGHT[i] * (mark + rim) + RED[i] * red) / covered,
    ),
  );
  return [...rgb, Math.round((255 * covered) / n)];
}

function s15f16(v) {
  const b = Buffer.alloc(4);
  b.writeInt32BE(Math.round(v * 65536));
  return b;
}

function xyzTag(x, y, z) {
  return Buffer.concat([Buffer.from("XYZ \0\0\0\0", "latin1"), s15f16(x), s15f16(y), s15f16(z)]);
}

// An ICC v2 display profile: sRGB primaries adapted to D50, a 2.2 tone curve.
function iccProfile() {
  const text = (s) => Buffer.concat([Buffer.from("text\0\0\0\0", "latin1"), Buffer.from(s + "\0", "latin1")]);
  const desc = (s) => {
    const head = Buffer.alloc(12);
    head.write("desc", 0, "latin1");
    head.writeUInt32BE(s.length + 1, 8);
    return Buffer.concat([head, Buffer.from(s + "\0", "latin1"), Buffer.alloc(4 + 4 + 2 + 1 + 67)]);
  };
  const curve = Buffer.from([0x63, 0x75, 0x72, 0x76, 0, 0, 0, 0, 0, 0, 0, 1, 0x02, 0x33, 0, 0]);
  const tags = [
    ["desc", desc("Vornu sRGB")],
    ["cprt", text("No copyright, use freely")],
    ["wtpt", xyzTag(0.9642, 1.0, 0.8249)],
    ["rXYZ", xyzTag(0.4361, 0.2225, 0.0139)],
    ["gXYZ", xyzTag(0.3851, 0.7169, 0.0971)],
    ["bXYZ", xyzTag(0.1431, 0.0606, 0.7141)],
    ["rTRC", curve],
    ["gTRC", curve],
    ["bTRC", curve],
  ];
  const pad = (b) => Buffer.concat([b, Buffer.alloc((4 - (b.length % 4)) % 4)]);
  let offset = 128 + 4 + tags.length * 12;
  const table = [Buffer.alloc(4)];
  table[0].writeUInt32BE(tags.length);
  const data = [];
  for (const [sig, body] of tags) {
    const e = Buffer.alloc(12);
    e.write(sig, 0, "latin1");
    e.writeUInt32BE(offset, 4);
    e.writeUInt32BE(body.length, 8);
    table.push(e);
    const p = pad(body);
    data.push(p);
    offset += p.length;
  }
  const header = Buffer.alloc(128);
  header.writeUInt32BE(offset, 0);
  header.writeUInt32BE(0x02100000, 8);
  header.write("mntrRGB XYZ ", 12, "latin1");
  header.writeUInt16BE(2026, 24);
  header.writeUInt16BE(1, 26);
  header.writeUInt16BE(1, 28);
  header.write("acsp", 36, "latin1");
  s15f16(0.9642).copy(header, 68);
  s15f16(1.0).copy(header, 72);
  s15f16(0.8249).copy(header, 76);
  return Buffer.concat([header, ...table, ...data]);
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(td) >>> 0);
  return Buffer.concat([len, td, crc]);
}

function rgba(size, dot = false) {
  SIZE = size;
  const out = Buffer.alloc(size * size * 4);
  for (let y = 0; y < size; ++y) for (let x = 0; x < size; ++x) Buffer.from(pixel(x, y, dot)).copy(out, (y * size + x) * 4);
  return out;
}

// `profile`: with the ICC profile of the pages' image.
function png(size = 128, dot = false, profile = true) {
  const pixels = rgba(size, dot);
  const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1));
  for (let y = 0; y < SIZE; ++y) {
    raw[y * (SIZE * 4 + 1)] = 0;
    pixels.copy(raw, y * (SIZE * 4 + 1) + 1, y * SIZE * 4, (y + 1) * SIZE * 4);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(SIZE, 0);
  ihdr.writeUInt32BE(SIZE, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const iccp = Buffer.concat([Buffer.from("Vornu sRGB\0\0", "latin1"), zlib.deflateSync(iccProfile(), { level: 9 })]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    ...(profile ? [chunk("iCCP", iccp)] : []),
    chunk("IDAT", zlib.deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// One bitmap entry of an icon file: the header (height counted twice: colour and mask), the
// BGRA rows bottom up, and an all-clear mask (the alpha channel decides).
function iconBitmap(size) {
  const pixels = rgba(size);
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8);
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  const maskRow = Math.ceil(size / 32) * 4;
  header.writeUInt32LE(size * size * 4 + maskRow * size, 20);
  const body = Buffer.alloc(size * size * 4);
  for (let y = 0; y < size; ++y)
    for (let x = 0; x < size; ++x) {
      const from = (y * size + x) * 4;
      const to = ((size - 1 - y) * size + x) * 4;
      body[to] = pixels[from + 2];
      body[to + 1] = pixels[from + 1];
      body[to + 2] = pixels[from];
      body[to + 3] = pixels[from + 3];
    }
  return Buffer.concat([header, body, Buffer.alloc(maskRow * size)]);
}

const ICON_SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256];

function ico() {
  const images = ICON_SIZES.map((size) => (size >= 256 ? png(size, false, false) : iconBitmap(size)));
  const head = Buffer.alloc(6);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = 6 + 16 * images.length;
  const dir = images.map((img, i) => {
    const e = Buffer.alloc(16);
    const size = ICON_SIZES[i];
    e[0] = size >= 256 ? 0 : size;
    e[1] = size >= 256 ? 0 : size;
    e.writeUInt16LE(1, 4);
    e.writeUInt16LE(32, 6);
    e.writeUInt32LE(img.length, 8);
    e.writeUInt32LE(offset, 12);
    offset += img.length;
    return e;
  });
  return Buffer.concat([head, ...dir, ...images]);
}

function cppArray(name, bytes) {
  const rows = [];
  for (let i = 0; i < bytes.length; i += 16) rows.push("    " + [...bytes.subarray(i, i + 16)].join(", ") + ",");
  return `const std::uint8_t ${name}[${bytes.length}] = {\n${rows.join("\n")}\n};\n`;
}

if (process.argv[2] === "--build") {
  const dir = process.argv[3];
  if (!dir) throw new Error("--build needs a folder");
  fs.mkdirSync(dir, { recursive: true });
  const idle = png(64, false, false);
  const recording = png(64, true, false);
  fs.writeFileSync(path.join(dir, "vornu.ico"), ico());
  fs.writeFileSync(path.join(dir, "tray-idle.png"), idle);
  fs.writeFileSync(path.join(dir, "tray-recording.png"), recording);
  const cpp = [
    "// Made by scripts/draw_vornu_icon.js --build; not edited by hand.",
    '#include "app/windows/tray_images.hpp"',
    "",
    "namespace vornu::app {",
    "namespace {",
    cppArray("idle", idle) + cppArray("recording", recording) + "}  // namespace",
    "std::span<const std::uint8_t> tray_idle_png() { return idle; }",
    "std::span<const std::uint8_t> tray_recording_png() { return recording; }",
    "}  // namespace vornu::app",
    "",
  ].join("\n");
  fs.writeFileSync(path.join(dir, "tray_images.cpp"), cpp);
} else {
  const out = process.argv[2] || path.join(__dirname, "..", "shell", "assets", "vornu-icon.png");
  fs.writeFileSync(out, png());
  console.log(`wrote ${out}`);
}
