use std::ffi::CStr;
use std::fmt;
use std::io;
use std::os::raw::c_char;

use veskc_sys as sys;

/// A failure of the library, with its message ("block 3: checksum
/// mismatch", ...). One variant per status of the C interface, plus
/// `Malformed` for the transforms, which have statuses but no messages.
#[derive(Clone, Debug, PartialEq, Eq)]
#[non_exhaustive]
pub enum Error {
    InvalidArgument(String),
    NotContainer(String),
    Unsupported(String),
    Truncated(String),
    Corrupt(String),
    Limit(String),
    DstTooSmall(String),
    WrongSize(String),
    Io(String),
    NoMemory(String),
    Internal(String),
    /// Not a valid STX1 stream (or channels), or not of the stated length.
    Malformed(String),
    /// A status this crate does not know (a newer library).
    Other(i32, String),
}

pub type Result<T> = std::result::Result<T, Error>;

impl Error {
    /// The library's message.
    pub fn message(&self) -> &str {
        match self {
            Error::InvalidArgument(m)
            | Error::NotContainer(m)
            | Error::Unsupported(m)
            | Error::Truncated(m)
            | Error::Corrupt(m)
            | Error::Limit(m)
            | Error::DstTooSmall(m)
            | Error::WrongSize(m)
            | Error::Io(m)
            | Error::NoMemory(m)
            | Error::Internal(m)
            | Error::Malformed(m)
            | Error::Other(_, m) => m,
        }
    }

    pub(crate) fn from_status(status: sys::veskc_status, message: String) -> Error {
        match status {
            sys::VESKC_INVALID_ARGUMENT => Error::InvalidArgument(message),
            sys::VESKC_NOT_CONTAINER => Error::NotContainer(message),
            sys::VESKC_UNSUPPORTED => Error::Unsupported(message),
            sys::VESKC_TRUNCATED => Error::Truncated(message),
            sys::VESKC_CORRUPT => Error::Corrupt(message),
            sys::VESKC_LIMIT => Error::Limit(message),
            sys::VESKC_DST_TOO_SMALL => Error::DstTooSmall(message),
            sys::VESKC_WRONG_SIZE => Error::WrongSize(message),
            sys::VESKC_IO => Error::Io(message),
            sys::VESKC_NO_MEMORY => Error::NoMemory(message),
            sys::VESKC_INTERNAL => Error::Internal(message),
            other => Error::Other(other, message),
        }
    }

    /// From a filled `veskc_error`.
    pub(crate) fn from_c(err: &sys::veskc_error) -> Error {
        // The library always NUL-terminates it; a zeroed struct reads as "".
        let message = unsafe { c_text(err.message.as_ptr()) };
        Error::from_status(err.status, message)
    }

    fn io_kind(&self) -> io::ErrorKind {
        match self {
            Error::InvalidArgument(_) => io::ErrorKind::InvalidInput,
            Error::Truncated(_) => io::ErrorKind::UnexpectedEof,
            Error::NoMemory(_) => io::ErrorKind::OutOfMemory,
            Error::Io(_) | Error::Internal(_) | Error::Other(..) => io::ErrorKind::Other,
            _ => io::ErrorKind::InvalidData,
        }
    }
}

/// Copies a C string the library owns; NULL reads as "".
pub(crate) unsafe fn c_text(p: *const c_char) -> String {
    if p.is_null() {
        return String::new();
    }
    CStr::from_ptr(p).to_string_lossy().into_owned()
}

pub(crate) fn empty_error() -> sys::veskc_error {
    sys::veskc_error {
        status: sys::VESKC_OK,
        message: [0; sys::VESKC_MESSAGE_SIZE],
    }
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str(self.message())
    }
}

impl std::error::Error for Error {}

/// For the `Read`/`Write` implementations: the `Error` stays inside, for
/// `io::Error::get_ref` and `downcast`.
impl From<Error> for io::Error {
    fn from(e: Error) -> io::Error {
        io::Error::new(e.io_kind(), e)
    }
}
