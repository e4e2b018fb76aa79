//! Time per call on 100 bytes and throughput on a large input, of the Rust
//! binding against the C interface it wraps (called directly, into buffers
//! allocated once) and against the zstd crate at the same level.
//!   usage: vesk-bench INPUT [RUNS]
use std::io::{Read, Write};
use std::time::{Duration, Instant};

use veskc_sys as sys;

fn median(mut v: Vec<Duration>) -> Duration {
    v.sort();
    v[v.len() / 2]
}

/// Median of `runs` timings of `f`.
fn time(runs: usize, mut f: impl FnMut()) -> Duration {
    f();
    median(
        (0..runs)
            .map(|_| {
                let t = Instant::now();
                f();
                t.elapsed()
            })
            .collect(),
    )
}

/// Median time of one call, from batches of `calls` calls.
fn per_call(calls: u32, mut f: impl FnMut()) -> Duration {
    time(9, || {
        for _ in 0..calls {
            f()
        }
    }) / calls
}

fn c_compress(src: &[u8], dst: &mut [u8]) -> usize {
    let mut written = 0;
    let bound = unsafe {
        sys::veskc_compress_bound(src.len() as u64, std::ptr::null(), std::ptr::null_mut())
    };
    assert!(bound as usize <= dst.len());
    let status = unsafe {
        sys::veskc_compress(
            dst.as_mut_ptr().cast(),
            dst.len(),
            &mut written,
            src.as_ptr().cast(),
            src.len(),
            std::ptr::null(),
            std::ptr::null_mut(),
        )
    };
    assert_eq!(status, sys::VESKC_OK);
    written
}

fn c_decompress(src: &[u8], dst: &mut [u8]) {
    let mut size = 0u64;
    let status = unsafe {
        sys::veskc_decompressed_size(
            src.as_ptr().cast(),
            src.len(),
            &mut size,
            std::ptr::null_mut(),
        )
    };
    assert_eq!(status, sys::VESKC_OK);
    let status = unsafe {
        sys::veskc_decompress(
            dst.as_mut_ptr().cast(),
            size as usize,
            src.as_ptr().cast(),
            src.len(),
            std::ptr::null(),
            std::ptr::null_mut(),
        )
    };
    assert_eq!(status, sys::VESKC_OK);
}

fn us(d: Duration) -> String {
    format!("{:8.2} us", d.as_secs_f64() * 1e6)
}

fn mibs(bytes: usize, d: Duration) -> String {
    format!(
        "{:7.1} ms {:7.1} MiB/s",
        d.as_secs_f64() * 1e3,
        bytes as f64 / (1 << 20) as f64 / d.as_secs_f64()
    )
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let input = std::fs::read(args.get(1).expect("usage: vesk-bench INPUT [RUNS]")).unwrap();
    let runs: usize = args.get(2).map_or(5, |s| s.parse().unwrap());
    let defaults = vesk::PackOptions::default();
    let level = defaults.level;
    let unpack = vesk::UnpackOptions::default();
    println!(
        "vesk {} (defaults: level {level}, threads {}), {} bytes of input, medians of {runs}",
        vesk::version(),
        defaults.threads,
        input.len()
    );

    let small = &input[..100];
    let packed_small = vesk::compress(small, &defaults).unwrap();
    let zstd_small = zstd::bulk::compress(small, level).unwrap();
    let mut dst = vec![0u8; vesk::compress_bound(100, &defaults).unwrap() as usize];
    let mut back = vec![0u8; 100];
    println!("100 bytes, time per call:");
    let c = per_call(2000, || {
        c_compress(small, &mut dst);
    });
    let r = per_call(2000, || {
        vesk::compress(small, &defaults).unwrap();
    });
    let z = per_call(2000, || {
        zstd::bulk::compress(small, level).unwrap();
    });
    println!(
        "  pack    C {}  Rust {}  (+{:.2} us)  zstd crate {}",
        us(c),
        us(r),
        (r.as_secs_f64() - c.as_secs_f64()) * 1e6,
        us(z)
    );
    let c = per_call(2000, || c_decompress(&packed_small, &mut back));
    let r = per_call(2000, || {
        vesk::decompress(&packed_small, &unpack).unwrap();
    });
    let z = per_call(2000, || {
        zstd::bulk::decompress(&zstd_small, 100).unwrap();
    });
    println!(
        "  unpack  C {}  Rust {}  (+{:.2} us)  zstd crate {}",
        us(c),
        us(r),
        (r.as_secs_f64() - c.as_secs_f64()) * 1e6,
        us(z)
    );

    let n = input.len();
    let bound = vesk::compress_bound(n as u64, &defaults).unwrap() as usize;
    let mut dst = vec![0u8; bound];
    let mut back = vec![0u8; n];
    let packed = vesk::compress(&input, &defaults).unwrap();
    println!(
        "{n} bytes ({} packed, zstd crate {} at level {level}):",
        packed.len(),
        zstd::bulk::compress(&input, level).unwrap().len()
    );
    let c = time(runs, || {
        c_compress(&input, &mut dst);
    });
    // A C host with a new buffer per input pays its page faults too.
    let cf = time(runs, || {
        let mut fresh = Vec::<u8>::with_capacity(bound);
        unsafe { fresh.set_len(bound) };
        c_compress(&input, &mut fresh);
    });
    let r = time(runs, || {
        vesk::compress(&input, &defaults).unwrap();
    });
    let s = time(runs, || {
        let mut e = vesk::Encoder::new(Vec::with_capacity(bound)).unwrap();
        e.write_all(&input).unwrap();
        e.finish().unwrap();
    });
    let z = time(runs, || {
        zstd::bulk::compress(&input, level).unwrap();
    });
    println!("  pack    C, buffer reused  {}\n          C, new buffer   {}\n          Rust compress   {}  ({:.3}x C reused, {:.3}x C new)\n          Rust Encoder    {}  ({:.3}x C reused)\n          zstd crate      {}",
        mibs(n, c), mibs(n, cf), mibs(n, r), r.as_secs_f64() / c.as_secs_f64(), r.as_secs_f64() / cf.as_secs_f64(), mibs(n, s), s.as_secs_f64() / c.as_secs_f64(), mibs(n, z));
    let zpacked = zstd::bulk::compress(&input, level).unwrap();
    let c = time(runs, || c_decompress(&packed, &mut back));
    let cf = time(runs, || {
        let mut fresh = Vec::<u8>::with_capacity(n);
        unsafe { fresh.set_len(n) };
        c_decompress(&packed, &mut fresh);
    });
    let r = time(runs, || {
        vesk::decompress(&packed, &unpack).unwrap();
    });
    let s = time(runs, || {
        let mut out = Vec::with_capacity(n);
        vesk::Decoder::new(&packed[..])
            .unwrap()
            .read_to_end(&mut out)
            .unwrap();
    });
    let z = time(runs, || {
        zstd::bulk::decompress(&zpacked, n).unwrap();
    });
    println!("  unpack  C, buffer reused  {}\n          C, new buffer   {}\n          Rust decompress {}  ({:.3}x C reused, {:.3}x C new)\n          Rust Decoder    {}  ({:.3}x C reused)\n          zstd crate      {}",
        mibs(n, c), mibs(n, cf), mibs(n, r), r.as_secs_f64() / c.as_secs_f64(), r.as_secs_f64() / cf.as_secs_f64(), mibs(n, s), s.as_secs_f64() / c.as_secs_f64(), mibs(n, z));
}
