mod common;

use common::*;
use vesk::transform::{delta, stx};
use vesk::Error;

#[test]
fn stx_round_trips_through_every_decoder() {
    let mut with_ff = text(50_000);
    with_ff[100] = 0xFF;
    with_ff[40_000] = 0xFF;
    let cases: Vec<(&str, Vec<u8>, usize, usize)> = vec![
        ("empty", Vec::new(), 254, 0),
        ("text", text(200_000), 254, 0),
        ("text, sampled, 8 entries", text(200_000), 8, 4096),
        ("with 0xFF bytes", with_ff, 254, 0),
        ("no dictionary", text(5000), 0, 0),
    ];
    for (name, data, entries, sample) in cases {
        let stream = stx::encode(&data, entries, sample).unwrap();
        assert!(&stream[..4] == b"STX1", "{name}");
        if name == "text" {
            assert!(
                stream.len() < data.len() * 3 / 4,
                "{name}: {} of {}",
                stream.len(),
                data.len()
            );
        }
        assert!(stx::decode(&stream, data.len()).unwrap() == data, "{name}");
        let (main, index) = stx::split_channels(&stream).unwrap();
        assert_eq!(main.len() + index.len(), stream.len(), "{name}");
        assert!(
            stx::decode_channels(&main, &index, data.len()).unwrap() == data,
            "{name}"
        );
        let mut dec = stx::StreamDecoder::new(data.len());
        for piece in stream.chunks(333) {
            dec.update(piece).unwrap();
        }
        assert!(dec.finish().unwrap() == data, "{name}");
    }
}

#[test]
fn stx_refuses_a_wrong_length_or_a_broken_stream() {
    let data = text(10_000);
    let stream = stx::encode(&data, 254, 0).unwrap();
    for len in [data.len() - 1, data.len() + 1, 1 << 40] {
        assert!(
            matches!(stx::decode(&stream, len), Err(Error::Malformed(_))),
            "{len}"
        );
    }
    let mut broken = stream.clone();
    broken[0] = b'X';
    assert!(matches!(
        stx::decode(&broken, data.len()),
        Err(Error::Malformed(_))
    ));
    assert!(matches!(
        stx::split_channels(&broken),
        Err(Error::Malformed(_))
    ));
    // Cut short: the streaming decoder sees it only at finish.
    let mut dec = stx::StreamDecoder::new(data.len());
    dec.update(&stream[..stream.len() - 10]).unwrap();
    assert!(matches!(dec.finish(), Err(Error::Malformed(_))));
}

#[test]
fn delta_transpose_planes_and_inverse() {
    // Words 1, 3, 0x0102_0304 and two trailing bytes: differences 1, 2,
    // 0x0102_0301, split into planes of low to high bytes.
    let mut input = Vec::new();
    for w in [1u32, 3, 0x0102_0304] {
        input.extend_from_slice(&w.to_le_bytes());
    }
    input.extend_from_slice(&[0xAA, 0xBB]);
    let planes = delta::transpose(&input);
    assert_eq!(
        planes,
        [1, 2, 0x01, 0, 0, 0x03, 0, 0, 0x02, 0, 0, 0x01, 0xAA, 0xBB]
    );
    assert_eq!(delta::inverse(&planes), input);
    let big = ints(100_003, 4);
    assert!(delta::inverse(&delta::transpose(&big)) == big);
    assert!(delta::transpose(&[]).is_empty());
}
