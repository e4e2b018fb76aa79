package vesk

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"math/rand"
	"os"
	"os/exec"
	"path/filepath"
	"runtime"
	"sort"
	"strings"
	"sync"
	"testing"
	"testing/iotest"
	"time"
)

const mib = 1 << 20

var (
	_ io.WriteCloser = (*Writer)(nil)
	_ io.ReadCloser  = (*Reader)(nil)
	_ io.WriterTo    = (*Reader)(nil)
	_ io.ReadSeeker  = (*RangeReader)(nil)
	_ io.ReaderAt    = (*RangeReader)(nil)
	_ io.Closer      = (*RangeReader)(nil)
)

func TestMain(m *testing.M) {
	// Without finalizers a context that a path forgets to free stays
	// counted, and the count must be back to 0 once every test closed
	// what it opened.
	safetyNet = false
	code := m.Run()
	if n := liveContexts.Load(); n != 0 {
		fmt.Fprintf(os.Stderr, "%d contexts were never freed\n", n)
		code = 1
	}
	os.Exit(code)
}

func env(t testing.TB, name string) string {
	v := os.Getenv(name)
	if v == "" {
		t.Fatalf("%s is not set (see README.md)", name)
	}
	return v
}

func readFile(t testing.TB, path string) []byte {
	b, err := os.ReadFile(path)
	if err != nil {
		t.Fatal(err)
	}
	return b
}

type vector struct {
	Container   string               `json:"container"`
	Original    [][2]json.RawMessage `json:"original"`
	WrittenWith map[string]any       `json:"written_with"`
}

func vectors(t testing.TB) (string, []vector) {
	dir := env(t, "VESK_FIXTURES")
	var doc struct{ Vectors []vector }
	if err := json.Unmarshal(readFile(t, filepath.Join(dir, "vectors.json")), &doc); err != nil {
		t.Fatal(err)
	}
	if len(doc.Vectors) == 0 {
		t.Fatal("vectors.json lists no container")
	}
	return dir, doc.Vectors
}

// original is the inputs one after another, each repeated to its size (0:
// as it is).
func (v vector) original(t testing.TB, dir string) []byte {
	var out []byte
	for _, in := range v.Original {
		var name string
		var size int
		if err := json.Unmarshal(in[0], &name); err != nil {
			t.Fatal(err)
		}
		if err := json.Unmarshal(in[1], &size); err != nil {
			t.Fatal(err)
		}
		data := readFile(t, filepath.Join(dir, name))
		if size == 0 {
			out = append(out, data...)
			continue
		}
		for n := 0; n < size; n += len(data) {
			out = append(out, data[:min(len(data), size-n)]...)
		}
	}
	return out
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

// options turns written_with into Options; absent keys keep the defaults.
func (v vector) options(t testing.TB) []Option {
	var opts []Option
	for key, value := range v.WrittenWith {
		switch key {
		case "transform":
			opts = append(opts, WithTransform(map[string]Transform{
				"auto": TransformAuto, "always": TransformAlways, "never": TransformNever}[value.(string)]))
			continue
		}
		n := int(value.(float64))
		switch key {
		case "level":
			opts = append(opts, WithLevel(n))
		case "int_width":
			opts = append(opts, WithIntWidth(n))
		case "block_size":
			opts = append(opts, WithBlockSize(int64(n)))
		case "max_entries":
			opts = append(opts, WithMaxEntries(n))
		case "sample_bytes":
			opts = append(opts, WithSampleBytes(int64(n)))
		default:
			t.Fatalf("unknown option %q", key)
		}
	}
	return opts
}

// writeInPieces packs data through a Writer in pieces of uneven sizes.
func writeInPieces(t testing.TB, data []byte, piece int, opts ...Option) []byte {
	var buf bytes.Buffer
	w, err := NewWriter(&buf, opts...)
	if err != nil {
		t.Fatal(err)
	}
	for i, n := 0, 0; n < len(data); i++ {
		k := min(len(data)-n, piece+i%3*piece/2)
		if _, err := w.Write(data[n : n+k]); err != nil {
			t.Fatal(err)
		}
		n += k
	}
	if err := w.Close(); err != nil {
		t.Fatal(err)
	}
	if err := w.Close(); err != nil {
		t.Fatalf("a second Close: %v", err)
	}
	return buf.Bytes()
}

// readAll unpacks through a Reader fed from r.
func readAll(r io.Reader, opts ...Option) ([]byte, error) {
	z, err := NewReader(r, opts...)
	if err != nil {
		return nil, err
	}
	defer z.Close()
	return io.ReadAll(z)
}

func openRange(t testing.TB, container []byte, opts ...Option) *RangeReader {
	r, err := NewRangeReader(bytes.NewReader(container), int64(len(container)), opts...)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { r.Close() })
	return r
}

