mod common;

use std::io::{Cursor, Read, Seek, SeekFrom, Write};
use std::process::{Command, Stdio};

use common::*;
use vesk::{Decoder, Encoder, PackOptions, RangeReader, UnpackOptions};

/// Sizes around the block size of 1 MiB, for text and every int width.
fn cases() -> Vec<(String, Vec<u8>, PackOptions)> {
    let mut out = Vec::new();
    for (label, width) in [("text", 0u32), ("int2", 2), ("int4", 4), ("int8", 8)] {
        for size in [0, 1, MIB, 3 * MIB + MIB / 2] {
            // Integers come in whole numbers of their width.
            let size = if width > 1 {
                size / width as usize * width as usize
            } else {
                size
            };
            let data = if width == 0 {
                text(size)
            } else {
                ints(size, width as usize)
            };
            out.push((format!("{label} {size} bytes"), data, small_blocks(width)));
        }
    }
    out
}

#[test]
fn round_trips_through_every_path() {
    for (name, data, options) in cases() {
        let packed = vesk::compress(&data, &options).unwrap();
        let blocks = (data.len() + MIB - 1) / MIB;
        assert!(
            vesk::decompress(&packed, &UnpackOptions::default()).unwrap() == data,
            "{name}"
        );

        // The stream writes what compress does, whatever the pieces.
        let mut enc = Encoder::with_options(Vec::new(), &options).unwrap();
        for piece in data.chunks(700_001) {
            enc.write_all(piece).unwrap();
        }
        assert!(enc.finish().unwrap() == packed, "{name}: encoder");
        let mut back = Vec::new();
        Decoder::new(&packed[..])
            .unwrap()
            .read_to_end(&mut back)
            .unwrap();
        assert!(back == data, "{name}: decoder");

        let mut range = RangeReader::new(Cursor::new(&packed)).unwrap();
        assert_eq!(range.info().blocks, blocks as u64, "{name}");
        assert_eq!(range.info().container_bytes, packed.len() as u64, "{name}");
        if blocks > 1 {
            let second = range.block(1).unwrap();
            assert_eq!(
                (second.number, second.original_offset),
                (1, MIB as u64),
                "{name}"
            );
            // A read across the first boundary, from the end.
            range
                .seek(SeekFrom::End(-(data.len() as i64) + MIB as i64 - 5))
                .unwrap();
            let mut buf = [0u8; 10];
            range.read_exact(&mut buf).unwrap();
            assert_eq!(&buf[..], &data[MIB - 5..MIB + 5], "{name}");
            assert_eq!(range.stream_position().unwrap(), MIB as u64 + 5);
        }
    }
}

/// The vesk command, for the same bytes from the same options on an input
/// larger than the stored ones.
#[test]
fn writes_what_the_vesk_command_writes() {
    let tool = match std::env::var_os("VESK_TOOL") {
        Some(tool) => tool,
        None => {
            eprintln!("VESK_TOOL not set: skipped");
            return;
        }
    };
    let data = text(5 * MIB + 12345);
    let run = |args: &[&str]| {
        let mut child = Command::new(&tool)
            .args(args)
            .args(["-q", "-c"])
            .stdin(Stdio::piped())
            .stdout(Stdio::piped())
            .spawn()
            .unwrap();
        let mut stdin = child.stdin.take().unwrap();
        let input = data.clone();
        let feeder = std::thread::spawn(move || stdin.write_all(&input).unwrap());
        let out = child.wait_with_output().unwrap();
        feeder.join().unwrap();
        assert!(out.status.success(), "vesk {args:?}");
        out.stdout
    };
    let options = PackOptions {
        block_size: 2 * MIB as u64,
        level: 6,
        ..PackOptions::default()
    };
    assert!(vesk::compress(&data, &options).unwrap() == run(&["-B", "2MiB", "-6"]));
    let packed = vesk::compress(&data, &PackOptions::default()).unwrap();
    assert!(packed == run(&[]));
}

#[test]
fn defaults_are_the_librarys() {
    // What veskc.h documents; read from the library, not restated in the crate.
    let p = PackOptions::default();
    assert_eq!(
        (p.level, p.int_width, p.block_size),
        (3, 0, 32 * MIB as u64)
    );
    assert_eq!(UnpackOptions::default().memory_limit, 768 * MIB as u64);
}

#[test]
fn containers_one_after_another_read_as_one() {
    let a = text(MIB + 100);
    let b = ints(80_000, 8);
    let mut joined = vesk::compress(&a, &small_blocks(0)).unwrap();
    joined.extend(vesk::compress(&b, &small_blocks(8)).unwrap());
    let mut want = a.clone();
    want.extend_from_slice(&b);

    assert!(vesk::decompress(&joined, &UnpackOptions::default()).unwrap() == want);
    let mut back = Vec::new();
    Decoder::new(&joined[..])
        .unwrap()
        .read_to_end(&mut back)
        .unwrap();
    assert!(back == want);
    let mut range = RangeReader::new(Cursor::new(&joined)).unwrap();
    assert_eq!(range.len(), want.len() as u64);
    let mut buf = vec![0u8; 64];
    assert_eq!(range.read_at(a.len() as u64 - 32, &mut buf).unwrap(), 64);
    assert!(buf[..] == want[a.len() - 32..a.len() + 32]);
}
