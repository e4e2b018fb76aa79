package vesk

/*
#include "vesk_go.h"
*/
import "C"

import (
	"errors"
	"fmt"
	"io"
	"runtime"
	"runtime/cgo"
	"sync"
	"unsafe"
)

// ContainerInfo is a container's layout, read from its header and index.
type ContainerInfo struct {
	Version        int    // format version
	IntWidth       int    // 0: text; 2, 4 or 8: integers of that width
	BlockSize      uint64 // 0 for version 1
	Blocks         uint64
	Transformed    uint64 // blocks stored transformed
	OriginalBytes  uint64
	ContainerBytes uint64
}

// BlockInfo is one block's place in the container and in the original.
type BlockInfo struct {
	Number         uint64
	Offset         uint64 // of its header in the container
	StoredBytes    uint64 // its header and frame
	OriginalOffset uint64
	OriginalBytes  uint64
	Transformed    bool
}

// source is what the library's read_at calls through a cgo.Handle.
type source struct {
	r   io.ReaderAt
	err error // the host's last read error, for the message
}

//export goVeskReadAt
func goVeskReadAt(handle C.uintptr_t, offset C.uint64_t, dst unsafe.Pointer, n C.size_t) (status C.int) {
	s := cgo.Handle(handle).Value().(*source)
	defer func() {
		// A panic must not unwind through the library's frames.
		if p := recover(); p != nil {
			s.err = fmt.Errorf("read_at panicked: %v", p)
			status = 1
		}
	}()
	if n == 0 {
		return 0
	}
	if uint64(offset) > 1<<63-1 {
		s.err = fmt.Errorf("offset %d out of range", uint64(offset))
		return 1
	}
	got, err := s.r.ReadAt(unsafe.Slice((*byte)(dst), int(n)), int64(offset))
	if got == int(n) {
		return 0
	}
	if err == nil || errors.Is(err, io.EOF) {
		err = io.ErrUnexpectedEOF
	}
	s.err = err
	return 1
}

// RangeReader reads the original bytes at any offset of a container held
// by an io.ReaderAt, decoding only the blocks a read touches (each checked
// against its checksum). It is an io.ReadSeeker and an io.ReaderAt; its
// methods may be called from several goroutines (they take turns).
type RangeReader struct {
	mu     sync.Mutex
	rng    *C.veskc_range
	handle cgo.Handle
	src    *source
	size   int64 // of the original
	pos    int64
}

// NewRangeReader opens the container of size bytes held by r. It reads and
// checks the header and index only.
func NewRangeReader(r io.ReaderAt, size int64, opts ...Option) (*RangeReader, error) {
	c, err := newConfig(opts)
	if err != nil {
		return nil, err
	}
	if size < 0 {
		return nil, &Error{Status: C.VESKC_INVALID_ARGUMENT, Message: fmt.Sprintf("negative size %d", size)}
	}
	src := &source{r: r}
	h := cgo.NewHandle(src)
	var e C.veskc_error
	rng := C.vesk_go_range_open(C.uintptr_t(h), C.uint64_t(size), &c.unpack, &e)
	if rng == nil {
		h.Delete()
		err := errorOf(&e).(*Error)
		err.cause = src.err
		return nil, err
	}
	liveContexts.Add(1)
	z := &RangeReader{rng: rng, handle: h, src: src}
	info := z.Info()
	if info.OriginalBytes > 1<<63-1 {
		z.Close()
		return nil, &Error{Status: C.VESKC_LIMIT, Message: fmt.Sprintf("an original of %d bytes", info.OriginalBytes)}
	}
	z.size = int64(info.OriginalBytes)
	if safetyNet {
		runtime.SetFinalizer(z, (*RangeReader).Close)
	}
	return z, nil
}

func (z *RangeReader) fail(status C.veskc_status) error {
	err := &Error{Status: int(status), Message: C.GoString(C.veskc_range_error(z.rng))}
	if status == C.VESKC_IO {
		err.cause = z.src.err
	}
	z.src.err = nil
	return err
}

// Size is the original's size.
func (z *RangeReader) Size() int64 { return z.size }

