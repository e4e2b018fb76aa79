//! Raw declarations of the two C interfaces, written by hand from
//! `veskc.h` (the container, libveskc) and `vesk_native.h` (the transforms,
//! libvesk_native). Every item keeps its C name; the headers document them.
//! The safe interface is the `vesk` crate.
#![allow(non_camel_case_types)]

use std::os::raw::{c_char, c_int, c_uint, c_void};

// ---------------------------------------------------------------- veskc.h

pub const VESKC_VERSION_MAJOR: c_uint = 0;
pub const VESKC_VERSION_MINOR: c_uint = 1;
pub const VESKC_VERSION_PATCH: c_uint = 0;
pub const VESKC_VERSION_NUMBER: c_uint =
    VESKC_VERSION_MAJOR * 10000 + VESKC_VERSION_MINOR * 100 + VESKC_VERSION_PATCH;

/// A C enum: its values are fixed and only ever added at the end, so it is
/// kept as a plain integer (an unknown value must not be undefined behaviour).
pub type veskc_status = c_int;
pub const VESKC_OK: veskc_status = 0;
pub const VESKC_INVALID_ARGUMENT: veskc_status = 1;
pub const VESKC_NOT_CONTAINER: veskc_status = 2;
pub const VESKC_UNSUPPORTED: veskc_status = 3;
pub const VESKC_TRUNCATED: veskc_status = 4;
pub const VESKC_CORRUPT: veskc_status = 5;
pub const VESKC_LIMIT: veskc_status = 6;
pub const VESKC_DST_TOO_SMALL: veskc_status = 7;
pub const VESKC_WRONG_SIZE: veskc_status = 8;
pub const VESKC_IO: veskc_status = 9;
pub const VESKC_NO_MEMORY: veskc_status = 10;
pub const VESKC_INTERNAL: veskc_status = 11;

pub const VESKC_MESSAGE_SIZE: usize = 256;

#[repr(C)]
#[derive(Clone, Copy)]
pub struct veskc_error {
    pub status: veskc_status,
    pub message: [c_char; VESKC_MESSAGE_SIZE],
}

pub const VESKC_TRANSFORM_AUTO: u32 = 0;
pub const VESKC_TRANSFORM_ALWAYS: u32 = 1;
pub const VESKC_TRANSFORM_NEVER: u32 = 2;

#[repr(C)]
#[derive(Clone, Copy, Debug, Default)]
pub struct veskc_pack_options {
    pub struct_size: usize,
    pub level: i32,
    pub transform: u32,
    pub int_width: u32,
    pub threads: u32,
    pub block_size: u64,
    pub max_entries: u64,
    pub sample_bytes: u64,
}

#[repr(C)]
#[derive(Clone, Copy, Debug, Default)]
pub struct veskc_unpack_options {
    pub struct_size: usize,
    pub threads: u32,
    pub reserved: u32,
    pub memory_limit: u64,
    pub max_output: u64,
}

#[repr(C)]
#[derive(Clone, Copy, Debug)]
pub struct veskc_in {
    pub src: *const c_void,
    pub size: usize,
    pub pos: usize,
}

#[repr(C)]
#[derive(Clone, Copy, Debug)]
pub struct veskc_out {
    pub dst: *mut c_void,
    pub size: usize,
    pub pos: usize,
}

pub const VESKC_CONTINUE: c_int = 0;
pub const VESKC_END: c_int = 1;

#[repr(C)]
pub struct veskc_pack_ctx {
    _opaque: [u8; 0],
}

#[repr(C)]
pub struct veskc_unpack_ctx {
    _opaque: [u8; 0],
}

#[repr(C)]
pub struct veskc_range {
    _opaque: [u8; 0],
}

pub type veskc_read_at_fn = Option<
    unsafe extern "C" fn(user: *mut c_void, offset: u64, dst: *mut c_void, len: usize) -> c_int,
>;

#[repr(C)]
#[derive(Clone, Copy, Debug, Default)]
pub struct veskc_container_info {
    pub struct_size: usize,
    pub version: i32,
    pub int_width: u32,
    pub block_size: u64,
    pub blocks: u64,
    pub transformed: u64,
    pub original_bytes: u64,
    pub container_bytes: u64,
}

#[repr(C)]
#[derive(Clone, Copy, Debug, Default)]
pub struct veskc_block_info {
    pub struct_size: usize,
    pub number: u64,
    pub offset: u64,
    pub stored_bytes: u64,
    pub original_offset: u64,
    pub original_bytes: u64,
    pub transformed: u32,
    pub reserved: u32,
}

