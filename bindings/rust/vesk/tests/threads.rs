mod common;

use std::io::{Cursor, Read, Write};
use std::thread;

use common::*;
use vesk::{Decoder, Encoder, RangeReader, UnpackOptions};

fn assert_send<T: Send>(_: &T) {}

#[test]
fn many_threads_at_once() {
    let handles: Vec<_> = (0..6)
        .map(|i| {
            thread::spawn(move || {
                let width = [0u32, 2, 4, 8][i % 4];
                let data = if width == 0 {
                    text(MIB + 4096 + i * 999)
                } else {
                    ints(MIB + 4096 + i * 1000, width as usize)
                };
                let options = vesk::PackOptions {
                    threads: 2,
                    ..small_blocks(width)
                };
                let packed = vesk::compress(&data, &options).unwrap();
                assert!(vesk::decompress(&packed, &UnpackOptions::default()).unwrap() == data);
                let mut back = Vec::new();
                Decoder::new(&packed[..])
                    .unwrap()
                    .read_to_end(&mut back)
                    .unwrap();
                assert!(back == data);
                let mut r = RangeReader::new(Cursor::new(packed)).unwrap();
                let mut buf = [0u8; 64];
                r.read_at(MIB as u64 - 32, &mut buf).unwrap();
                assert!(buf[..] == data[MIB - 32..MIB + 32]);
            })
        })
        .collect();
    for h in handles {
        h.join().unwrap();
    }
}

#[test]
fn contexts_move_between_threads() {
    let data = text(2 * MIB + 7);
    let mut enc = Encoder::with_options(Vec::new(), &small_blocks(0)).unwrap();
    assert_send(&enc);
    enc.write_all(&data[..MIB + 3]).unwrap();
    // The rest written, and the container finished, on another thread.
    let rest = data[MIB + 3..].to_vec();
    let packed = thread::spawn(move || {
        enc.write_all(&rest).unwrap();
        enc.finish().unwrap()
    })
    .join()
    .unwrap();
    assert!(packed == vesk::compress(&data, &small_blocks(0)).unwrap());

    let mut dec = Decoder::new(Cursor::new(packed)).unwrap();
    let mut head = vec![0u8; 1000];
    dec.read_exact(&mut head).unwrap();
    let tail = thread::spawn(move || {
        let mut tail = Vec::new();
        dec.read_to_end(&mut tail).unwrap();
        tail
    })
    .join()
    .unwrap();
    head.extend(tail);
    assert!(head == data);
}