// checkDecodes reads container back every way the package offers.
func checkDecodes(t *testing.T, container, want []byte) {
	t.Helper()
	got, err := Decompress(container)
	if err != nil || !bytes.Equal(got, want) {
		t.Fatalf("Decompress: %d bytes, %v; want %d bytes", len(got), err, len(want))
	}
	if err := Verify(container); err != nil {
		t.Fatalf("Verify: %v", err)
	}
	// Small pieces of input: every block arrives over many calls.
	got, err = readAll(iotest.HalfReader(bytes.NewReader(container)))
	if err != nil || !bytes.Equal(got, want) {
		t.Fatalf("Reader: %d bytes, %v; want %d bytes", len(got), err, len(want))
	}
	z, err := NewReader(bytes.NewReader(container))
	if err != nil {
		t.Fatal(err)
	}
	var buf bytes.Buffer
	n, err := io.Copy(&buf, z) // through WriteTo
	z.Close()
	if err != nil || n != int64(len(want)) || !bytes.Equal(buf.Bytes(), want) {
		t.Fatalf("Reader.WriteTo: %d bytes, %v; want %d bytes", n, err, len(want))
	}
	r := openRange(t, container)
	if r.Size() != int64(len(want)) {
		t.Fatalf("RangeReader.Size %d, want %d", r.Size(), len(want))
	}
	got, err = io.ReadAll(r)
	if err != nil || !bytes.Equal(got, want) {
		t.Fatalf("RangeReader.Read: %d bytes, %v; want %d bytes", len(got), err, len(want))
	}
	rng := rand.New(rand.NewSource(int64(len(want))))
	for i := 0; i < 20 && len(want) > 0; i++ {
		off := rng.Intn(len(want))
		p := make([]byte, rng.Intn(3*mib/2)+1)
		n, err := r.ReadAt(p, int64(off))
		end := min(len(want), off+len(p))
		if n != end-off || !bytes.Equal(p[:n], want[off:end]) {
			t.Fatalf("ReadAt(%d bytes at %d): %d bytes, wrong", len(p), off, n)
		}
		if (end < off+len(p)) != (err == io.EOF) || (err != nil && err != io.EOF) {
			t.Fatalf("ReadAt(%d bytes at %d of %d): %v", len(p), off, len(want), err)
		}
	}
}

func TestStoredContainersDecode(t *testing.T) {
	dir, vs := vectors(t)
	for _, v := range vs {
		v := v
		t.Run(v.Container, func(t *testing.T) {
			checkDecodes(t, readFile(t, filepath.Join(dir, v.Container)), v.original(t, dir))
		})
	}
}

func TestStoredContainersWrittenByteIdentically(t *testing.T) {
	dir, vs := vectors(t)
	for _, v := range vs {
		if v.WrittenWith == nil {
			continue
		}
		v := v
		t.Run("writes_"+v.Container, func(t *testing.T) {
			want := readFile(t, filepath.Join(dir, v.Container))
			original := v.original(t, dir)
			got, err := Compress(original, v.options(t)...)
			if err != nil || !bytes.Equal(got, want) {
				t.Fatalf("Compress: %d bytes, %v; stored %d bytes", len(got), err, len(want))
			}
			if got := writeInPieces(t, original, 1000, v.options(t)...); !bytes.Equal(got, want) {
				t.Fatalf("Writer: %d bytes; stored %d bytes", len(got), len(want))
			}
		})
	}
}

