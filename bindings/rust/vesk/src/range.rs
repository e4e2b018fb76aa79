use std::any::Any;
use std::io::{self, Read, Seek, SeekFrom};
use std::os::raw::{c_int, c_void};
use std::panic::{self, AssertUnwindSafe};
use std::{ptr, slice};

use veskc_sys as sys;

use crate::error::{c_text, empty_error, Error, Result};
use crate::UnpackOptions;

/// A container's layout, from its header and index.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct ContainerInfo {
    /// Format version.
    pub version: i32,
    /// 0: text; 2, 4 or 8: integers of that width.
    pub int_width: u32,
    /// 0 for version 1 (one frame).
    pub block_size: u64,
    pub blocks: u64,
    /// Blocks stored transformed.
    pub transformed: u64,
    pub original_bytes: u64,
    pub container_bytes: u64,
}

/// One block's place, from the index.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct BlockInfo {
    pub number: u64,
    /// Of its header in the container.
    pub offset: u64,
    /// Its header and frame.
    pub stored_bytes: u64,
    /// Of its first byte in the original.
    pub original_offset: u64,
    pub original_bytes: u64,
    pub transformed: bool,
}

// What the library's read_at calls reach through its user pointer.
struct Source<R> {
    inner: R,
    error: Option<io::Error>,
    panic: Option<Box<dyn Any + Send>>,
}

unsafe extern "C" fn read_at<R: Read + Seek>(
    user: *mut c_void,
    offset: u64,
    dst: *mut c_void,
    len: usize,
) -> c_int {
    let source = &mut *(user as *mut Source<R>);
    // The library's buffer may be uninitialised; a slice must not be.
    ptr::write_bytes(dst as *mut u8, 0, len);
    let buf = slice::from_raw_parts_mut(dst as *mut u8, len);
    let inner = &mut source.inner;
    // A panic must not unwind through C: it is kept and resumed after the
    // library's call returns.
    match panic::catch_unwind(AssertUnwindSafe(|| {
        inner.seek(SeekFrom::Start(offset))?;
        inner.read_exact(buf)
    })) {
        Ok(Ok(())) => 0,
        Ok(Err(e)) => {
            source.error = Some(e);
            -1
        }
        Err(payload) => {
            source.panic = Some(payload);
            -1
        }
    }
}

/// The original bytes of a container at any offset, through `Read + Seek`,
/// decoding only the blocks a read touches (each checked against its
/// checksum); the container is read from `R` at the offsets it needs.
pub struct RangeReader<R: Read + Seek> {
    range: *mut sys::veskc_range,
    // Owned; the library keeps it as its user pointer until range_free.
    source: *mut Source<R>,
    info: ContainerInfo,
    pos: u64,
}

unsafe impl<R: Read + Seek + Send> Send for RangeReader<R> {}

impl<R: Read + Seek> RangeReader<R> {
    /// Opens the container `inner` holds (all of it, from offset 0 to its
    /// end), with the default options.
    pub fn new(inner: R) -> Result<Self> {
        Self::with_options(inner, &UnpackOptions::default())
    }

    pub fn with_options(mut inner: R, options: &UnpackOptions) -> Result<Self> {
        let size = inner
            .seek(SeekFrom::End(0))
            .map_err(|e| Error::Io(e.to_string()))?;
        let source = Box::into_raw(Box::new(Source {
            inner,
            error: None,
            panic: None,
        }));
        let c = options.to_c();
        let mut err = empty_error();
        let range =
            unsafe { sys::veskc_range_open(Some(read_at::<R>), source.cast(), size, &c, &mut err) };
        if range.is_null() {
            let source = unsafe { Box::from_raw(source) };
            if let Some(payload) = source.panic {
                panic::resume_unwind(payload);
            }
            return Err(match source.error {
                Some(e) => Error::Io(format!("{}: {e}", Error::from_c(&err))),
                None => Error::from_c(&err),
            });
        }
        let mut c_info = sys::veskc_container_info {
            struct_size: std::mem::size_of::<sys::veskc_container_info>(),
            ..Default::default()
        };
        // Cannot fail on an open reader and a set struct_size.
        unsafe { sys::veskc_range_info(range, &mut c_info) };
        let info = ContainerInfo {
            version: c_info.version,
            int_width: c_info.int_width,
            block_size: c_info.block_size,
            blocks: c_info.blocks,
            transformed: c_info.transformed,
            original_bytes: c_info.original_bytes,
            container_bytes: c_info.container_bytes,
        };
        Ok(RangeReader {
            range,
            source,
            info,
            pos: 0,
        })
    }

