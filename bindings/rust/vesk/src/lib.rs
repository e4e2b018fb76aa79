//! The `.vesk` block container from Rust, over libveskc.
//!
//! - Whole buffers: [`compress`], [`decompress`], [`verify`].
//! - Streams: [`Encoder`] over any `Write`, [`Decoder`] over any `Read`.
//! - Random access: [`RangeReader`], `Read + Seek` over the original bytes
//!   of a container in anything `Read + Seek`, decoding only the blocks a
//!   read touches.
//! - The transforms alone, for hosts running their own Zstandard:
//!   [`transform`].
//!
//! Containers written one after another read as one, in every reader.
//! Contexts are `Send` (they may move between threads) but not `Sync`.

mod error;
mod range;
mod stream;
pub mod transform;

pub use error::{Error, Result};
pub use range::{BlockInfo, ContainerInfo, RangeReader};
pub use stream::{Decoder, Encoder};

use veskc_sys as sys;

use error::{c_text, empty_error};

/// How blocks are transformed before Zstandard.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Transform {
    /// Per block, kept only when it makes the block smaller.
    Auto,
    /// Every block.
    Always,
    /// Zstandard alone.
    Never,
}

/// Options of packing. `Default` is the library's defaults, as its
/// `veskc_pack_options_init` gives them.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct PackOptions {
    /// Zstandard level.
    pub level: i32,
    pub transform: Transform,
    /// 0: text, through the structured-text transform; 2, 4 or 8:
    /// little-endian integers of that many bytes through the delta filter.
    pub int_width: u32,
    /// Workers; 0: one per available core.
    pub threads: u32,
    /// Bytes per block, 1 MiB to 128 MiB; a multiple of `int_width`.
    pub block_size: u64,
    /// Text only: the dictionary limit.
    pub max_entries: u64,
    /// Text only: bytes of each block in which tokens are counted (0: all).
    pub sample_bytes: u64,
}

impl Default for PackOptions {
    fn default() -> Self {
        let mut c = sys::veskc_pack_options::default();
        unsafe { sys::veskc_pack_options_init(&mut c) };
        PackOptions {
            level: c.level,
            transform: match c.transform {
                sys::VESKC_TRANSFORM_ALWAYS => Transform::Always,
                sys::VESKC_TRANSFORM_NEVER => Transform::Never,
                _ => Transform::Auto,
            },
            int_width: c.int_width,
            threads: c.threads,
            block_size: c.block_size,
            max_entries: c.max_entries,
            sample_bytes: c.sample_bytes,
        }
    }
}

impl PackOptions {
    pub(crate) fn to_c(&self) -> sys::veskc_pack_options {
        let mut c = sys::veskc_pack_options::default();
        unsafe { sys::veskc_pack_options_init(&mut c) };
        c.level = self.level;
        c.transform = match self.transform {
            Transform::Auto => sys::VESKC_TRANSFORM_AUTO,
            Transform::Always => sys::VESKC_TRANSFORM_ALWAYS,
            Transform::Never => sys::VESKC_TRANSFORM_NEVER,
        };
        c.int_width = self.int_width;
        c.threads = self.threads;
        c.block_size = self.block_size;
        c.max_entries = self.max_entries;
        c.sample_bytes = self.sample_bytes;
        c
    }
}

/// Options of unpacking. `Default` is the library's defaults.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct UnpackOptions {
    /// Workers; 0: one per available core.
    pub threads: u32,
    /// Most memory a reader may take; a container needing more for one
    /// worker is refused with [`Error::Limit`].
    pub memory_limit: u64,
    /// 0: none; otherwise a container holding more original bytes is
    /// refused with [`Error::Limit`].
    pub max_output: u64,
}

impl Default for UnpackOptions {
    fn default() -> Self {
        let mut c = sys::veskc_unpack_options::default();
        unsafe { sys::veskc_unpack_options_init(&mut c) };
        UnpackOptions {
            threads: c.threads,
            memory_limit: c.memory_limit,
            max_output: c.max_output,
        }
    }
}

impl UnpackOptions {
    pub(crate) fn to_c(&self) -> sys::veskc_unpack_options {
        let mut c = sys::veskc_unpack_options::default();
        unsafe { sys::veskc_unpack_options_init(&mut c) };
        c.threads = self.threads;
        c.memory_limit = self.memory_limit;
        c.max_output = self.max_output;
        c
    }
}

