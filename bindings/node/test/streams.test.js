'use strict';
// createCompress / createDecompress: a file through both, the same container
// as the whole-buffer call, errors with codes, back-pressure and destroy.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const { Readable, Writable } = require('node:stream');
const vesk = require('..');
const { textInput, MIB } = require('./helpers');

function collector() {
  const chunks = [];
  const sink = new Writable({ write(chunk, _, done) { chunks.push(chunk); done(); } });
  sink.bytes = () => Buffer.concat(chunks);
  return sink;
}

function pieces(data, size) {
  const out = [];
  for (let at = 0; at < data.length; at += size) out.push(data.subarray(at, at + size));
  return out;
}

test('a file through createCompress then createDecompress is the file; the container is compressSync\'s', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-node-'));
  try {
    const file = path.join(dir, 'in');
    const input = textInput(5 * MIB + 999, 3);
    fs.writeFileSync(file, input);
    const options = { blockSize: MIB, level: 5 };
    const container = collector();
    const back = collector();
    const tee = new (require('node:stream').PassThrough)();
    tee.pipe(container);
    await pipeline(fs.createReadStream(file), vesk.createCompress(options), tee,
      vesk.createDecompress(), back);
    assert.deepStrictEqual(back.bytes(), input);
    assert.deepStrictEqual(container.bytes(), vesk.compressSync(input, options));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('an empty input streams to the empty container and back', async () => {
  const packed = collector();
  await pipeline(Readable.from([]), vesk.createCompress(), packed);
  assert.deepStrictEqual(packed.bytes(), vesk.compressSync(Buffer.alloc(0)));
  const back = collector();
  await pipeline(Readable.from([packed.bytes()]), vesk.createDecompress(), back);
  assert.strictEqual(back.bytes().length, 0);
});

test('a damaged container through createDecompress fails the pipeline with the status code', async () => {
  const container = vesk.compressSync(textInput(3 * MIB), { blockSize: MIB });
  const flipped = Buffer.from(container);
  flipped[Math.floor(container.length / 2)] ^= 0x40;
  const cases = [
    ['cut in a block', container.subarray(0, Math.floor(container.length / 3)), 'VESKC_TRUNCATED'],
    ['cut before the footer', container.subarray(0, container.length - 1), 'VESKC_TRUNCATED'],
    ['a flipped byte', flipped, 'VESKC_CORRUPT'],
    ['not a container', Buffer.from('plain text, no container here'), 'VESKC_NOT_CONTAINER'],
  ];
  for (const [name, data, code] of cases) {
    await assert.rejects(pipeline(Readable.from(pieces(data, 4096)), vesk.createDecompress(), collector()),
      (error) => error instanceof Error && error.code === code && error.message.length > 0, name);
  }
});

test('back-pressure: a reader that does not read holds the unpacking back', async () => {
  // The context decodes a few blocks ahead (its workers plus two), so one
  // step may give several MiB; what matters is that it stops there.
  const input = textInput(32 * MIB, 5);
  const container = vesk.compressSync(input, { blockSize: MIB });
  const stream = vesk.createDecompress({ threads: 1 });
  let taken = 0;
  const chunks = pieces(container, 16 * 1024);
  for (const chunk of chunks) stream.write(chunk, () => { taken += chunk.length; });
  // Let it run until nothing moves any more.
  let last = -1;
  while (last !== stream.readableLength + taken) {
    last = stream.readableLength + taken;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.ok(stream.readableLength <= 12 * MIB, `buffered ${stream.readableLength} bytes`);
  assert.ok(taken < container.length, 'all input was taken without a reader');
  const out = collector();
  stream.end();
  await pipeline(stream, out);
  assert.deepStrictEqual(out.bytes(), input);
});

test('destroying a stream while a step runs leaves no step behind and no crash', async () => {
  for (const make of [() => vesk.createCompress({ blockSize: MIB }), () => vesk.createDecompress()]) {
    const stream = make();
    stream.on('error', () => {});
    stream.write(textInput(4 * MIB, 9));
    stream.destroy();
    await new Promise((resolve) => stream.once('close', resolve));
  }
  // The contexts freed after their steps; a fresh one still works.
  assert.deepStrictEqual(vesk.decompressSync(vesk.compressSync('after')).toString(), 'after');
});
