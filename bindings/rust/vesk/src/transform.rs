//! The library's own transforms, for hosts that run their own Zstandard:
//! the structured-text transform (STX1 streams) and the delta-transpose
//! filter of little-endian 32-bit words. The text's length is not in an
//! STX1 stream: keep it beside the stream.

use veskc_sys as sys;

use crate::error::{Error, Result};

fn native(status: sys::vesk_status, what: &str) -> Result<()> {
    match status {
        sys::STATUS_OK => Ok(()),
        sys::STATUS_MALFORMED_INPUT => Err(Error::Malformed(format!("{what}: malformed input"))),
        sys::STATUS_OUTPUT_TOO_SMALL => {
            Err(Error::DstTooSmall(format!("{what}: output too small")))
        }
        sys::STATUS_INVALID_ARGUMENT => {
            Err(Error::InvalidArgument(format!("{what}: invalid argument")))
        }
        other => Err(Error::Other(other, format!("{what}: status {other}"))),
    }
}

/// Room for a text of `len` bytes decoded from `stream_len` stream bytes,
/// refused before allocating when no stream that short could give it.
fn text_vec(len: usize, stream_len: usize, expansion: usize, what: &str) -> Result<Vec<u8>> {
    if len / expansion > stream_len {
        return Err(Error::Malformed(format!(
            "{what}: {stream_len} stream bytes cannot hold a text of {len} bytes"
        )));
    }
    let mut v = Vec::new();
    v.try_reserve_exact(len)
        .map_err(|_| Error::NoMemory(format!("{what}: {len} bytes could not be had")))?;
    Ok(v)
}

pub mod stx {
    //! Structured text: recurring identifier-like tokens become two-byte
    //! references to a dictionary of at most 254 entries.

    use super::*;

    /// Encodes `text` as an STX1 stream. `max_entries`: the dictionary
    /// limit (0: none, above 254 acts as 254); `sample_bytes`: the bytes in
    /// which tokens are counted (0: all).
    pub fn encode(text: &[u8], max_entries: usize, sample_bytes: usize) -> Result<Vec<u8>> {
        let cap = sys::vesk_structured_text_encode_bound(text.len());
        let mut out = Vec::new();
        out.try_reserve_exact(cap)
            .map_err(|_| Error::NoMemory(format!("stx encode: {cap} bytes could not be had")))?;
        let mut len = 0usize;
        native(
            unsafe {
                sys::vesk_structured_text_encode(
                    text.as_ptr(),
                    text.len(),
                    max_entries,
                    sample_bytes,
                    out.as_mut_ptr(),
                    cap,
                    &mut len,
                )
            },
            "stx encode",
        )?;
        // The stream is out[0..len).
        unsafe { out.set_len(len) };
        Ok(out)
    }

    /// Decodes a whole STX1 stream into its text of exactly `text_len` bytes.
    pub fn decode(stream: &[u8], text_len: usize) -> Result<Vec<u8>> {
        let mut out = text_vec(
            text_len,
            stream.len(),
            sys::VESK_STRUCTURED_TEXT_MAX_EXPANSION,
            "stx decode",
        )?;
        native(
            unsafe {
                sys::vesk_structured_text_decode(
                    stream.as_ptr(),
                    stream.len(),
                    out.as_mut_ptr(),
                    text_len,
                )
            },
            "stx decode",
        )?;
        // On OK all text_len bytes were written.
        unsafe { out.set_len(text_len) };
        Ok(out)
    }

    /// Splits a stream into its main channel and its index channel (the
    /// code byte after each 0xFF), which a host may compress apart.
    pub fn split_channels(stream: &[u8]) -> Result<(Vec<u8>, Vec<u8>)> {
        let mut main = vec![0u8; stream.len()];
        let mut index = vec![0u8; stream.len() / 2];
        let (mut main_len, mut index_len) = (0usize, 0usize);
        native(
            unsafe {
                sys::vesk_structured_text_split_channels(
                    stream.as_ptr(),
                    stream.len(),
                    main.as_mut_ptr(),
                    main.len(),
                    &mut main_len,
                    index.as_mut_ptr(),
                    index.len(),
                    &mut index_len,
                )
            },
            "stx split",
        )?;
        main.truncate(main_len);
        index.truncate(index_len);
        Ok((main, index))
    }

    /// Decodes the text from the two channels of [`split_channels`].
    pub fn decode_channels(main: &[u8], index: &[u8], text_len: usize) -> Result<Vec<u8>> {
        // A reference is one byte of the main channel.
        let expansion = 2 * sys::VESK_STRUCTURED_TEXT_MAX_EXPANSION;
        let mut out = text_vec(text_len, main.len() + index.len(), expansion, "stx decode")?;
        native(
            unsafe {
                sys::vesk_structured_text_decode_channels(
                    main.as_ptr(),
                    main.len(),
                    index.as_ptr(),
                    index.len(),
                    out.as_mut_ptr(),
                    text_len,
                )
            },
            "stx decode",
        )?;
        unsafe { out.set_len(text_len) };
        Ok(out)
    }

    /// Decodes a stream given in pieces split anywhere, into a text of
    /// exactly the length given to [`StreamDecoder::new`].
    pub struct StreamDecoder {
        handle: *mut sys::StructuredTextDecoder,
        text: Vec<u8>,
    }

    unsafe impl Send for StreamDecoder {}

    impl StreamDecoder {
        pub fn new(text_len: usize) -> Self {
            let handle = unsafe { sys::vesk_structured_text_decoder_create(text_len) };
            StreamDecoder {
                handle,
                text: vec![0; text_len],
            }
        }

        /// Feeds the next piece. After a failure every later call fails.
        pub fn update(&mut self, piece: &[u8]) -> Result<()> {
            native(
                unsafe {
                    sys::vesk_structured_text_decoder_update(
                        self.handle,
                        piece.as_ptr(),
                        piece.len(),
                        self.text.as_mut_ptr(),
                        self.text.len(),
                    )
                },
                "stx stream",
            )
        }

        /// The text, if the stream fed is complete and gave exactly its length.
        pub fn finish(self) -> Result<Vec<u8>> {
            native(
                unsafe { sys::vesk_structured_text_decoder_finish(self.handle) },
                "stx stream",
            )?;
            let mut this = self;
            Ok(std::mem::take(&mut this.text))
        }
    }

    impl Drop for StreamDecoder {
        fn drop(&mut self) {
            unsafe { sys::vesk_structured_text_decoder_free(self.handle) };
        }
    }
}

pub mod delta {
    //! Delta coding of little-endian 32-bit words, the differences split
    //! into four byte planes; trailing bytes (len % 4) are kept as they are.

    use super::*;

    fn run(
        input: &[u8],
        f: unsafe extern "C" fn(*const u8, usize, *mut u8) -> sys::vesk_status,
        what: &str,
    ) -> Result<Vec<u8>> {
        let mut out = Vec::with_capacity(input.len());
        native(
            unsafe { f(input.as_ptr(), input.len(), out.as_mut_ptr()) },
            what,
        )?;
        // Exactly input.len() bytes were written.
        unsafe { out.set_len(input.len()) };
        Ok(out)
    }

    pub fn transpose(input: &[u8]) -> Vec<u8> {
        run(input, sys::vesk_delta_transpose, "delta transpose").expect("valid pointers")
    }

    pub fn inverse(input: &[u8]) -> Vec<u8> {
        run(
            input,
            sys::vesk_inverse_delta_transpose,
            "inverse delta transpose",
        )
        .expect("valid pointers")
    }
}
