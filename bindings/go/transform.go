package vesk

/*
#include <vesk_native.h>
#include <veskc.h>
*/
import "C"

import (
	"bytes"
	"fmt"
)

// The library's transforms alone, for hosts that run their own Zstandard
// (or none) around them. The container calls them per block; these calls
// make no container.

func nativeError(status C.vesk_status, what string) error {
	switch status {
	case C.STATUS_OK:
		return nil
	case C.STATUS_INVALID_ARGUMENT:
		return &Error{Status: C.VESKC_INVALID_ARGUMENT, Message: what + ": invalid argument"}
	case C.STATUS_MALFORMED_INPUT:
		return &Error{Status: C.VESKC_CORRUPT, Message: what + ": malformed STX1 stream or wrong text length"}
	}
	return &Error{Status: C.VESKC_INTERNAL, Message: fmt.Sprintf("%s: status %d", what, int(status))}
}

func bytesPtr(b []byte) *C.uint8_t {
	return (*C.uint8_t)(ptr(b))
}

// EncodeText encodes text as an STX1 stream: recurring identifier-like
// tokens become two-byte references to a dictionary of at most
// WithMaxEntries entries, counted in WithSampleBytes of the text (the
// container's defaults otherwise). DecodeText needs len(text) back.
func EncodeText(text []byte, opts ...Option) ([]byte, error) {
	c, err := newConfig(opts)
	if err != nil {
		return nil, err
	}
	// Enough for any text: its bytes, the header, and one more per 0xFF.
	out := make([]byte, len(text)+6+bytes.Count(text, []byte{0xFF}))
	var n C.size_t
	// An empty slice is given a valid pointer: these calls refuse NULL.
	in := text
	if len(in) == 0 {
		in = out
	}
	st := C.vesk_structured_text_encode(bytesPtr(in), C.size_t(len(text)), C.size_t(c.pack.max_entries),
		C.size_t(c.pack.sample_bytes), bytesPtr(out), C.size_t(len(out)), &n)
	if err := nativeError(st, "encode text"); err != nil {
		return nil, err
	}
	return out[:n:n], nil
}

// DecodeText decodes an STX1 stream into its text of exactly textLen bytes
// (ErrCorrupt for a malformed stream or another length).
func DecodeText(stream []byte, textLen int) ([]byte, error) {
	if textLen < 0 || uint64(textLen) > uint64(len(stream))*C.VESK_STRUCTURED_TEXT_MAX_EXPANSION {
		return nil, &Error{Status: C.VESKC_CORRUPT, Message: fmt.Sprintf("decode text: a stream of %d bytes cannot hold %d bytes of text", len(stream), textLen)}
	}
	out := make([]byte, textLen, textLen+1)
	in := stream
	if len(in) == 0 {
		in = out[:1]
	}
	st := C.vesk_structured_text_decode(bytesPtr(in), C.size_t(len(stream)), bytesPtr(out[:1]), C.size_t(textLen))
	if err := nativeError(st, "decode text"); err != nil {
		return nil, err
	}
	return out, nil
}

// DeltaTranspose delta-codes little-endian 32-bit words and splits the
// differences into four byte planes; trailing bytes are kept as they are.
func DeltaTranspose(words []byte) []byte {
	out := make([]byte, len(words))
	if len(words) > 0 {
		C.vesk_delta_transpose(bytesPtr(words), C.size_t(len(words)), bytesPtr(out))
	}
	return out
}

// InverseDeltaTranspose undoes DeltaTranspose.
func InverseDeltaTranspose(planes []byte) []byte {
	out := make([]byte, len(planes))
	if len(planes) > 0 {
		C.vesk_inverse_delta_transpose(bytesPtr(planes), C.size_t(len(planes)), bytesPtr(out))
	}
	return out
}