/// Turns a status and the `veskc_error` the call filled into a `Result`.
fn check(status: sys::veskc_status, err: &sys::veskc_error) -> Result<()> {
    if status == sys::VESKC_OK {
        Ok(())
    } else {
        Err(Error::from_status(status, unsafe {
            c_text(err.message.as_ptr())
        }))
    }
}

/// A vector of `len` bytes to be written whole by the library, without
/// zeroing it first; refused as [`Error::NoMemory`] rather than aborting.
fn output_vec(len: u64, what: &str) -> Result<Vec<u8>> {
    let mut v = Vec::new();
    usize::try_from(len)
        .ok()
        .and_then(|n| v.try_reserve_exact(n).ok())
        .ok_or_else(|| Error::NoMemory(format!("{what}: {len} bytes could not be had")))?;
    Ok(v)
}

/// The most bytes [`compress`] can give for `src_len` bytes with these
/// options, whatever the input.
pub fn compress_bound(src_len: u64, options: &PackOptions) -> Result<u64> {
    let c = options.to_c();
    let mut err = empty_error();
    let bound = unsafe { sys::veskc_compress_bound(src_len, &c, &mut err) };
    if bound == 0 {
        return Err(Error::from_c(&err));
    }
    Ok(bound)
}

/// Packs `src` into a container.
pub fn compress(src: &[u8], options: &PackOptions) -> Result<Vec<u8>> {
    let c = options.to_c();
    let mut err = empty_error();
    let bound = unsafe { sys::veskc_compress_bound(src.len() as u64, &c, &mut err) };
    if bound == 0 {
        return Err(Error::from_c(&err));
    }
    let mut dst = output_vec(bound, "the container's buffer")?;
    let mut written = 0usize;
    let status = unsafe {
        sys::veskc_compress(
            dst.as_mut_ptr().cast(),
            dst.capacity(),
            &mut written,
            src.as_ptr().cast(),
            src.len(),
            &c,
            &mut err,
        )
    };
    check(status, &err)?;
    // The library wrote dst[0..written) and says so.
    unsafe { dst.set_len(written) };
    Ok(dst)
}

/// The original size of a container, from its header and index, without
/// decompressing.
pub fn decompressed_size(src: &[u8]) -> Result<u64> {
    let mut size = 0u64;
    let mut err = empty_error();
    let status = unsafe {
        sys::veskc_decompressed_size(src.as_ptr().cast(), src.len(), &mut size, &mut err)
    };
    check(status, &err)?;
    Ok(size)
}

/// Unpacks a whole container, every checksum checked.
pub fn decompress(src: &[u8], options: &UnpackOptions) -> Result<Vec<u8>> {
    let size = decompressed_size(src)?;
    let c = options.to_c();
    let mut err = empty_error();
    if c.max_output != 0 && size > c.max_output {
        // Let the library refuse it (and say why) before a buffer of that
        // size is asked for.
        let status = unsafe { sys::veskc_verify(src.as_ptr().cast(), src.len(), &c, &mut err) };
        check(status, &err)?;
    }
    let mut dst = output_vec(size, "the original's buffer")?;
    let status = unsafe {
        sys::veskc_decompress(
            dst.as_mut_ptr().cast(),
            size as usize,
            src.as_ptr().cast(),
            src.len(),
            &c,
            &mut err,
        )
    };
    check(status, &err)?;
    // On OK all `size` bytes were written.
    unsafe { dst.set_len(size as usize) };
    Ok(dst)
}

/// Decodes a container and checks everything as [`decompress`] does,
/// keeping nothing.
pub fn verify(src: &[u8], options: &UnpackOptions) -> Result<()> {
    let c = options.to_c();
    let mut err = empty_error();
    let status = unsafe { sys::veskc_verify(src.as_ptr().cast(), src.len(), &c, &mut err) };
    check(status, &err)
}

/// The library's version, "MAJOR.MINOR.PATCH".
pub fn version() -> String {
    unsafe { c_text(sys::veskc_version_string()) }
}

/// The newest container format version the library writes and reads.
pub fn format_version() -> i32 {
    unsafe { sys::veskc_format_version() }
}
