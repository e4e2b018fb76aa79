package vesk

/*
#include <veskc.h>
*/
import "C"

import "fmt"

// Transform says which blocks go through the library's transform.
type Transform uint32

const (
	TransformAuto   Transform = C.VESKC_TRANSFORM_AUTO   // kept per block where it makes it smaller
	TransformAlways Transform = C.VESKC_TRANSFORM_ALWAYS // every block
	TransformNever  Transform = C.VESKC_TRANSFORM_NEVER  // Zstandard alone
)

// An Option changes one setting from the library's default. Each call takes
// the options that apply to it and ignores the rest (a level when
// unpacking, a memory limit when packing).
type Option func(*config)

type config struct {
	pack   C.veskc_pack_options
	unpack C.veskc_unpack_options
	err    error
}

// The library's defaults, read once.
var defaultPack, defaultUnpack = func() (C.veskc_pack_options, C.veskc_unpack_options) {
	var p C.veskc_pack_options
	var u C.veskc_unpack_options
	C.veskc_pack_options_init(&p)
	C.veskc_unpack_options_init(&u)
	return p, u
}()

func newConfig(opts []Option) (*config, error) {
	c := &config{pack: defaultPack, unpack: defaultUnpack}
	for _, o := range opts {
		o(c)
	}
	return c, c.err
}

func (c *config) fail(format string, args ...any) {
	if c.err == nil {
		c.err = &Error{Status: C.VESKC_INVALID_ARGUMENT, Message: fmt.Sprintf(format, args...)}
	}
}

func nonNegative(c *config, name string, v int64) bool {
	if v < 0 {
		c.fail("%s must not be negative, got %d", name, v)
		return false
	}
	return true
}

// WithLevel sets the Zstandard level.
func WithLevel(level int) Option {
	return func(c *config) { c.pack.level = C.int32_t(level) }
}

// WithTransform sets which blocks are transformed.
func WithTransform(t Transform) Option {
	return func(c *config) { c.pack.transform = C.uint32_t(t) }
}

// WithIntWidth packs little-endian integers of 2, 4 or 8 bytes through the
// delta filter; 0 is text.
func WithIntWidth(width int) Option {
	return func(c *config) {
		if nonNegative(c, "int width", int64(width)) {
			c.pack.int_width = C.uint32_t(width)
		}
	}
}

// WithBlockSize sets the bytes per block (1 MiB to 128 MiB).
func WithBlockSize(n int64) Option {
	return func(c *config) {
		if nonNegative(c, "block size", n) {
			c.pack.block_size = C.uint64_t(n)
		}
	}
}

// WithThreads caps the library's workers, packing and unpacking; 0 is one
// per available core.
func WithThreads(n int) Option {
	return func(c *config) {
		if nonNegative(c, "threads", int64(n)) {
			c.pack.threads = C.uint32_t(n)
			c.unpack.threads = C.uint32_t(n)
		}
	}
}

// WithMaxEntries sets the text dictionary's limit.
func WithMaxEntries(n int) Option {
	return func(c *config) {
		if nonNegative(c, "max entries", int64(n)) {
			c.pack.max_entries = C.uint64_t(n)
		}
	}
}

// WithSampleBytes sets the bytes of each block in which tokens are counted
// (0: all of it).
func WithSampleBytes(n int64) Option {
	return func(c *config) {
		if nonNegative(c, "sample bytes", n) {
			c.pack.sample_bytes = C.uint64_t(n)
		}
	}
}

// WithMemoryLimit caps the memory a reader takes.
func WithMemoryLimit(n uint64) Option {
	return func(c *config) { c.unpack.memory_limit = C.uint64_t(n) }
}

// WithMaxOutput refuses (ErrLimit) a container holding more original bytes;
// 0 is no limit. Set it for data from untrusted sources.
func WithMaxOutput(n uint64) Option {
	return func(c *config) { c.unpack.max_output = C.uint64_t(n) }
}