// Info is the container's layout.
func (z *RangeReader) Info() ContainerInfo {
	z.mu.Lock()
	defer z.mu.Unlock()
	if z.rng == nil {
		return ContainerInfo{}
	}
	ci := C.veskc_container_info{struct_size: C.sizeof_veskc_container_info}
	if C.veskc_range_info(z.rng, &ci) != C.VESKC_OK {
		return ContainerInfo{}
	}
	return ContainerInfo{
		Version: int(ci.version), IntWidth: int(ci.int_width), BlockSize: uint64(ci.block_size),
		Blocks: uint64(ci.blocks), Transformed: uint64(ci.transformed),
		OriginalBytes: uint64(ci.original_bytes), ContainerBytes: uint64(ci.container_bytes),
	}
}

// Block is block number n's place (0 to Info().Blocks - 1).
func (z *RangeReader) Block(n uint64) (BlockInfo, error) {
	z.mu.Lock()
	defer z.mu.Unlock()
	if z.rng == nil {
		return BlockInfo{}, ErrClosed
	}
	bi := C.veskc_block_info{struct_size: C.sizeof_veskc_block_info}
	if st := C.veskc_range_block(z.rng, C.uint64_t(n), &bi); st != C.VESKC_OK {
		return BlockInfo{}, z.fail(st)
	}
	return BlockInfo{
		Number: uint64(bi.number), Offset: uint64(bi.offset), StoredBytes: uint64(bi.stored_bytes),
		OriginalOffset: uint64(bi.original_offset), OriginalBytes: uint64(bi.original_bytes),
		Transformed: bi.transformed != 0,
	}, nil
}

// readAt fills p from off; the caller holds mu.
func (z *RangeReader) readAt(p []byte, off int64) (int, error) {
	if z.rng == nil {
		return 0, ErrClosed
	}
	if off < 0 {
		return 0, &Error{Status: C.VESKC_INVALID_ARGUMENT, Message: fmt.Sprintf("negative offset %d", off)}
	}
	var got C.size_t
	if st := C.veskc_range_read(z.rng, C.uint64_t(off), ptr(p), C.size_t(len(p)), &got); st != C.VESKC_OK {
		return 0, z.fail(st)
	}
	if int(got) < len(p) {
		return int(got), io.EOF
	}
	return int(got), nil
}

// ReadAt reads len(p) original bytes from off (io.EOF where the original
// ends first).
func (z *RangeReader) ReadAt(p []byte, off int64) (int, error) {
	z.mu.Lock()
	defer z.mu.Unlock()
	return z.readAt(p, off)
}

// Read reads from the current offset.
func (z *RangeReader) Read(p []byte) (int, error) {
	z.mu.Lock()
	defer z.mu.Unlock()
	if z.pos >= z.size && z.rng != nil {
		return 0, io.EOF
	}
	if len(p) == 0 {
		return 0, nil
	}
	n, err := z.readAt(p, z.pos)
	z.pos += int64(n)
	if err == io.EOF && n > 0 {
		err = nil
	}
	return n, err
}

// Seek sets the offset of the next Read.
func (z *RangeReader) Seek(offset int64, whence int) (int64, error) {
	z.mu.Lock()
	defer z.mu.Unlock()
	switch whence {
	case io.SeekStart:
	case io.SeekCurrent:
		offset += z.pos
	case io.SeekEnd:
		offset += z.size
	default:
		return 0, &Error{Status: C.VESKC_INVALID_ARGUMENT, Message: fmt.Sprintf("whence %d", whence)}
	}
	if offset < 0 {
		return 0, &Error{Status: C.VESKC_INVALID_ARGUMENT, Message: fmt.Sprintf("seek to negative offset %d", offset)}
	}
	z.pos = offset
	return offset, nil
}

// Close frees the reader. It does not close the io.ReaderAt.
func (z *RangeReader) Close() error {
	z.mu.Lock()
	defer z.mu.Unlock()
	if z.rng != nil {
		C.veskc_range_free(z.rng)
		z.rng = nil
		z.handle.Delete()
		liveContexts.Add(-1)
		runtime.SetFinalizer(z, nil)
	}
	return nil
}
