'use strict';
// The .vesk container for Node.js, in the shape of node:zlib: sync and
// promise calls on whole buffers, Transform streams and a range reader.
// Options are checked here and handed to the addon as a Float64Array in a
// fixed order (see src/addon.cc), so the native side reads no properties.

const { Transform } = require('node:stream');
const binding = require('./build/Release/vesk.node');

const TRANSFORMS = { auto: 0, always: 1, never: 2 };
const TRANSFORM_NAMES = ['auto', 'always', 'never'];
const U32 = 0xffffffff;
const I32 = 0x7fffffff;

// [name, lowest, highest]: the order is the addon's.
const PACK_FIELDS = [
  ['level', -I32 - 1, I32],
  ['transform', 0, U32],
  ['intWidth', 0, U32],
  ['threads', 0, U32],
  ['blockSize', 0, Number.MAX_SAFE_INTEGER],
  ['maxEntries', 0, Number.MAX_SAFE_INTEGER],
  ['sampleBytes', 0, Number.MAX_SAFE_INTEGER],
];
const UNPACK_FIELDS = [
  ['threads', 0, U32],
  ['memoryLimit', 0, Number.MAX_SAFE_INTEGER],
  ['maxOutput', 0, Number.MAX_SAFE_INTEGER],
];

const packDefaults = Object.freeze({
  ...binding.packDefaults,
  transform: TRANSFORM_NAMES[binding.packDefaults.transform],
});
const unpackDefaults = Object.freeze({ ...binding.unpackDefaults });

function argError(Kind, code, message) {
  const error = new Kind(message);
  error.code = code;
  return error;
}

function integer(name, value, lowest, highest) {
  if (typeof value === 'bigint') value = Number(value);
  if (typeof value !== 'number' || !Number.isInteger(value)) {
    throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', `option ${name} must be an integer`);
  }
  if (value < lowest || value > highest) {
    throw argError(RangeError, 'ERR_OUT_OF_RANGE',
      `option ${name} must be from ${lowest} to ${highest}, not ${value}`);
  }
  return value;
}

// Options object -> Float64Array of the addon's order (undefined: defaults).
function slots(options, fields, defaults) {
  if (options === undefined || options === null) return undefined;
  if (typeof options !== 'object') {
    throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', 'options must be an object');
  }
  for (const key of Object.keys(options)) {
    if (!fields.some((f) => f[0] === key)) {
      throw argError(TypeError, 'ERR_INVALID_ARG_VALUE', `unknown option ${key}`);
    }
  }
  const out = new Float64Array(fields.length);
  fields.forEach(([name, lowest, highest], i) => {
    let value = options[name];
    if (value === undefined) value = defaults[name];
    if (name === 'transform' && typeof value === 'string') {
      if (!(value in TRANSFORMS)) {
        throw argError(TypeError, 'ERR_INVALID_ARG_VALUE',
          `option transform must be 'auto', 'always' or 'never', not '${value}'`);
      }
      value = TRANSFORMS[value];
    }
    out[i] = integer(name, value, lowest, highest);
  });
  return out;
}

const nativePack = { ...binding.packDefaults };
const packSlots = (options) => slots(options, PACK_FIELDS, nativePack);
const unpackSlots = (options) => slots(options, UNPACK_FIELDS, unpackDefaults);

function bytes(data) {
  return typeof data === 'string' ? Buffer.from(data) : data;
}

/** Packs `data` into a .vesk container. */
function compressSync(data, options) {
  return binding.compressSync(bytes(data), packSlots(options));
}

/** Unpacks a .vesk container (several written one after another read as one). */
function decompressSync(data, options) {
  return binding.decompressSync(bytes(data), unpackSlots(options));
}

/** compressSync on the libuv pool. */
async function compress(data, options) {
  return binding.compress(bytes(data), packSlots(options));
}

/** decompressSync on the libuv pool. */
async function decompress(data, options) {
  return binding.decompress(bytes(data), unpackSlots(options));
}

