'use strict';
// Failures are Errors whose code is the status name and whose message is the
// library's (the vesk tool prints the same one); bad options never reach it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const vesk = require('..');
const { fixture, textInput, MIB } = require('./helpers');

const container = fixture('text_blocks.vesk');
const flipped = Buffer.from(container);
flipped[container.length >> 1] ^= 0x01;
const damaged = [
  ['cut short', container.subarray(0, 3000), 'VESKC_TRUNCATED'],
  ['a flipped byte', flipped, 'VESKC_CORRUPT'],
  ['not a container', Buffer.from('#include <stdio.h>\n'), 'VESKC_NOT_CONTAINER'],
  ['empty', Buffer.alloc(0), 'VESKC_TRUNCATED'],
];

function toolMessage(data) {
  if (!process.env.VESK_TOOL) return undefined;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-node-'));
  try {
    const file = path.join(dir, 'bad.vesk');
    fs.writeFileSync(file, data);
    const run = spawnSync(process.env.VESK_TOOL, ['-q', '-dc', file], { encoding: 'utf8' });
    assert.notStrictEqual(run.status, 0);
    return run.stderr.trim().split(`'${file}': `).pop();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

for (const [name, data, code] of damaged) {
  test(`${name}: ${code} with the library's message, sync and promise`, async () => {
    const expected = toolMessage(data);
    const check = (error) => {
      assert.ok(error instanceof Error);
      assert.strictEqual(error.code, code);
      if (expected !== undefined) assert.strictEqual(error.message, expected);
      else assert.ok(error.message.length > 0);
      return true;
    };
    assert.throws(() => vesk.decompressSync(data), check);
    await assert.rejects(vesk.decompress(data), check);
  });
}

test('options the library refuses: VESKC_INVALID_ARGUMENT naming the option, sync and promise', async () => {
  const cases = [
    [{ blockSize: 5 }, /block size/],
    [{ intWidth: 3 }, /integers of width 3/],
    [{ level: 99 }, /level 99/],
    [{ threads: 1000 }, /thread/],
  ];
  for (const [options, message] of cases) {
    const check = (e) => e.code === 'VESKC_INVALID_ARGUMENT' && message.test(e.message);
    assert.throws(() => vesk.compressSync('abc', options), check, JSON.stringify(options));
    await assert.rejects(vesk.compress('abc', options), check, JSON.stringify(options));
    assert.throws(() => vesk.createCompress(options), check, JSON.stringify(options));
  }
});

test('options the binding refuses before any call: wrong names, types and ranges', async () => {
  const cases = [
    [{ block_size: MIB }, TypeError, 'ERR_INVALID_ARG_VALUE'],
    [{ transform: 'sometimes' }, TypeError, 'ERR_INVALID_ARG_VALUE'],
    [{ level: 2.5 }, TypeError, 'ERR_INVALID_ARG_TYPE'],
    [{ threads: -1 }, RangeError, 'ERR_OUT_OF_RANGE'],
    [{ blockSize: '1M' }, TypeError, 'ERR_INVALID_ARG_TYPE'],
  ];
  for (const [options, Kind, code] of cases) {
    const check = (e) => e instanceof Kind && e.code === code;
    assert.throws(() => vesk.compressSync('abc', options), check, JSON.stringify(options));
    await assert.rejects(vesk.compress('abc', options), check, JSON.stringify(options));
  }
  assert.throws(() => vesk.compressSync(12345), TypeError);
  await assert.rejects(vesk.decompress({}), TypeError);
  assert.throws(() => vesk.decompressSync(container, { memory_limit: 1 }), TypeError);
});

test('limits: maxOutput and memoryLimit give VESKC_LIMIT, before the original is made', async () => {
  const packed = vesk.compressSync(textInput(3 * MIB), { blockSize: MIB });
  const cases = [{ maxOutput: MIB }, { memoryLimit: 1024 }];
  for (const options of cases) {
    const check = (e) => e.code === 'VESKC_LIMIT' && e.message.length > 0;
    assert.throws(() => vesk.decompressSync(packed, options), check, JSON.stringify(options));
    await assert.rejects(vesk.decompress(packed, options), check, JSON.stringify(options));
  }
  assert.strictEqual(vesk.decompressSync(packed, { maxOutput: 3 * MIB }).length, 3 * MIB);
});
