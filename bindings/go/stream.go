package vesk

/*
#include "vesk_go.h"
*/
import "C"

import (
	"errors"
	"io"
	"runtime"
)

const streamBuffer = 1 << 20

// Writer packs what is written to it into a container on the underlying
// writer. Close finishes the container (its last block, index and footer);
// it does not close the underlying writer. A Writer is not safe for
// concurrent use.
type Writer struct {
	w   io.Writer
	ctx *C.veskc_pack_ctx
	buf []byte
	err error
}

// NewWriter starts a container on w with these options.
func NewWriter(w io.Writer, opts ...Option) (*Writer, error) {
	c, err := newConfig(opts)
	if err != nil {
		return nil, err
	}
	var e C.veskc_error
	ctx := C.veskc_pack_create(&c.pack, &e)
	if ctx == nil {
		return nil, errorOf(&e)
	}
	liveContexts.Add(1)
	z := &Writer{w: w, ctx: ctx, buf: make([]byte, streamBuffer)}
	if safetyNet {
		// Frees the context of a Writer never closed; Close is the way.
		runtime.SetFinalizer(z, (*Writer).free)
	}
	return z, nil
}

func (z *Writer) free() {
	if z.ctx != nil {
		C.veskc_pack_free(z.ctx)
		z.ctx = nil
		liveContexts.Add(-1)
	}
}

// step gives p to the context and writes out what it gives back, until p
// is taken and nothing is waiting.
func (z *Writer) step(p []byte, end C.int) (int, error) {
	if z.err != nil {
		return 0, z.err
	}
	if z.ctx == nil {
		return 0, ErrClosed
	}
	n := 0
	for {
		r := C.vesk_go_pack(z.ctx, ptr(p[n:]), C.size_t(len(p)-n), ptr(z.buf), C.size_t(len(z.buf)), end)
		n += int(r.in_pos)
		if r.status != C.VESKC_OK {
			z.err = statusError(r.status, C.veskc_pack_ctx_error(z.ctx))
			return n, z.err
		}
		if r.out_pos > 0 {
			if _, err := z.w.Write(z.buf[:r.out_pos]); err != nil {
				z.err = err
				return n, err
			}
		}
		if n == len(p) && r.pending == 0 {
			return n, nil
		}
	}
}

// Write packs p; whole blocks go to the underlying writer as they are done.
func (z *Writer) Write(p []byte) (int, error) {
	if len(p) == 0 {
		return 0, z.err
	}
	n, err := z.step(p, C.VESKC_CONTINUE)
	runtime.KeepAlive(z)
	return n, err
}

// Close finishes the container and frees the context. It returns the
// first error the Writer met.
func (z *Writer) Close() error {
	if z.ctx == nil {
		if z.err != nil {
			return z.err
		}
		return nil
	}
	_, err := z.step(nil, C.VESKC_END)
	z.free()
	runtime.SetFinalizer(z, nil)
	return err
}

// Reader unpacks a container (or several written one after another) read
// from the underlying reader. Each block's bytes are given out only after
// its checksum matched, and io.EOF only after the index and footer were
// checked. Close frees the context; it does not close the underlying
// reader. A Reader is not safe for concurrent use.
type Reader struct {
	r     io.Reader
	ctx   *C.veskc_unpack_ctx
	in    []byte
	out   []byte // WriteTo's
	start int    // in[start:end] is input not yet taken
	end   int
	eof   bool // the underlying reader ended: calls pass VESKC_END
	err   error
}

// NewReader starts reading a container from r.
func NewReader(r io.Reader, opts ...Option) (*Reader, error) {
	c, err := newConfig(opts)
	if err != nil {
		return nil, err
	}
	var e C.veskc_error
	ctx := C.veskc_unpack_create(&c.unpack, &e)
	if ctx == nil {
		return nil, errorOf(&e)
	}
	liveContexts.Add(1)
	z := &Reader{r: r, ctx: ctx, in: make([]byte, streamBuffer)}
	if safetyNet {
		runtime.SetFinalizer(z, (*Reader).free)
	}
	return z, nil
}

func (z *Reader) free() {
	if z.ctx != nil {
		C.veskc_unpack_free(z.ctx)
		z.ctx = nil
		liveContexts.Add(-1)
	}
}

// fill reads more input after what is left.
func (z *Reader) fill() error {
	if z.start > 0 {
		z.end = copy(z.in, z.in[z.start:z.end])
		z.start = 0
	}
	if z.end == len(z.in) {
		return &Error{Status: C.VESKC_INTERNAL, Message: "the unpacking context took no input from a full buffer"}
	}
	n, err := z.r.Read(z.in[z.end:])
	z.end += n
	if errors.Is(err, io.EOF) {
		z.eof = true
		return nil
	}
	if n == 0 && err == nil {
		return nil
	}
	return err
}

// Read gives the next original bytes.
func (z *Reader) Read(p []byte) (int, error) {
	n, err := z.read(p)
	runtime.KeepAlive(z)
	return n, err
}

func (z *Reader) read(p []byte) (int, error) {
	if z.err != nil {
		return 0, z.err
	}
	if z.ctx == nil {
		return 0, ErrClosed
	}
	if len(p) == 0 {
		return 0, nil
	}
	for {
		end := C.int(C.VESKC_CONTINUE)
		if z.eof {
			end = C.VESKC_END
		}
		in := z.in[z.start:z.end]
		r := C.vesk_go_unpack(z.ctx, ptr(in), C.size_t(len(in)), ptr(p), C.size_t(len(p)), end)
		z.start += int(r.in_pos)
		if r.status != C.VESKC_OK {
			z.err = statusError(r.status, C.veskc_unpack_ctx_error(z.ctx))
			return int(r.out_pos), z.err
		}
		if r.done != 0 && r.pending == 0 {
			// Whatever this call gave goes out first; io.EOF on the next.
			z.err = io.EOF
			if r.out_pos == 0 {
				return 0, io.EOF
			}
		}
		if r.out_pos > 0 {
			return int(r.out_pos), nil
		}
		if r.in_pos > 0 && z.start < z.end {
			continue
		}
		if z.eof {
			// Given the end and all input, the context neither finished
			// nor failed.
			z.err = &Error{Status: C.VESKC_INTERNAL, Message: "the unpacking context stopped before the end"}
			return 0, z.err
		}
		if err := z.fill(); err != nil {
			z.err = err
			return 0, err
		}
	}
}

// WriteTo writes the original to w in large pieces (io.Copy uses it: the
// 8 KiB reads io.Discard and others would make cost a call each).
func (z *Reader) WriteTo(w io.Writer) (int64, error) {
	if z.out == nil {
		z.out = make([]byte, streamBuffer)
	}
	var total int64
	for {
		n, err := z.Read(z.out)
		if n > 0 {
			m, werr := w.Write(z.out[:n])
			total += int64(m)
			if werr != nil {
				return total, werr
			}
		}
		if err == io.EOF {
			return total, nil
		}
		if err != nil {
			return total, err
		}
	}
}

// Close frees the context.
func (z *Reader) Close() error {
	z.free()
	runtime.SetFinalizer(z, nil)
	return nil
}
