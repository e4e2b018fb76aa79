#![allow(dead_code)]

use std::path::PathBuf;

use vesk::{PackOptions, Transform};

pub const MIB: usize = 1 << 20;

/// The stored containers: $VESK_FIXTURES, or this tree's copy.
pub fn fixtures() -> PathBuf {
    match std::env::var_os("VESK_FIXTURES") {
        Some(dir) => PathBuf::from(dir),
        None => {
            PathBuf::from(env!("CARGO_MANIFEST_DIR")).join("../../../tests/fixtures/containers")
        }
    }
}

pub fn fixture(name: &str) -> Vec<u8> {
    let path = fixtures().join(name);
    std::fs::read(&path).unwrap_or_else(|e| panic!("{}: {e} (set VESK_FIXTURES)", path.display()))
}

pub struct Vector {
    pub container: String,
    pub original: Vec<u8>,
    pub written_with: Option<PackOptions>,
}

/// Every entry of vectors.json, its original built from its input files.
pub fn vectors() -> Vec<Vector> {
    let json: serde_json::Value = serde_json::from_slice(&fixture("vectors.json")).unwrap();
    json["vectors"]
        .as_array()
        .unwrap()
        .iter()
        .map(|v| {
            let mut original = Vec::new();
            for part in v["original"].as_array().unwrap() {
                let data = fixture(part[0].as_str().unwrap());
                let size = part[1].as_u64().unwrap() as usize;
                if size == 0 {
                    original.extend_from_slice(&data);
                } else {
                    original.extend(data.iter().cycle().take(size));
                }
            }
            Vector {
                container: v["container"].as_str().unwrap().to_owned(),
                original,
                written_with: v["written_with"].as_object().map(options_from_json),
            }
        })
        .collect()
}

fn options_from_json(o: &serde_json::Map<String, serde_json::Value>) -> PackOptions {
    let mut p = PackOptions::default();
    for (key, value) in o {
        match key.as_str() {
            "level" => p.level = value.as_i64().unwrap() as i32,
            "transform" => {
                p.transform = match value.as_str().unwrap() {
                    "auto" => Transform::Auto,
                    "always" => Transform::Always,
                    "never" => Transform::Never,
                    other => panic!("transform {other}"),
                }
            }
            "int_width" => p.int_width = value.as_u64().unwrap() as u32,
            "block_size" => p.block_size = value.as_u64().unwrap(),
            "max_entries" => p.max_entries = value.as_u64().unwrap(),
            "sample_bytes" => p.sample_bytes = value.as_u64().unwrap(),
            other => panic!("unknown option {other} in vectors.json"),
        }
    }
    p
}

/// Text that is not one short pattern repeated: the stored text fixture
/// with a counter woven in, so blocks differ.
pub fn text(len: usize) -> Vec<u8> {
    let base = fixture("text.in");
    let mut out = Vec::with_capacity(len + base.len());
    let mut n = 0u64;
    while out.len() < len {
        out.extend_from_slice(format!("/* part {n} */\n").as_bytes());
        out.extend_from_slice(&base);
        n += 1;
    }
    out.truncate(len);
    out
}

/// Slowly growing little-endian integers of `width` bytes.
pub fn ints(len: usize, width: usize) -> Vec<u8> {
    let mut out = Vec::with_capacity(len + 8);
    let mut x: u64 = 1000;
    let mut state: u64 = 0x9E37_79B9_7F4A_7C15;
    while out.len() < len {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        x = x.wrapping_add(state % 97);
        out.extend_from_slice(&x.to_le_bytes()[..width]);
    }
    out.truncate(len);
    out
}

/// Options with 1 MiB blocks, so several blocks stay small.
pub fn small_blocks(int_width: u32) -> PackOptions {
    PackOptions {
        block_size: MIB as u64,
        int_width,
        ..PackOptions::default()
    }
}
