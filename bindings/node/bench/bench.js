'use strict';
// Times the Node binding against libveskc's C calls (capi_calls.c, built and
// run from here, in the same run) and against zstd-napi where it installed:
// per call on a 100-byte input, and throughput on 64 MiB packed and unpacked.
// Each run times every contender once, one after another, so that load from
// elsewhere falls on all of them; medians of RUNS runs. Input: a tar of
// /usr/include, cut to 64 MiB.
//   node bench/bench.js [RUNS]      (PKG_CONFIG_PATH finding veskc.pc)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, execSync } = require('node:child_process');
const vesk = require('..');

const runs = Number(process.argv[2] || 5);
const work = process.env.VESK_BENCH_DIR || path.join(os.tmpdir(), 'vesk-node-bench');
fs.mkdirSync(work, { recursive: true });
const input = path.join(work, 'include.tar');
if (!fs.existsSync(input)) {
  execSync(`tar c /usr/include 2>/dev/null | head -c ${64 << 20} > '${input}'`, { shell: '/bin/bash' });
}
const data = fs.readFileSync(input);
const SMALL_AT = 1 << 20;
const small = data.subarray(SMALL_AT, SMALL_AT + 100);
const SMALL_CALLS = 20000;

let zstd = null;
try {
  zstd = require(path.join(__dirname, 'node_modules', 'zstd-napi'));
} catch {
  // Not installed: `npm ci` in bench/ brings it.
}

const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];

function perCall(fn) {
  const t = process.hrtime.bigint();
  for (let i = 0; i < SMALL_CALLS; ++i) fn();
  return Number(process.hrtime.bigint() - t) / 1e3 / SMALL_CALLS;
}

async function seconds(fn) {
  const t = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - t) / 1e9;
}

// One run of one contender.
async function measureOnce(pack, unpack) {
  const smallPacked = await pack(small);
  const row = {
    smallPackUs: perCall(() => pack(small)),
    smallUnpackUs: perCall(() => unpack(smallPacked)),
  };
  let packed;
  row.packS = await seconds(async () => { packed = await pack(data); });
  let back;
  row.unpackS = await seconds(async () => { back = await unpack(packed); });
  if (!back.equals(data)) throw new Error('the round trip lost bytes');
  row.packedBytes = packed.length;
  return row;
}

async function main() {
  const prog = path.join(work, 'capi_calls');
  const flags = execSync('pkg-config --cflags --libs veskc').toString().trim();
  const libdir = execSync('pkg-config --variable=libdir veskc').toString().trim();
  execSync(`gcc -O2 -std=c99 '${path.join(__dirname, 'capi_calls.c')}' -o '${prog}' ${flags} -Wl,-rpath,'${libdir}'`);

  const contenders = {
    'C (libveskc)': () => JSON.parse(execFileSync(prog, [input, String(SMALL_AT), '1']).toString()),
    'Node sync': () => measureOnce((b) => vesk.compressSync(b), (b) => vesk.decompressSync(b)),
    // The small calls stay sync here: a promise per 100 bytes measures the pool.
    'Node promise': () => measureOnce(
      (b) => (b === small ? vesk.compressSync(b) : vesk.compress(b)),
      (b) => (b.length < 4096 ? vesk.decompressSync(b) : vesk.decompress(b))),
  };
  if (zstd) {
    contenders['zstd-napi level 3'] = () => measureOnce(
      (b) => zstd.compress(b, { compressionLevel: 3 }), (b) => zstd.decompress(b));
  }
  const rows = Object.fromEntries(Object.keys(contenders).map((k) => [k, []]));
  for (let r = 0; r < runs; ++r) {
    for (const [name, run] of Object.entries(contenders)) rows[name].push(await run());
  }
  const results = {};
  for (const [name, list] of Object.entries(rows)) {
    results[name] = Object.fromEntries(Object.keys(list[0]).map((k) => [k, median(list.map((x) => x[k]))]));
  }
  const c = results['C (libveskc)'];
  const mib = data.length / (1 << 20);
  console.log(`input: ${data.length} bytes (${input}); 100-byte calls: ${SMALL_CALLS} per run; medians of ${runs} runs; ${os.cpus().length} cores`);
  console.log('what                  pack 100B   unpack 100B   pack 64MiB          unpack 64MiB        size');
  for (const [name, r] of Object.entries(results)) {
    const ratio = (name === 'C (libveskc)' || name.startsWith('zstd')) ? '' : ` (${(r.packS / c.packS).toFixed(3)}x C)`;
    const uratio = (name === 'C (libveskc)' || name.startsWith('zstd')) ? '' : ` (${(r.unpackS / c.unpackS).toFixed(3)}x C)`;
    console.log(`${name.padEnd(20)} ${r.smallPackUs.toFixed(2).padStart(7)} us ${r.smallUnpackUs.toFixed(2).padStart(9)} us `
      + `  ${(mib / r.packS).toFixed(0).padStart(5)} MiB/s${ratio.padEnd(13)} ${(mib / r.unpackS).toFixed(0).padStart(5)} MiB/s${uratio.padEnd(13)} ${r.packedBytes}`);
  }
  for (const name of ['Node sync']) {
    const r = results[name];
    console.log(`${name}: per-call overhead over C: pack ${(r.smallPackUs - c.smallPackUs).toFixed(2)} us, unpack ${(r.smallUnpackUs - c.smallUnpackUs).toFixed(2)} us`);
  }
  if (!zstd) console.log('zstd-napi: not installed (run npm ci in bench/)');
}

main().catch((error) => { console.error(error); process.exit(1); });
