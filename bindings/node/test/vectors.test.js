'use strict';
// Every stored container reads back to its original, by each way in, and
// those with `written_with` are written byte for byte.
const test = require('node:test');
const assert = require('node:assert');
const { pipeline } = require('node:stream/promises');
const { Readable, Writable } = require('node:stream');
const path = require('node:path');
const vesk = require('..');
const { fixtures, vectors, fixture, original, packOptions } = require('./helpers');

async function throughStream(stream, data, piece) {
  const chunks = [];
  const pieces = [];
  for (let at = 0; at < data.length; at += piece) pieces.push(data.subarray(at, at + piece));
  await pipeline(Readable.from(pieces), stream, new Writable({
    write(chunk, _, done) { chunks.push(chunk); done(); },
  }));
  return Buffer.concat(chunks);
}

test('vectors.json lists joined.vesk and the options the lead asked for', () => {
  const names = vectors.map((v) => v.container);
  assert.ok(names.includes('joined.vesk'));
  assert.ok(vectors.some((v) => v.written_with && v.written_with.int_width === 8 && v.written_with.level === 6));
});

for (const vector of vectors) {
  const name = vector.container;
  test(`${name} decodes byte-exactly (sync, promise, stream, range reader)`, async () => {
    const container = fixture(name);
    const want = original(vector);
    assert.deepStrictEqual(vesk.decompressSync(container), want);
    assert.deepStrictEqual(await vesk.decompress(container), want);
    assert.deepStrictEqual(await throughStream(vesk.createDecompress(), container, 333), want);
    const reader = vesk.open(path.join(fixtures, name));
    try {
      assert.strictEqual(reader.size, want.length);
      assert.deepStrictEqual(reader.read(0, want.length), want);
    } finally {
      reader.close();
    }
  });

  if (vector.written_with) {
    test(`${name} is written byte-identically with ${JSON.stringify(vector.written_with)}`, async () => {
      const want = fixture(name);
      const options = packOptions(vector.written_with);
      const input = original(vector);
      assert.deepStrictEqual(vesk.compressSync(input, options), want);
      assert.deepStrictEqual(await vesk.compress(input, options), want);
      assert.deepStrictEqual(await throughStream(vesk.createCompress(options), input, 1000), want);
    });
  }
}
