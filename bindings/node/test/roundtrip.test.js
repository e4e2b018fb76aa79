'use strict';
// Round trips of the sizes that matter, the same bytes as the vesk tool on a
// larger input, and many calls at once on the libuv pool and in workers.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const vesk = require('..');
const { textInput, MIB } = require('./helpers');

const small = { blockSize: MIB };

test('round trips of 0, 1, one block and several blocks, text and integers', async () => {
  const cases = [
    ['empty', Buffer.alloc(0), small],
    ['one byte', Buffer.from([0xff]), small],
    ['one block', textInput(MIB), small],
    ['several blocks', textInput(3 * MIB + 17), small],
    ['int 2, several blocks', textInput(2 * MIB + 2), { ...small, intWidth: 2 }],
    ['int 8, odd tail', textInput(MIB + 13), { ...small, intWidth: 8, level: 6 }],
  ];
  for (const [name, input, options] of cases) {
    const packed = vesk.compressSync(input, options);
    assert.deepStrictEqual(vesk.decompressSync(packed), input, name);
    assert.deepStrictEqual(await vesk.compress(input, options), packed, name);
    assert.deepStrictEqual(await vesk.decompress(packed), input, name);
    assert.ok(packed.length <= vesk.compressBound(input.length, options), name);
  }
});

test('any view of the bytes is taken where it starts: Uint16Array, DataView, ArrayBuffer, string', () => {
  const base = textInput(4096);
  const inner = base.subarray(10, 10 + 2048);
  const views = [
    new Uint16Array(inner.buffer, inner.byteOffset, inner.length / 2),
    new DataView(inner.buffer, inner.byteOffset, inner.length),
    inner.buffer.slice(inner.byteOffset, inner.byteOffset + inner.length),
  ];
  for (const view of views) {
    assert.deepStrictEqual(vesk.decompressSync(vesk.compressSync(view)), inner, view.constructor.name);
  }
  assert.strictEqual(vesk.decompressSync(vesk.compressSync('héllo')).toString(), 'héllo');
});

test('the container is the vesk tool\'s, byte for byte, and the tool reads ours', { skip: !process.env.VESK_TOOL }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-node-'));
  try {
    const input = textInput(5 * MIB + 3, 7);
    const file = path.join(dir, 'in');
    fs.writeFileSync(file, input);
    const fromTool = execFileSync(process.env.VESK_TOOL, ['-q', '-c', '-B', '2M', '-9', file],
      { maxBuffer: 64 * MIB });
    assert.deepStrictEqual(vesk.compressSync(input, { blockSize: 2 * MIB, level: 9 }), fromTool);
    fs.writeFileSync(path.join(dir, 'ours.vesk'), vesk.compressSync(input, { intWidth: 4 }));
    const back = execFileSync(process.env.VESK_TOOL, ['-q', '-dc', path.join(dir, 'ours.vesk')],
      { maxBuffer: 64 * MIB });
    assert.deepStrictEqual(back, input);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('64 promise calls at once, packing and unpacking, each gets its own bytes', async () => {
  const inputs = Array.from({ length: 32 }, (_, i) => textInput(20000 + i * 4099, i + 1));
  const packed = await Promise.all(inputs.map((input) => vesk.compress(input, { threads: 1 })));
  const [back, again] = await Promise.all([
    Promise.all(packed.map((p) => vesk.decompress(p))),
    Promise.all(inputs.map((input) => vesk.compress(input, { threads: 1 }))),
  ]);
  back.forEach((b, i) => assert.deepStrictEqual(b, inputs[i]));
  again.forEach((p, i) => assert.deepStrictEqual(p, packed[i]));
});

test('the addon loads and works in four worker threads at once', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const vesk = require(workerData.root);
    const { textInput } = require(workerData.helpers);
    let ok = true;
    for (let i = 0; i < 200; ++i) {
      const input = textInput(1000 + i * 37, workerData.seed + i);
      ok = ok && vesk.decompressSync(vesk.compressSync(input)).equals(input);
    }
    parentPort.postMessage(ok);`;
  const runs = [1, 2, 3, 4].map((seed) => new Promise((resolve, reject) => {
    const worker = new Worker(source, {
      eval: true,
      workerData: { root: path.join(__dirname, '..'), helpers: path.join(__dirname, 'helpers.js'), seed },
    });
    worker.once('message', resolve);
    worker.once('error', reject);
  }));
  assert.deepStrictEqual(await Promise.all(runs), [true, true, true, true]);
});
