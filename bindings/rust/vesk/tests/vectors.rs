mod common;

use std::io::{Cursor, Read, Seek, SeekFrom, Write};

use common::*;
use vesk::{Decoder, Encoder, RangeReader, UnpackOptions};

/// Reads everything with reads of `piece` bytes.
fn read_in_pieces(mut r: impl Read, piece: usize) -> Vec<u8> {
    let mut out = Vec::new();
    let mut buf = vec![0u8; piece];
    loop {
        let n = r.read(&mut buf).unwrap();
        if n == 0 {
            return out;
        }
        out.extend_from_slice(&buf[..n]);
    }
}

/// A reader giving at most 7 bytes a call, as a slow pipe might.
struct Trickle<'a>(&'a [u8]);

impl Read for Trickle<'_> {
    fn read(&mut self, buf: &mut [u8]) -> std::io::Result<usize> {
        let n = buf.len().min(7);
        self.0.read(&mut buf[..n])
    }
}

#[test]
fn every_stored_container_decodes_byte_exactly_with_every_reader() {
    let vectors = vectors();
    assert!(vectors.iter().any(|v| v.container == "joined.vesk"));
    for v in &vectors {
        let stored = fixture(&v.container);
        let name = &v.container;
        assert_eq!(
            vesk::decompressed_size(&stored).unwrap(),
            v.original.len() as u64,
            "{name}"
        );
        assert!(
            vesk::decompress(&stored, &UnpackOptions::default()).unwrap() == v.original,
            "{name}"
        );
        vesk::verify(&stored, &UnpackOptions::default()).unwrap();
        // Container bytes given to the stream a few at a time.
        let trickle = Decoder::new(Trickle(&stored[..])).unwrap();
        assert!(
            read_in_pieces(trickle, 1000) == v.original,
            "{name}: decoder"
        );

        let mut range = RangeReader::new(Cursor::new(&stored)).unwrap();
        assert_eq!(range.len(), v.original.len() as u64, "{name}");
        assert!(
            read_in_pieces(&mut range, 4096) == v.original,
            "{name}: range reader"
        );
        // A read from the middle, and one running past the end.
        let mid = v.original.len() / 2;
        range.seek(SeekFrom::Start(mid as u64)).unwrap();
        let mut buf = vec![0u8; v.original.len()];
        let got = range.read(&mut buf).unwrap();
        assert_eq!(got, v.original.len() - mid, "{name}");
        assert!(buf[..got] == v.original[mid..], "{name}");
    }
}

#[test]
fn containers_with_written_with_are_written_byte_identically() {
    let vectors: Vec<_> = vectors()
        .into_iter()
        .filter(|v| v.written_with.is_some())
        .collect();
    // The defaults and 8-byte ints at level 6 are among them.
    for must in ["text.vesk", "ints8_level6.vesk"] {
        assert!(
            vectors.iter().any(|v| v.container == must),
            "{must} not in vectors.json"
        );
    }
    for v in &vectors {
        let options = v.written_with.as_ref().unwrap();
        let stored = fixture(&v.container);
        let packed = vesk::compress(&v.original, options).unwrap();
        assert!(
            packed == stored,
            "{}: compress with {options:?}",
            v.container
        );

        let mut enc = Encoder::with_options(Vec::new(), options).unwrap();
        for piece in v.original.chunks(3001) {
            enc.write_all(piece).unwrap();
        }
        assert!(enc.finish().unwrap() == stored, "{}: encoder", v.container);
    }
}

#[test]
fn stored_joined_container_is_its_two_originals() {
    let joined = fixture("joined.vesk");
    let mut want = fixture("text.in");
    want.extend_from_slice(&fixture("wide.in"));
    assert!(vesk::decompress(&joined, &UnpackOptions::default()).unwrap() == want);
    let mut range = RangeReader::new(Cursor::new(&joined)).unwrap();
    // A read across the two members.
    let at = fixture("text.in").len() as u64 - 10;
    let mut buf = [0u8; 20];
    assert_eq!(range.read_at(at, &mut buf).unwrap(), 20);
    assert_eq!(&buf[..], &want[at as usize..at as usize + 20]);
}
