'use strict';
// The range reader: reads anywhere equal the original's bytes, the layout,
// errors that name the block and leave the reader usable, and closing.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vesk = require('..');
const { fixtures, vectors, fixture, original, MIB } = require('./helpers');

const blocksVector = vectors.find((v) => v.container === 'text_blocks.vesk');
const want = original(blocksVector);

test('reads at block edges, across blocks and past the end equal the original', () => {
  const reader = vesk.open(path.join(fixtures, 'text_blocks.vesk'));
  try {
    const n = want.length;
    const cases = [[0, 1], [MIB - 1, 2], [MIB - 100, MIB + 200], [2 * MIB, n], [n - 1, 10],
      [n, 5], [n + 100, 5], [12345, 0], [0, n]];
    for (const [offset, length] of cases) {
      const end = Math.min(n, offset + length);
      assert.deepStrictEqual(reader.read(offset, length), want.subarray(Math.min(offset, n), end),
        `${offset}+${length}`);
    }
    assert.deepStrictEqual(reader.read(5n, 3), want.subarray(5, 8));
  } finally {
    reader.close();
  }
});

test('size, info and blocks describe the layout without decoding', () => {
  const data = fixture('text_blocks.vesk');
  const reader = vesk.RangeReader.fromBuffer(data);
  assert.strictEqual(reader.size, want.length);
  assert.deepStrictEqual({ ...reader.info, version: undefined }, {
    version: undefined, intWidth: 0, blockSize: MIB, blocks: 3, transformed: reader.info.transformed,
    originalBytes: want.length, containerBytes: data.length,
  });
  let originalOffset = 0;
  for (let i = 0; i < reader.info.blocks; ++i) {
    const block = reader.block(i);
    assert.strictEqual(block.number, i);
    assert.strictEqual(block.originalOffset, originalOffset);
    originalOffset += block.originalBytes;
  }
  assert.strictEqual(originalOffset, want.length);
  assert.throws(() => reader.block(3), { code: 'VESKC_INVALID_ARGUMENT' });
  reader.close();
  assert.throws(() => reader.read(0, 1), { code: 'VESKC_INVALID_ARGUMENT' });
  reader.close();
});

test('a damaged block fails its reads with VESKC_CORRUPT naming it; the others still read', () => {
  const data = Buffer.from(fixture('text_blocks.vesk'));
  const reader = vesk.RangeReader.fromBuffer(data);
  const second = reader.block(1);
  reader.close();
  data[second.offset + Math.floor(second.storedBytes / 2)] ^= 0x10;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-node-'));
  const file = path.join(dir, 'damaged.vesk');
  fs.writeFileSync(file, data);
  const damaged = vesk.open(file);
  try {
    assert.throws(() => damaged.read(MIB + 10, 10), (e) => e.code === 'VESKC_CORRUPT' && /block 1/.test(e.message));
    assert.deepStrictEqual(damaged.read(10, 10), want.subarray(10, 20));
    assert.deepStrictEqual(damaged.read(2 * MIB, 10), want.subarray(2 * MIB, 2 * MIB + 10));
  } finally {
    damaged.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('opening: a missing file is ENOENT, a bad container its status', () => {
  assert.throws(() => vesk.open('/nonexistent/x.vesk'), (e) => e.code === 'ENOENT' && e.path === '/nonexistent/x.vesk');
  const data = fixture('text_blocks.vesk');
  // Read from its end, a container cut short has no footer there.
  assert.throws(() => vesk.RangeReader.fromBuffer(data.subarray(0, data.length - 7)),
    (e) => e.code === 'VESKC_CORRUPT' && /footer/.test(e.message));
  assert.throws(() => vesk.RangeReader.fromBuffer(Buffer.from('nope')), { code: 'VESKC_NOT_CONTAINER' });
});