#[link(name = "veskc")]
extern "C" {
    pub fn veskc_status_name(status: veskc_status) -> *const c_char;
    pub fn veskc_version_number() -> c_uint;
    pub fn veskc_version_string() -> *const c_char;
    pub fn veskc_format_version() -> c_int;

    pub fn veskc_pack_options_init(options: *mut veskc_pack_options);
    pub fn veskc_unpack_options_init(options: *mut veskc_unpack_options);

    pub fn veskc_compress_bound(
        src_size: u64,
        options: *const veskc_pack_options,
        err: *mut veskc_error,
    ) -> u64;
    pub fn veskc_compress(
        dst: *mut c_void,
        dst_capacity: usize,
        written: *mut usize,
        src: *const c_void,
        src_size: usize,
        options: *const veskc_pack_options,
        err: *mut veskc_error,
    ) -> veskc_status;
    pub fn veskc_decompressed_size(
        src: *const c_void,
        src_size: usize,
        size: *mut u64,
        err: *mut veskc_error,
    ) -> veskc_status;
    pub fn veskc_decompress(
        dst: *mut c_void,
        dst_size: usize,
        src: *const c_void,
        src_size: usize,
        options: *const veskc_unpack_options,
        err: *mut veskc_error,
    ) -> veskc_status;
    pub fn veskc_verify(
        src: *const c_void,
        src_size: usize,
        options: *const veskc_unpack_options,
        err: *mut veskc_error,
    ) -> veskc_status;

    pub fn veskc_pack_create(
        options: *const veskc_pack_options,
        err: *mut veskc_error,
    ) -> *mut veskc_pack_ctx;
    pub fn veskc_pack_free(ctx: *mut veskc_pack_ctx);
    pub fn veskc_pack_stream(
        ctx: *mut veskc_pack_ctx,
        input: *mut veskc_in,
        output: *mut veskc_out,
        end: c_int,
        pending: *mut usize,
    ) -> veskc_status;
    pub fn veskc_pack_ctx_error(ctx: *const veskc_pack_ctx) -> *const c_char;

    pub fn veskc_unpack_create(
        options: *const veskc_unpack_options,
        err: *mut veskc_error,
    ) -> *mut veskc_unpack_ctx;
    pub fn veskc_unpack_free(ctx: *mut veskc_unpack_ctx);
    pub fn veskc_unpack_stream(
        ctx: *mut veskc_unpack_ctx,
        input: *mut veskc_in,
        output: *mut veskc_out,
        end: c_int,
        pending: *mut usize,
    ) -> veskc_status;
    pub fn veskc_unpack_done(ctx: *const veskc_unpack_ctx) -> c_int;
    pub fn veskc_unpack_ctx_error(ctx: *const veskc_unpack_ctx) -> *const c_char;

    pub fn veskc_range_open(
        read_at: veskc_read_at_fn,
        user: *mut c_void,
        size: u64,
        options: *const veskc_unpack_options,
        err: *mut veskc_error,
    ) -> *mut veskc_range;
    pub fn veskc_range_open_fd(
        fd: c_int,
        options: *const veskc_unpack_options,
        err: *mut veskc_error,
    ) -> *mut veskc_range;
    pub fn veskc_range_open_memory(
        src: *const c_void,
        size: usize,
        options: *const veskc_unpack_options,
        err: *mut veskc_error,
    ) -> *mut veskc_range;
    pub fn veskc_range_free(range: *mut veskc_range);
    pub fn veskc_range_info(
        range: *mut veskc_range,
        info: *mut veskc_container_info,
    ) -> veskc_status;
    pub fn veskc_range_block(
        range: *mut veskc_range,
        number: u64,
        info: *mut veskc_block_info,
    ) -> veskc_status;
    pub fn veskc_range_read(
        range: *mut veskc_range,
        offset: u64,
        dst: *mut c_void,
        len: usize,
        got: *mut usize,
    ) -> veskc_status;
    pub fn veskc_range_error(range: *const veskc_range) -> *const c_char;
}

// ---------------------------------------------------------- vesk_native.h

pub const VESK_NATIVE_VERSION_MAJOR: u32 = 0;
pub const VESK_NATIVE_VERSION_MINOR: u32 = 1;
pub const VESK_NATIVE_VERSION_PATCH: u32 = 0;

/// VESK_STRUCTURED_TEXT_ENCODE_BOUND(n): valid for n below 2^62.
pub const fn vesk_structured_text_encode_bound(n: usize) -> usize {
    n * 2 + 6
}
pub const VESK_STRUCTURED_TEXT_MAX_EXPANSION: usize = 32;

pub type vesk_status = i32;
pub const STATUS_OK: vesk_status = 0;
pub const STATUS_INVALID_ARGUMENT: vesk_status = 1;
pub const STATUS_MALFORMED_INPUT: vesk_status = 2;
pub const STATUS_OUTPUT_TOO_SMALL: vesk_status = 3;
pub const STATUS_DECOMPRESSOR_CREATE_FAILED: vesk_status = 4;
pub const STATUS_DECOMPRESSOR_FAILED: vesk_status = 5;

