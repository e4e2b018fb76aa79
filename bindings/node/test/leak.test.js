'use strict';
// No leak: many calls of each kind, with the resident set measured after a
// warm-up and after collecting (run with --expose-gc, as npm test does).
const test = require('node:test');
const assert = require('node:assert');
const { pipeline } = require('node:stream/promises');
const { Readable, Writable } = require('node:stream');
const vesk = require('..');
const { textInput } = require('./helpers');

const MB = 1e6;

async function settledRss() {
  for (let i = 0; i < 3; ++i) {
    if (global.gc) global.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
  return process.memoryUsage().rss;
}

// A leak grows with every round; the allocator's arenas (one per libuv
// thread) and the JIT grow once, so a warm-up as long as the measured run
// reaches their high-water mark first.
async function growth(rounds, body) {
  await body(rounds);
  const before = await settledRss();
  await body(rounds);
  return (await settledRss() - before) / MB;
}

test('100,000 sync calls each way keep the resident set bounded', { skip: !global.gc && 'needs --expose-gc' }, async () => {
  const input = textInput(100);
  const damaged = vesk.compressSync(input).subarray(0, 40);
  const grew = await growth(100000, (n) => {
    for (let i = 0; i < n; ++i) {
      const packed = vesk.compressSync(input);
      vesk.decompressSync(packed);
      if (i % 100 === 0) assert.throws(() => vesk.decompressSync(damaged));
    }
  });
  assert.ok(grew < 8, `RSS grew ${grew.toFixed(1)} MB`);
});

test('promises, streams and range readers keep the resident set bounded', { skip: !global.gc && 'needs --expose-gc' }, async () => {
  const input = textInput(20000);
  const packed = vesk.compressSync(input);
  const grew = await growth(2000, async (n) => {
    for (let i = 0; i < n; i += 8) {
      await Promise.all(Array.from({ length: 8 }, () => vesk.compress(input).then(vesk.decompress)));
      if (i % 40 === 0) {
        await pipeline(Readable.from([input]), vesk.createCompress(), vesk.createDecompress(),
          new Writable({ write(chunk, _, done) { done(); } }));
        const reader = vesk.RangeReader.fromBuffer(packed);
        reader.read(1000, 1000);
        reader.close();
        vesk.RangeReader.fromBuffer(packed).read(0, 10); // left for the collector
      }
    }
  });
  assert.ok(grew < 8, `RSS grew ${grew.toFixed(1)} MB`);
});
