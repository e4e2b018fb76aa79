use std::io::{self, Read, Write};
use std::os::raw::c_int;

use veskc_sys as sys;

use crate::error::{c_text, empty_error, Error, Result};
use crate::{PackOptions, UnpackOptions};

// Container bytes handed to the writer per call, and read from the reader
// per call: large enough that the calls cost nothing next to the blocks.
const CHUNK: usize = 1 << 20;

/// Packs what is written to it into a container written to `W`.
///
/// Call [`Encoder::finish`] at the end: it writes the last block, the index
/// and the footer. An encoder dropped unfinished leaves an incomplete
/// container. After an error (of the library or of `W`) the container is
/// lost; drop the encoder.
pub struct Encoder<W: Write> {
    ctx: *mut sys::veskc_pack_ctx,
    writer: Option<W>,
    out: Vec<u8>,
}

// The context may be used by one thread after another, never by two at
// once: `&mut self` on every call sees to that, so Send but not Sync.
unsafe impl<W: Write + Send> Send for Encoder<W> {}

impl<W: Write> Encoder<W> {
    /// An encoder with the default options.
    pub fn new(writer: W) -> Result<Self> {
        Self::with_options(writer, &PackOptions::default())
    }

    pub fn with_options(writer: W, options: &PackOptions) -> Result<Self> {
        let c = options.to_c();
        let mut err = empty_error();
        let ctx = unsafe { sys::veskc_pack_create(&c, &mut err) };
        if ctx.is_null() {
            return Err(Error::from_c(&err));
        }
        Ok(Encoder {
            ctx,
            writer: Some(writer),
            out: vec![0; CHUNK],
        })
    }

    pub fn get_ref(&self) -> &W {
        self.writer.as_ref().expect("writer present until finish")
    }

    pub fn get_mut(&mut self) -> &mut W {
        self.writer.as_mut().expect("writer present until finish")
    }

    /// Gives all of `input` to the context and writes out everything it has
    /// ready.
    fn pump(&mut self, input: &[u8], end: c_int) -> io::Result<()> {
        let mut inb = sys::veskc_in {
            src: input.as_ptr().cast(),
            size: input.len(),
            pos: 0,
        };
        loop {
            let mut outb = sys::veskc_out {
                dst: self.out.as_mut_ptr().cast(),
                size: self.out.len(),
                pos: 0,
            };
            let mut pending = 0usize;
            let status =
                unsafe { sys::veskc_pack_stream(self.ctx, &mut inb, &mut outb, end, &mut pending) };
            if status != sys::VESKC_OK {
                let message = unsafe { c_text(sys::veskc_pack_ctx_error(self.ctx)) };
                return Err(Error::from_status(status, message).into());
            }
            if outb.pos > 0 {
                let writer = self.writer.as_mut().expect("writer present until finish");
                writer.write_all(&self.out[..outb.pos])?;
            }
            if inb.pos == inb.size && pending == 0 {
                return Ok(());
            }
        }
    }

    /// Ends the container and gives the writer back (not flushed).
    pub fn finish(mut self) -> io::Result<W> {
        self.pump(&[], sys::VESKC_END)?;
        Ok(self.writer.take().expect("writer present until finish"))
    }
}

impl<W: Write> Write for Encoder<W> {
    fn write(&mut self, buf: &[u8]) -> io::Result<usize> {
        self.pump(buf, sys::VESKC_CONTINUE)?;
        Ok(buf.len())
    }

    /// Flushes the writer. Blocks are whole except the last, so the bytes of
    /// a block not yet full stay in the context until more input or finish.
    fn flush(&mut self) -> io::Result<()> {
        self.get_mut().flush()
    }
}

impl<W: Write> Drop for Encoder<W> {
    fn drop(&mut self) {
        unsafe { sys::veskc_pack_free(self.ctx) };
    }
}

/// Reads the original bytes of the container (or containers written one
/// after another) read from `R`, each block given out only after its
/// checksum matched.
pub struct Decoder<R: Read> {
    ctx: *mut sys::veskc_unpack_ctx,
    reader: R,
    buf: Vec<u8>,
    start: usize,
    end: usize,
    eof: bool,
    finished: bool,
}

unsafe impl<R: Read + Send> Send for Decoder<R> {}

impl<R: Read> Decoder<R> {
    /// A decoder with the default options.
    pub fn new(reader: R) -> Result<Self> {
        Self::with_options(reader, &UnpackOptions::default())
    }

    pub fn with_options(reader: R, options: &UnpackOptions) -> Result<Self> {
        let c = options.to_c();
        let mut err = empty_error();
        let ctx = unsafe { sys::veskc_unpack_create(&c, &mut err) };
        if ctx.is_null() {
            return Err(Error::from_c(&err));
        }
        Ok(Decoder {
            ctx,
            reader,
            buf: vec![0; CHUNK],
            start: 0,
            end: 0,
            eof: false,
            finished: false,
        })
    }

    pub fn get_ref(&self) -> &R {
        &self.reader
    }

    pub fn get_mut(&mut self) -> &mut R {
        &mut self.reader
    }

    /// The reader; container bytes it gave and the decoder had not used yet
    /// are lost.
    pub fn into_inner(self) -> R {
        let this = std::mem::ManuallyDrop::new(self);
        unsafe {
            sys::veskc_unpack_free(this.ctx);
            drop(std::ptr::read(&this.buf));
            std::ptr::read(&this.reader)
        }
    }

    fn fill(&mut self) -> io::Result<()> {
        loop {
            match self.reader.read(&mut self.buf) {
                Ok(n) => {
                    self.start = 0;
                    self.end = n;
                    self.eof = n == 0;
                    return Ok(());
                }
                Err(e) if e.kind() == io::ErrorKind::Interrupted => continue,
                Err(e) => return Err(e),
            }
        }
    }
}

impl<R: Read> Read for Decoder<R> {
    fn read(&mut self, out: &mut [u8]) -> io::Result<usize> {
        if out.is_empty() || self.finished {
            return Ok(0);
        }
        loop {
            if self.start == self.end && !self.eof {
                self.fill()?;
            }
            let input = &self.buf[self.start..self.end];
            let mut inb = sys::veskc_in {
                src: input.as_ptr().cast(),
                size: input.len(),
                pos: 0,
            };
            let mut outb = sys::veskc_out {
                dst: out.as_mut_ptr().cast(),
                size: out.len(),
                pos: 0,
            };
            let end = if self.eof {
                sys::VESKC_END
            } else {
                sys::VESKC_CONTINUE
            };
            let status = unsafe {
                sys::veskc_unpack_stream(self.ctx, &mut inb, &mut outb, end, std::ptr::null_mut())
            };
            self.start += inb.pos;
            if status != sys::VESKC_OK {
                let message = unsafe { c_text(sys::veskc_unpack_ctx_error(self.ctx)) };
                return Err(Error::from_status(status, message).into());
            }
            if outb.pos > 0 {
                return Ok(outb.pos);
            }
            // With the end given, a call returns only once everything is out
            // or on a failure; without it, only once all input was taken.
            if self.eof || unsafe { sys::veskc_unpack_done(self.ctx) } == 1 {
                self.finished = true;
                return Ok(0);
            }
            if inb.pos == 0 && !input.is_empty() {
                let message = "the unpacking context took no input and gave nothing".to_owned();
                return Err(Error::Internal(message).into());
            }
        }
    }
}

impl<R: Read> Drop for Decoder<R> {
    fn drop(&mut self) {
        unsafe { sys::veskc_unpack_free(self.ctx) };
    }
}