#[repr(C)]
pub struct StructuredTextDecoder {
    _opaque: [u8; 0],
}

#[repr(C)]
#[derive(Clone, Copy, Debug)]
pub struct vesk_in_buffer {
    pub src: *const c_void,
    pub size: usize,
    pub pos: usize,
}

#[repr(C)]
#[derive(Clone, Copy, Debug)]
pub struct vesk_out_buffer {
    pub dst: *mut c_void,
    pub size: usize,
    pub pos: usize,
}

pub type vesk_decompressor_create_fn = Option<unsafe extern "C" fn() -> *mut c_void>;
pub type vesk_decompressor_free_fn = Option<unsafe extern "C" fn(context: *mut c_void) -> usize>;
pub type vesk_decompressor_init_fn = Option<unsafe extern "C" fn(context: *mut c_void) -> usize>;
pub type vesk_decompressor_decompress_fn = Option<
    unsafe extern "C" fn(
        context: *mut c_void,
        output: *mut vesk_out_buffer,
        input: *mut vesk_in_buffer,
    ) -> usize,
>;
pub type vesk_decompressor_is_error_fn = Option<unsafe extern "C" fn(result: usize) -> u32>;

#[link(name = "vesk_native")]
extern "C" {
    pub fn vesk_delta_transpose(input: *const u8, len: usize, output: *mut u8) -> vesk_status;
    pub fn vesk_inverse_delta_transpose(
        input: *const u8,
        len: usize,
        output: *mut u8,
    ) -> vesk_status;
    pub fn vesk_structured_text_encode(
        input: *const u8,
        input_len: usize,
        max_entries: usize,
        sample_bytes: usize,
        output: *mut u8,
        output_cap: usize,
        output_len: *mut usize,
    ) -> vesk_status;
    pub fn vesk_structured_text_decode(
        input: *const u8,
        input_len: usize,
        output: *mut u8,
        output_len: usize,
    ) -> vesk_status;
    pub fn vesk_structured_text_split_channels(
        input: *const u8,
        input_len: usize,
        main_out: *mut u8,
        main_cap: usize,
        main_len: *mut usize,
        index_out: *mut u8,
        index_cap: usize,
        index_len: *mut usize,
    ) -> vesk_status;
    pub fn vesk_structured_text_decode_channels(
        main: *const u8,
        main_len: usize,
        index: *const u8,
        index_len: usize,
        output: *mut u8,
        output_len: usize,
    ) -> vesk_status;
    pub fn vesk_structured_text_decoder_create(output_len: usize) -> *mut StructuredTextDecoder;
    pub fn vesk_structured_text_decoder_update(
        decoder: *mut StructuredTextDecoder,
        input: *const u8,
        input_len: usize,
        output: *mut u8,
        output_cap: usize,
    ) -> vesk_status;
    pub fn vesk_structured_text_decoder_finish(
        decoder: *const StructuredTextDecoder,
    ) -> vesk_status;
    pub fn vesk_structured_text_decoder_free(decoder: *mut StructuredTextDecoder);
    pub fn vesk_structured_text_zstd_decode(
        input: *const u8,
        input_len: usize,
        stx_len: usize,
        output: *mut u8,
        output_len: usize,
        chunk_size: usize,
        create_fn: vesk_decompressor_create_fn,
        free_fn: vesk_decompressor_free_fn,
        init_fn: vesk_decompressor_init_fn,
        decompress_fn: vesk_decompressor_decompress_fn,
        is_error_fn: vesk_decompressor_is_error_fn,
    ) -> vesk_status;
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::mem::size_of;

    // The layouts the header gives on a 64-bit target, so that a field
    // added on one side only fails here rather than in a caller.
    #[test]
    fn layouts_match_the_header() {
        let mut p = veskc_pack_options::default();
        unsafe { veskc_pack_options_init(&mut p) };
        assert_eq!(p.struct_size, size_of::<veskc_pack_options>());
        let mut u = veskc_unpack_options::default();
        unsafe { veskc_unpack_options_init(&mut u) };
        assert_eq!(u.struct_size, size_of::<veskc_unpack_options>());
        assert_eq!(size_of::<veskc_error>(), 4 + VESKC_MESSAGE_SIZE);
        assert_eq!(size_of::<veskc_container_info>(), 56);
        assert_eq!(size_of::<veskc_block_info>(), 56);
        assert_eq!(unsafe { veskc_version_number() }, VESKC_VERSION_NUMBER);
    }
}