// realText is the start of the system's headers: real text this project
// did not make.
func realText(t testing.TB, size int) []byte {
	var names []string
	filepath.Walk("/usr/include", func(path string, info os.FileInfo, err error) error {
		if err == nil && info.Mode().IsRegular() && strings.HasSuffix(path, ".h") {
			names = append(names, path)
		}
		return nil
	})
	sort.Strings(names)
	var out []byte
	for _, name := range names {
		if len(out) >= size {
			break
		}
		if b, err := os.ReadFile(name); err == nil {
			out = append(out, b...)
		}
	}
	if len(out) < size {
		t.Fatalf("/usr/include holds %d bytes of headers, want %d", len(out), size)
	}
	return out[:size]
}

func TestRoundTrips(t *testing.T) {
	text := realText(t, 3*mib+12345)
	words := DeltaTranspose(text) // bytes with no text in them
	small := []Option{WithBlockSize(mib)}
	cases := []struct {
		name string
		data []byte
		opts []Option
	}{
		{"empty", nil, nil},
		{"one_byte", text[:1], nil},
		{"one_block", text[:mib], small},
		{"several_blocks", text, small},
		{"ints8_several_blocks", words[:2*mib+8*1001+3], append([]Option{WithIntWidth(8), WithLevel(6)}, small...)},
		{"never_transformed", text[:mib+1], []Option{WithBlockSize(mib), WithTransform(TransformNever), WithThreads(1)}},
	}
	for _, c := range cases {
		c := c
		t.Run(c.name, func(t *testing.T) {
			packed, err := Compress(c.data, c.opts...)
			if err != nil {
				t.Fatal(err)
			}
			checkDecodes(t, packed, c.data)
			if got := writeInPieces(t, c.data, 300*1024, c.opts...); !bytes.Equal(got, packed) {
				t.Fatalf("Writer made %d bytes, Compress %d", len(got), len(packed))
			}
			bound, err := CompressBound(len(c.data), c.opts...)
			if err != nil || bound < len(packed) {
				t.Fatalf("CompressBound %d (%v) below %d", bound, err, len(packed))
			}
			info := openRange(t, packed).Info()
			if info.OriginalBytes != uint64(len(c.data)) || info.ContainerBytes != uint64(len(packed)) {
				t.Fatalf("Info %+v", info)
			}
		})
	}
}

// The tool and the binding write the same bytes for the same options.
func TestSameBytesAsTheTool(t *testing.T) {
	tool := env(t, "VESK_TOOL")
	text := realText(t, 5*mib+7)
	for _, args := range [][]string{{}, {"-B", "1M", "-9"}} {
		cmd := exec.Command(tool, append(args, "-c")...)
		cmd.Stdin = bytes.NewReader(text)
		want, err := cmd.Output()
		if err != nil {
			t.Fatalf("%s %v: %v", tool, args, err)
		}
		var opts []Option
		if len(args) > 0 {
			opts = []Option{WithBlockSize(mib), WithLevel(9)}
		}
		got, err := Compress(text, opts...)
		if err != nil || !bytes.Equal(got, want) {
			t.Fatalf("%v: Compress %d bytes (%v), the tool %d", args, len(got), err, len(want))
		}
	}
}

