package vesk

/*
#cgo pkg-config: veskc vesk_native
#include <veskc.h>
*/
import "C"

import (
	"errors"
	"sync/atomic"
)

// Sentinels for errors.Is. Every error this package returns for a failed
// library call is an *Error, which matches the sentinel of its status.
var (
	ErrInvalidArgument = errors.New("vesk: invalid argument")
	ErrNotContainer    = errors.New("vesk: not a .vesk container")
	ErrUnsupported     = errors.New("vesk: unsupported container version")
	ErrTruncated       = errors.New("vesk: truncated data")
	ErrCorrupt         = errors.New("vesk: corrupt data")
	ErrLimit           = errors.New("vesk: memory or output limit exceeded")
	ErrIO              = errors.New("vesk: read failed")
	ErrNoMemory        = errors.New("vesk: out of memory")
	// ErrInternal also stands for statuses the package's own sizing rules
	// out (a destination too small, a wrong size).
	ErrInternal = errors.New("vesk: internal error")
	ErrClosed   = errors.New("vesk: use of a closed stream")
)

// Error is a failed library call: its status, the library's message and,
// for a failing io.ReaderAt, the host's own error (Unwrap).
type Error struct {
	Status  int    // the library's status number (VESKC_*)
	Message string // the library's message
	cause   error
}

func (e *Error) Error() string {
	msg := "vesk: " + e.Message
	if e.cause != nil {
		msg += ": " + e.cause.Error()
	}
	return msg
}

// Is makes errors.Is(err, ErrCorrupt) and the like work.
func (e *Error) Is(target error) bool { return target == sentinel(e.Status) }

// Unwrap gives the host's error behind a failed read, if any.
func (e *Error) Unwrap() error { return e.cause }

func sentinel(status int) error {
	switch status {
	case C.VESKC_INVALID_ARGUMENT:
		return ErrInvalidArgument
	case C.VESKC_NOT_CONTAINER:
		return ErrNotContainer
	case C.VESKC_UNSUPPORTED:
		return ErrUnsupported
	case C.VESKC_TRUNCATED:
		return ErrTruncated
	case C.VESKC_CORRUPT:
		return ErrCorrupt
	case C.VESKC_LIMIT:
		return ErrLimit
	case C.VESKC_IO:
		return ErrIO
	case C.VESKC_NO_MEMORY:
		return ErrNoMemory
	}
	return ErrInternal
}

func errorOf(e *C.veskc_error) error {
	return &Error{Status: int(e.status), Message: C.GoString(&e.message[0])}
}

func statusError(status C.int, message *C.char) error {
	return &Error{Status: int(status), Message: C.GoString(message)}
}

// Contexts alive (each range reader's with its handle), and whether
// finalizers free forgotten ones: the tests turn them off so that a
// missing Close shows in the count.
var (
	liveContexts atomic.Int64
	safetyNet    = true
)
