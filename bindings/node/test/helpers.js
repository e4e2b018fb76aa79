'use strict';
// The shared vectors and a few inputs, for every test file.
const fs = require('node:fs');
const path = require('node:path');

const fixtures = process.env.VESK_FIXTURES;
if (!fixtures) throw new Error('set VESK_FIXTURES to the directory of stored containers');

const vectors = JSON.parse(fs.readFileSync(path.join(fixtures, 'vectors.json'), 'utf8')).vectors;

function fixture(name) {
  return fs.readFileSync(path.join(fixtures, name));
}

// Each input file repeated to its size (0: as it is), one after another.
function original(vector) {
  return Buffer.concat(vector.original.map(([file, size]) => {
    const data = fixture(file);
    if (size === 0) return data;
    const out = Buffer.alloc(size);
    for (let at = 0; at < size; at += data.length) data.copy(out, at, 0, Math.min(data.length, size - at));
    return out;
  }));
}

// `written_with` keys to this package's option names.
function packOptions(writtenWith) {
  const names = { level: 'level', transform: 'transform', int_width: 'intWidth',
    block_size: 'blockSize', max_entries: 'maxEntries', sample_bytes: 'sampleBytes' };
  const out = {};
  for (const [key, value] of Object.entries(writtenWith)) {
    if (!(key in names)) throw new Error(`vectors.json: unknown option ${key}`);
    out[names[key]] = value;
  }
  return out;
}

// Bytes that compress somewhat, reproducible: lines of words and numbers.
function textInput(size, seed = 1) {
  let state = seed;
  const words = ['alpha', 'beta_value', 'gamma', 'delta_t', 'struct', 'return', 'offset'];
  const parts = [];
  let length = 0;
  while (length < size) {
    state = (state * 1103515245 + 12345) >>> 0;
    const line = `${words[state % words.length]} = ${state >>> 8};\n`;
    parts.push(line);
    length += line.length;
  }
  return Buffer.from(parts.join('')).subarray(0, size);
}

const MIB = 1 << 20;

module.exports = { fixtures, vectors, fixture, original, packOptions, textInput, MIB };