// damaged versions of a container of several blocks, and the error each
// way of reading must give. Bytes given out before the error must be the
// original's.
func TestDamagedContainers(t *testing.T) {
	original := realText(t, 2*mib+100)
	good, err := Compress(original, WithBlockSize(mib))
	if err != nil {
		t.Fatal(err)
	}
	b1, err := openRange(t, good).Block(1)
	if err != nil {
		t.Fatal(err)
	}
	flip := func(at int) []byte {
		b := append([]byte(nil), good...)
		b[at] ^= 0x20
		return b
	}
	// A range reader is told the container's size, so a container cut
	// short is one without a footer at its end: corrupt, not truncated.
	cases := []struct {
		name      string
		data      []byte
		want      error
		rangeOpen error // the range reader's error at open (nil: at reading block 1)
	}{
		{"truncated_by_one_byte", good[:len(good)-1], ErrTruncated, ErrCorrupt},
		{"truncated_in_block_1", good[:b1.Offset+b1.StoredBytes/2], ErrTruncated, ErrCorrupt},
		{"flipped_byte_in_block_1", flip(int(b1.Offset + b1.StoredBytes/2)), ErrCorrupt, nil},
		{"flipped_first_byte", flip(0), ErrNotContainer, ErrNotContainer},
		{"empty", nil, ErrTruncated, ErrTruncated},
	}
	check := func(t *testing.T, how string, err error, want error) {
		t.Helper()
		var e *Error
		if !errors.Is(err, want) || !errors.As(err, &e) {
			t.Fatalf("%s: %v, want %v", how, err, want)
		}
		if e.Message == "" || !strings.Contains(err.Error(), e.Message) {
			t.Fatalf("%s: no library message in %q", how, err)
		}
	}
	for _, c := range cases {
		c := c
		t.Run(c.name, func(t *testing.T) {
			_, err := Decompress(c.data)
			check(t, "Decompress", err, c.want)
			check(t, "Verify", Verify(c.data), c.want)

			z, err := NewReader(bytes.NewReader(c.data))
			if err != nil {
				t.Fatal(err)
			}
			got, err := io.ReadAll(z)
			z.Close()
			check(t, "Reader", err, c.want)
			if !bytes.HasPrefix(original, got) {
				t.Fatalf("Reader gave %d bytes that are not the original's", len(got))
			}

			r, err := NewRangeReader(bytes.NewReader(c.data), int64(len(c.data)))
			if err == nil {
				defer r.Close()
			}
			if c.rangeOpen != nil {
				check(t, "NewRangeReader", err, c.rangeOpen)
				return
			}
			if err != nil {
				t.Fatal(err)
			}
			_, err = r.ReadAt(make([]byte, 10), int64(b1.OriginalOffset+5))
			check(t, "RangeReader block 1", err, c.want)
			// The reader stays usable for other blocks.
			p := make([]byte, 10)
			if _, err := r.ReadAt(p, 5); err != nil || !bytes.Equal(p, original[5:15]) {
				t.Fatalf("block 0 after a failure: %v", err)
			}
		})
	}
}

func TestInvalidOptionsAndLimits(t *testing.T) {
	packed, err := Compress(realText(t, 100000))
	if err != nil {
		t.Fatal(err)
	}
	for _, c := range []struct {
		name string
		opts []Option
	}{
		{"int_width_3", []Option{WithIntWidth(3)}},
		{"block_size_below_1MiB", []Option{WithBlockSize(1000)}},
		{"negative_threads", []Option{WithThreads(-1)}},
	} {
		_, err := Compress([]byte("x"), c.opts...)
		var e *Error
		if !errors.Is(err, ErrInvalidArgument) || !errors.As(err, &e) || e.Message == "" {
			t.Errorf("%s: Compress gave %v", c.name, err)
		}
		if _, err := NewWriter(io.Discard, c.opts...); !errors.Is(err, ErrInvalidArgument) {
			t.Errorf("%s: NewWriter gave %v", c.name, err)
		}
	}
	limit := WithMaxOutput(99999)
	if _, err := Decompress(packed, limit); !errors.Is(err, ErrLimit) {
		t.Errorf("Decompress past max output: %v", err)
	}
	if _, err := readAll(bytes.NewReader(packed), limit); !errors.Is(err, ErrLimit) {
		t.Errorf("Reader past max output: %v", err)
	}
	if _, err := NewRangeReader(bytes.NewReader(packed), int64(len(packed)), limit); !errors.Is(err, ErrLimit) {
		t.Errorf("RangeReader past max output: %v", err)
	}
	if err := Verify(packed, WithMemoryLimit(1)); !errors.Is(err, ErrLimit) {
		t.Errorf("Verify in 1 byte of memory: %v", err)
	}
	if got, err := Decompress(packed, WithMaxOutput(100000)); err != nil || len(got) != 100000 {
		t.Errorf("Decompress at max output: %v", err)
	}
}

