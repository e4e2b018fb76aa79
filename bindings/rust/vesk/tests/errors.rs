mod common;

use std::io::{self, Cursor, Read, Seek, SeekFrom, Write};

use common::*;
use vesk::{Decoder, Encoder, Error, PackOptions, RangeReader, Transform, UnpackOptions};

/// The packed text of two 1 MiB blocks and a bit.
fn packed() -> Vec<u8> {
    vesk::compress(&text(2 * MIB + 1000), &small_blocks(0)).unwrap()
}

/// The library's error inside an io::Error of the Read/Write impls.
fn inner(e: io::Error) -> Error {
    e.get_ref()
        .and_then(|e| e.downcast_ref::<Error>())
        .cloned()
        .unwrap_or_else(|| panic!("{e}"))
}

/// Every reader's failure on `bad`, whole-buffer, streaming and by range
/// (where the range reader opens, a read of everything).
fn failures(bad: &[u8]) -> Vec<(&'static str, Error)> {
    let mut out = vec![(
        "decompress",
        vesk::decompress(bad, &UnpackOptions::default()).unwrap_err(),
    )];
    out.push((
        "verify",
        vesk::verify(bad, &UnpackOptions::default()).unwrap_err(),
    ));
    let mut sink = Vec::new();
    let e = Decoder::new(bad)
        .unwrap()
        .read_to_end(&mut sink)
        .unwrap_err();
    out.push(("decoder", inner(e)));
    let e = match RangeReader::new(Cursor::new(bad)) {
        Err(e) => e,
        Ok(mut r) => inner(r.read_to_end(&mut sink).unwrap_err()),
    };
    out.push(("range", e));
    out
}

#[test]
fn damaged_containers_fail_with_the_librarys_message() {
    let good = packed();
    let mut flipped = good.clone();
    // A byte inside the second block's frame.
    let second = RangeReader::new(Cursor::new(&good))
        .unwrap()
        .block(1)
        .unwrap();
    flipped[(second.offset + 100) as usize] ^= 0x40;
    let cases: Vec<(&str, Vec<u8>)> = vec![
        ("cut in half", good[..good.len() / 2].to_vec()),
        ("last byte missing", good[..good.len() - 1].to_vec()),
        ("byte flipped in block 1", flipped),
        (
            "not a container",
            b"hello, this is not a container at all".to_vec(),
        ),
    ];
    for (case, bad) in cases {
        for (reader, e) in failures(&bad) {
            assert!(!e.message().is_empty(), "{case}, {reader}: {e:?}");
            assert_eq!(e.to_string(), e.message());
            match case {
                "byte flipped in block 1" => {
                    assert!(matches!(e, Error::Corrupt(_)), "{case}, {reader}: {e:?}");
                    assert!(e.message().contains("block 1"), "{case}, {reader}: {e:?}");
                }
                "not a container" => {
                    assert!(matches!(e, Error::NotContainer(_)), "{reader}: {e:?}")
                }
                _ => assert!(
                    matches!(e, Error::Truncated(_) | Error::Corrupt(_)),
                    "{case}, {reader}: {e:?}"
                ),
            }
        }
    }
}

#[test]
fn a_failed_range_leaves_the_reader_usable() {
    let good = packed();
    let mut bad = good.clone();
    let first = RangeReader::new(Cursor::new(&good))
        .unwrap()
        .block(0)
        .unwrap();
    bad[(first.offset + 60) as usize] ^= 1;
    let mut r = RangeReader::new(Cursor::new(&bad)).unwrap();
    let mut buf = [0u8; 100];
    assert!(matches!(r.read_at(10, &mut buf), Err(Error::Corrupt(_))));
    assert_eq!(r.read_at(MIB as u64 + 10, &mut buf).unwrap(), 100);
    assert_eq!(&buf[..], &text(MIB + 110)[MIB + 10..]);
}

#[test]
fn invalid_options_are_refused_naming_the_option() {
    let cases = [
        (
            "level",
            PackOptions {
                level: 99,
                ..PackOptions::default()
            },
        ),
        (
            "block",
            PackOptions {
                block_size: 1000,
                ..PackOptions::default()
            },
        ),
        (
            "width",
            PackOptions {
                int_width: 3,
                ..PackOptions::default()
            },
        ),
    ];
    for (word, options) in cases {
        let e = vesk::compress(b"abc", &options).unwrap_err();
        assert!(matches!(e, Error::InvalidArgument(_)), "{e:?}");
        assert!(e.message().to_lowercase().contains(word), "{word}: {e}");
        let e = Encoder::with_options(Vec::new(), &options).err().unwrap();
        assert!(matches!(e, Error::InvalidArgument(_)), "{e:?}");
        assert!(vesk::compress_bound(10, &options).is_err());
    }
    // A transform needs no more than its enum; Never is accepted.
    let never = PackOptions {
        transform: Transform::Never,
        ..PackOptions::default()
    };
    assert!(vesk::compress(b"abc", &never).is_ok());
}

#[test]
fn max_output_refuses_a_larger_original() {
    let good = packed();
    let options = UnpackOptions {
        max_output: MIB as u64,
        ..UnpackOptions::default()
    };
    assert!(matches!(
        vesk::decompress(&good, &options),
        Err(Error::Limit(_))
    ));
    let mut sink = Vec::new();
    let e = inner(
        Decoder::with_options(&good[..], &options)
            .unwrap()
            .read_to_end(&mut sink)
            .unwrap_err(),
    );
    assert!(matches!(e, Error::Limit(_)), "{e:?}");
    assert!(matches!(
        RangeReader::with_options(Cursor::new(&good), &options),
        Err(Error::Limit(_))
    ));
}

/// A source whose reads fail in one stretch, as a bad disk's might.
struct Failing {
    inner: Cursor<Vec<u8>>,
    bad: std::ops::Range<u64>,
}

impl Read for Failing {
    fn read(&mut self, buf: &mut [u8]) -> io::Result<usize> {
        if self.bad.contains(&self.inner.position()) {
            return Err(io::Error::new(io::ErrorKind::Other, "the disk is on fire"));
        }
        self.inner.read(buf)
    }
}

impl Seek for Failing {
    fn seek(&mut self, to: SeekFrom) -> io::Result<u64> {
        self.inner.seek(to)
    }
}

#[test]
fn the_hosts_io_error_comes_back() {
    let good = packed();
    let second = RangeReader::new(Cursor::new(&good))
        .unwrap()
        .block(1)
        .unwrap();
    let mut r = RangeReader::new(Failing {
        inner: Cursor::new(good),
        bad: second.offset..second.offset + 1,
    })
    .unwrap();
    let mut buf = [0u8; 10];
    assert_eq!(r.read_at(0, &mut buf).unwrap(), 10);
    let e = r.read_at(MIB as u64, &mut buf).unwrap_err();
    assert!(matches!(e, Error::Io(_)), "{e:?}");
    assert!(e.message().contains("the disk is on fire"), "{e}");

    // And from the writer under an encoder.
    struct Full;
    impl Write for Full {
        fn write(&mut self, _: &[u8]) -> io::Result<usize> {
            Err(io::Error::new(io::ErrorKind::Other, "no space left"))
        }
        fn flush(&mut self) -> io::Result<()> {
            Ok(())
        }
    }
    let enc = Encoder::new(Full).unwrap();
    assert_eq!(enc.finish().err().unwrap().to_string(), "no space left");
}
