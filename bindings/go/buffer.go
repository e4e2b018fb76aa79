package vesk

/*
#include <stdlib.h>

#include "vesk_go.h"
*/
import "C"

import (
	"fmt"
	"math"
	"unsafe"
)

// ptr is a slice's first byte, or nil for an empty slice (the library
// accepts NULL with a size of 0).
func ptr(b []byte) unsafe.Pointer {
	if len(b) == 0 {
		return nil
	}
	return unsafe.Pointer(&b[0])
}

// CompressBound is the largest container Compress can write for n bytes of
// input with these options.
func CompressBound(n int, opts ...Option) (int, error) {
	c, err := newConfig(opts)
	if err != nil {
		return 0, err
	}
	var e C.veskc_error
	bound := C.veskc_compress_bound(C.uint64_t(n), &c.pack, &e)
	if bound == 0 {
		return 0, errorOf(&e)
	}
	if uint64(bound) > math.MaxInt {
		return 0, &Error{Status: C.VESKC_LIMIT, Message: fmt.Sprintf("a container of %d bytes does not fit a slice", uint64(bound))}
	}
	return int(bound), nil
}

// Compress packs src into a .vesk container.
func Compress(src []byte, opts ...Option) ([]byte, error) {
	c, err := newConfig(opts)
	if err != nil {
		return nil, err
	}
	var e C.veskc_error
	r := C.vesk_go_compress(ptr(src), C.size_t(len(src)), &c.pack, &e)
	if r.status != C.VESKC_OK {
		return nil, errorOf(&e)
	}
	defer C.free(r.data)
	// append, unlike make and copy, does not zero what it copies over.
	return append([]byte(nil), unsafe.Slice((*byte)(r.data), int(r.size))...), nil
}

// DecompressedSize is the original size of the container(s) in src, from
// the index, without decompressing.
func DecompressedSize(src []byte) (uint64, error) {
	var e C.veskc_error
	var size C.uint64_t
	if C.veskc_decompressed_size(ptr(src), C.size_t(len(src)), &size, &e) != C.VESKC_OK {
		return 0, errorOf(&e)
	}
	return uint64(size), nil
}

// Decompress unpacks the container(s) in src, checking every checksum. The
// result is sized from the index before anything is decoded: set
// WithMaxOutput for data from untrusted sources.
func Decompress(src []byte, opts ...Option) ([]byte, error) {
	c, err := newConfig(opts)
	if err != nil {
		return nil, err
	}
	var e C.veskc_error
	var n C.uint64_t
	if C.veskc_decompressed_size(ptr(src), C.size_t(len(src)), &n, &e) != C.VESKC_OK {
		return nil, errorOf(&e)
	}
	size := uint64(n)
	if limit := uint64(c.unpack.max_output); (limit != 0 && size > limit) || size > math.MaxInt {
		return nil, &Error{Status: C.VESKC_LIMIT, Message: fmt.Sprintf("the container holds %d original bytes, more than allowed", size)}
	}
	dst := make([]byte, int(size))
	if C.veskc_decompress(ptr(dst), C.size_t(len(dst)), ptr(src), C.size_t(len(src)), &c.unpack, &e) != C.VESKC_OK {
		return nil, errorOf(&e)
	}
	return dst, nil
}

// Verify decodes and checks the container(s) in src as Decompress does,
// keeping nothing.
func Verify(src []byte, opts ...Option) error {
	c, err := newConfig(opts)
	if err != nil {
		return err
	}
	var e C.veskc_error
	if C.veskc_verify(ptr(src), C.size_t(len(src)), &c.unpack, &e) != C.VESKC_OK {
		return errorOf(&e)
	}
	return nil
}

// Version is the library's version ("MAJOR.MINOR.PATCH").
func Version() string { return C.GoString(C.veskc_version_string()) }