// failingAt fails every read that touches [from, to).
type failingAt struct {
	r        io.ReaderAt
	from, to int64
}

var errDisk = errors.New("disk on fire")

func (f failingAt) ReadAt(p []byte, off int64) (int, error) {
	if off < f.to && off+int64(len(p)) > f.from {
		return 0, errDisk
	}
	return f.r.ReadAt(p, off)
}

func TestRangeReaderHostErrors(t *testing.T) {
	original := realText(t, 2*mib+100)
	packed, err := Compress(original, WithBlockSize(mib))
	if err != nil {
		t.Fatal(err)
	}
	b1, err := openRange(t, packed).Block(1)
	if err != nil {
		t.Fatal(err)
	}
	// Everything can be read but block 1.
	src := failingAt{bytes.NewReader(packed), int64(b1.Offset), int64(b1.Offset + b1.StoredBytes)}
	if _, err := NewRangeReader(failingAt{src.r, 0, 10}, int64(len(packed))); !errors.Is(err, ErrIO) || !errors.Is(err, errDisk) {
		t.Fatalf("open over a failing reader: %v", err)
	}
	r, err := NewRangeReader(src, int64(len(packed)))
	if err != nil {
		t.Fatal(err)
	}
	defer r.Close()
	if _, err := r.ReadAt(make([]byte, 4), int64(b1.OriginalOffset)); !errors.Is(err, ErrIO) || !errors.Is(err, errDisk) {
		t.Fatalf("block 1 over a failing reader: %v", err)
	}
	// Seek and Read through what can be read.
	if pos, err := r.Seek(-int64(len(original))+mib-3, io.SeekEnd); err != nil || pos != mib-3 {
		t.Fatalf("Seek: %d, %v", pos, err)
	}
	p := make([]byte, 3)
	if _, err := io.ReadFull(r, p); err != nil || !bytes.Equal(p, original[mib-3:mib]) {
		t.Fatalf("Read after Seek: %v", err)
	}
	if _, err := r.Seek(-1, io.SeekStart); !errors.Is(err, ErrInvalidArgument) {
		t.Fatalf("Seek before the start: %v", err)
	}
}

// Goroutines at once, each with its own options, and several on one
// RangeReader.
func TestConcurrentUse(t *testing.T) {
	text := realText(t, 2*mib+999)
	shared, err := Compress(text, WithBlockSize(mib))
	if err != nil {
		t.Fatal(err)
	}
	r := openRange(t, shared)
	var wg sync.WaitGroup
	errs := make(chan error, 16)
	for g := 0; g < 8; g++ {
		wg.Add(2)
		go func(g int) {
			defer wg.Done()
			data := text[g*1000 : g*1000+mib+g*777]
			opts := []Option{WithBlockSize(mib), WithLevel(g%4 + 1), WithThreads(g % 3)}
			packed, err := Compress(data, opts...)
			if err == nil {
				var got []byte
				if got, err = readAll(bytes.NewReader(packed)); err == nil && !bytes.Equal(got, data) {
					err = fmt.Errorf("goroutine %d: Reader gave other bytes", g)
				}
			}
			if err == nil {
				var buf bytes.Buffer
				w, _ := NewWriter(&buf, opts...)
				w.Write(data)
				if err = w.Close(); err == nil && !bytes.Equal(buf.Bytes(), packed) {
					err = fmt.Errorf("goroutine %d: Writer wrote other bytes", g)
				}
			}
			errs <- err
		}(g)
		go func(g int) {
			defer wg.Done()
			rng := rand.New(rand.NewSource(int64(g)))
			p := make([]byte, 4096)
			for i := 0; i < 50; i++ {
				off := rng.Intn(len(text) - len(p))
				if _, err := r.ReadAt(p, int64(off)); err != nil || !bytes.Equal(p, text[off:off+len(p)]) {
					errs <- fmt.Errorf("goroutine %d: ReadAt %d: %v", g, off, err)
					return
				}
			}
			errs <- nil
		}(g)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		if err != nil {
			t.Error(err)
		}
	}
}