    pub fn info(&self) -> &ContainerInfo {
        &self.info
    }

    /// The original size.
    pub fn len(&self) -> u64 {
        self.info.original_bytes
    }

    pub fn is_empty(&self) -> bool {
        self.info.original_bytes == 0
    }

    pub fn get_ref(&self) -> &R {
        unsafe { &(*self.source).inner }
    }

    /// The failure of the last call, with the host's own I/O error where
    /// its reader failed.
    fn failure(&mut self, status: sys::veskc_status) -> Error {
        let source = unsafe { &mut *self.source };
        if let Some(payload) = source.panic.take() {
            panic::resume_unwind(payload);
        }
        let message = unsafe { c_text(sys::veskc_range_error(self.range)) };
        match source.error.take() {
            Some(e) => Error::Io(format!("{message}: {e}")),
            None => Error::from_status(status, message),
        }
    }

    /// Block `number` (0 to blocks - 1) from the index.
    pub fn block(&mut self, number: u64) -> Result<BlockInfo> {
        let mut b = sys::veskc_block_info {
            struct_size: std::mem::size_of::<sys::veskc_block_info>(),
            ..Default::default()
        };
        let status = unsafe { sys::veskc_range_block(self.range, number, &mut b) };
        if status != sys::VESKC_OK {
            return Err(self.failure(status));
        }
        Ok(BlockInfo {
            number: b.number,
            offset: b.offset,
            stored_bytes: b.stored_bytes,
            original_offset: b.original_offset,
            original_bytes: b.original_bytes,
            transformed: b.transformed != 0,
        })
    }

    /// Copies original bytes from `offset` into `buf`; how many: all of
    /// `buf`, fewer only where the original ends. Leaves the position alone.
    /// A failure names the block; the reader stays usable for other ranges.
    pub fn read_at(&mut self, offset: u64, buf: &mut [u8]) -> Result<usize> {
        let mut got = 0usize;
        let status = unsafe {
            sys::veskc_range_read(
                self.range,
                offset,
                buf.as_mut_ptr().cast(),
                buf.len(),
                &mut got,
            )
        };
        if status != sys::VESKC_OK {
            return Err(self.failure(status));
        }
        Ok(got)
    }
}

impl<R: Read + Seek> Read for RangeReader<R> {
    fn read(&mut self, buf: &mut [u8]) -> io::Result<usize> {
        let got = self.read_at(self.pos, buf)?;
        self.pos += got as u64;
        Ok(got)
    }
}

impl<R: Read + Seek> Seek for RangeReader<R> {
    fn seek(&mut self, to: SeekFrom) -> io::Result<u64> {
        let (base, delta) = match to {
            SeekFrom::Start(n) => {
                self.pos = n;
                return Ok(n);
            }
            SeekFrom::End(d) => (self.info.original_bytes, d),
            SeekFrom::Current(d) => (self.pos, d),
        };
        let to = if delta >= 0 {
            base.checked_add(delta as u64)
        } else {
            base.checked_sub(delta.unsigned_abs())
        };
        match to {
            Some(n) => {
                self.pos = n;
                Ok(n)
            }
            None => Err(io::Error::new(
                io::ErrorKind::InvalidInput,
                "seek before the start",
            )),
        }
    }
}

impl<R: Read + Seek> Drop for RangeReader<R> {
    fn drop(&mut self) {
        unsafe {
            sys::veskc_range_free(self.range);
            drop(Box::from_raw(self.source));
        }
    }
}