/** The largest container `size` bytes can give with these options. */
function compressBound(size, options) {
  return binding.compressBound(integer('size', size, 0, Number.MAX_SAFE_INTEGER),
    packSlots(options));
}

// Each chunk is one streaming step on the libuv pool; the Transform calls
// _transform again only after the callback, and holds the callback back
// while the readable side is full, so back-pressure is the stream's own.
class VeskStream extends Transform {
  constructor(pack, options) {
    const own = {};
    const rest = {};
    const fields = pack ? PACK_FIELDS : UNPACK_FIELDS;
    for (const [key, value] of Object.entries(options || {})) {
      (fields.some((f) => f[0] === key) ? own : rest)[key] = value;
    }
    const packed = pack ? packSlots(own) : unpackSlots(own);
    super(rest);
    this._native = new binding.Stream(pack, packed);
  }

  _step(chunk, end, callback) {
    let pending;
    try {
      pending = this._native.write(chunk, end);
    } catch (error) {
      callback(error);
      return;
    }
    pending.then((pieces) => {
      for (const piece of pieces) this.push(piece);
      callback();
    }, callback);
  }

  _transform(chunk, encoding, callback) {
    this._step(typeof chunk === 'string' ? Buffer.from(chunk, encoding) : chunk, false, callback);
  }

  _flush(callback) {
    this._step(null, true, callback);
  }

  _destroy(error, callback) {
    this._native.close();
    callback(error);
  }
}

/** A Transform that packs what is written into a container. */
function createCompress(options) {
  return new VeskStream(true, options);
}

/** A Transform that unpacks a container written into it. */
function createDecompress(options) {
  return new VeskStream(false, options);
}

function offsetArg(name, value) {
  return integer(name, value, 0, Number.MAX_SAFE_INTEGER);
}

/** Random access to a container's original bytes, decoding only the blocks a read touches. */
class RangeReader {
  constructor(native) {
    this._native = native;
    this._info = Object.freeze(native.info());
  }

  /** Opens the container at `path` (header and index are read and checked). */
  static open(path, options) {
    return new RangeReader(new binding.Range(String(path), unpackSlots(options)));
  }

  /** The same over a container in memory (kept referenced until close). */
  static fromBuffer(data, options) {
    return new RangeReader(new binding.Range(data, unpackSlots(options)));
  }

  /** The original size. */
  get size() {
    return this._info.originalBytes;
  }

  /** The container's layout: version, intWidth, blockSize, blocks, ... */
  get info() {
    return this._info;
  }

  /** Up to `length` original bytes from `offset` (fewer only where the original ends). */
  read(offset, length) {
    return this._native.read(offsetArg('offset', offset), offsetArg('length', length));
  }

  /** Block `number` of the index: where it sits and what it holds. */
  block(number) {
    return this._native.block(offsetArg('number', number));
  }

  close() {
    this._native.close();
  }
}
if (typeof Symbol.dispose === 'symbol') {
  RangeReader.prototype[Symbol.dispose] = RangeReader.prototype.close;
}

function open(path, options) {
  return RangeReader.open(path, options);
}

// The transforms of libvesk_native beneath the container.
const stx = {
  encode(data, { maxEntries = packDefaults.maxEntries, sampleBytes = packDefaults.sampleBytes } = {}) {
    return binding.stxEncode(bytes(data), offsetArg('maxEntries', maxEntries),
      offsetArg('sampleBytes', sampleBytes));
  },
  decode(data, length) {
    return binding.stxDecode(bytes(data), offsetArg('length', length));
  },
};

module.exports = {
  compressSync,
  decompressSync,
  compress,
  decompress,
  compressBound,
  createCompress,
  createDecompress,
  RangeReader,
  open,
  stx,
  deltaTranspose: (data) => binding.deltaTranspose(bytes(data)),
  inverseDeltaTranspose: (data) => binding.inverseDeltaTranspose(bytes(data)),
  packDefaults,
  unpackDefaults,
  version: binding.version,
  formatVersion: binding.formatVersion,
};