func TestStreamsAfterClose(t *testing.T) {
	w, err := NewWriter(io.Discard)
	if err != nil {
		t.Fatal(err)
	}
	w.Close()
	if _, err := w.Write([]byte("x")); !errors.Is(err, ErrClosed) {
		t.Errorf("Write after Close: %v", err)
	}
	z, err := NewReader(bytes.NewReader(nil))
	if err != nil {
		t.Fatal(err)
	}
	z.Close()
	if _, err := z.Read(make([]byte, 1)); !errors.Is(err, ErrClosed) {
		t.Errorf("Read after Close: %v", err)
	}
}

// The safety net frees what a caller forgot to close.
func TestFinalizerFreesForgottenContexts(t *testing.T) {
	safetyNet = true
	defer func() { safetyNet = false }()
	before := liveContexts.Load()
	for i := 0; i < 4; i++ {
		if _, err := NewWriter(io.Discard); err != nil {
			t.Fatal(err)
		}
	}
	for i := 0; i < 100 && liveContexts.Load() > before; i++ {
		runtime.GC()
		time.Sleep(time.Millisecond)
	}
	if n := liveContexts.Load(); n > before {
		t.Fatalf("%d contexts still alive", n-before)
	}
}

func TestTransforms(t *testing.T) {
	dir, _ := vectors(t)
	text := readFile(t, filepath.Join(dir, "text.in"))
	for _, c := range []struct {
		name string
		text []byte
		opts []Option
	}{
		{"text", text, nil},
		{"no_dictionary", text, []Option{WithMaxEntries(0)}},
		{"empty", nil, nil},
	} {
		stream, err := EncodeText(c.text, c.opts...)
		if err != nil {
			t.Fatalf("%s: %v", c.name, err)
		}
		got, err := DecodeText(stream, len(c.text))
		if err != nil || !bytes.Equal(got, c.text) {
			t.Fatalf("%s: DecodeText: %v", c.name, err)
		}
	}
	full, _ := EncodeText(text)
	small, _ := EncodeText(text, WithMaxEntries(0))
	if len(full) >= len(small) {
		t.Errorf("a dictionary gave %d bytes, none %d", len(full), len(small))
	}
	stream, _ := EncodeText(text)
	for _, bad := range []struct {
		stream []byte
		n      int
	}{{stream, len(text) - 1}, {stream[:len(stream)-1], len(text)}, {stream, 1 << 40}} {
		if _, err := DecodeText(bad.stream, bad.n); !errors.Is(err, ErrCorrupt) {
			t.Errorf("DecodeText of %d bytes to %d: %v", len(bad.stream), bad.n, err)
		}
	}
	// Words 1 and 3: differences 1 and 2, low bytes first; the odd byte
	// stays at the end.
	words := []byte{1, 0, 0, 0, 3, 0, 0, 0, 9}
	planes := DeltaTranspose(words)
	if want := []byte{1, 2, 0, 0, 0, 0, 0, 0, 9}; !bytes.Equal(planes, want) {
		t.Errorf("DeltaTranspose: %v, want %v", planes, want)
	}
	if back := InverseDeltaTranspose(planes); !bytes.Equal(back, words) {
		t.Errorf("InverseDeltaTranspose: %v", back)
	}
	if len(DeltaTranspose(nil)) != 0 || len(InverseDeltaTranspose(nil)) != 0 {
		t.Error("empty input gave bytes")
	}
}
