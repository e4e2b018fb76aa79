// Command bench times the Go binding against the C interface it wraps, in
// one run on the same input, and against a Go Zstandard package: per call
// on 100 bytes, and throughput on 64 MiB of real text (the start of a tar
// of /usr/include unless -input names a file). Medians of -runs runs.
package main

/*
#cgo pkg-config: veskc
#include <stdlib.h>
#include <time.h>
#include <veskc.h>

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// What a C host does per call: bound, allocate, compress, free. Returns the
// nanoseconds of n calls, or -1 on a failure.
static int64_t c_compress(const void* src, size_t size, int n, const veskc_pack_options* o) {
    int64_t t0 = now_ns();
    for (int i = 0; i < n; i++) {
        uint64_t cap = veskc_compress_bound(size, o, NULL);
        void* dst = malloc(cap);
        size_t written;
        veskc_status st = veskc_compress(dst, cap, &written, src, size, o, NULL);
        free(dst);
        if (st != VESKC_OK) return -1;
    }
    return now_ns() - t0;
}

static int64_t c_decompress(const void* src, size_t size, int n, const veskc_unpack_options* o) {
    int64_t t0 = now_ns();
    for (int i = 0; i < n; i++) {
        uint64_t original;
        if (veskc_decompressed_size(src, size, &original, NULL) != VESKC_OK) return -1;
        void* dst = malloc(original ? original : 1);
        veskc_status st = veskc_decompress(dst, original, src, size, o, NULL);
        free(dst);
        if (st != VESKC_OK) return -1;
    }
    return now_ns() - t0;
}
*/
import "C"

import (
	"bytes"
	"flag"
	"fmt"
	"io"
	"log"
	"os"
	"os/exec"
	"sort"
	"time"
	"unsafe"

	"github.com/klauspost/compress/zstd"
	"vesk"
)

// interleaved runs every f once per round, so that a slow moment of the
// machine hits every row alike, and gives each one's median.
func interleaved(runs int, fs ...func() time.Duration) []time.Duration {
	d := make([][]time.Duration, len(fs))
	for r := 0; r < runs; r++ {
		for i, f := range fs {
			d[i] = append(d[i], f())
		}
	}
	out := make([]time.Duration, len(fs))
	for i := range d {
		sort.Slice(d[i], func(a, b int) bool { return d[i][a] < d[i][b] })
		out[i] = d[i][runs/2]
	}
	return out
}

func check(err error) {
	if err != nil {
		log.Fatal(err)
	}
}

func cTime(f func(unsafe.Pointer, C.size_t, C.int) C.int64_t, data []byte, n int) time.Duration {
	ns := f(unsafe.Pointer(&data[0]), C.size_t(len(data)), C.int(n))
	if ns < 0 {
		log.Fatal("the C interface failed")
	}
	return time.Duration(ns)
}

// The C side's options: the defaults but for threads, as the Go side's.
var packOptions C.veskc_pack_options
var unpackOptions C.veskc_unpack_options

func cCompress(p unsafe.Pointer, n C.size_t, k C.int) C.int64_t {
	return C.c_compress(p, n, k, &packOptions)
}
func cDecompress(p unsafe.Pointer, n C.size_t, k C.int) C.int64_t {
	return C.c_decompress(p, n, k, &unpackOptions)
}

func timeIt(n int, f func()) time.Duration {
	t0 := time.Now()
	for i := 0; i < n; i++ {
		f()
	}
	return time.Since(t0)
}

func input(path string, size int) []byte {
	var r io.Reader
	if path != "" {
		f, err := os.Open(path)
		check(err)
		defer f.Close()
		r = f
	} else {
		cmd := exec.Command("tar", "c", "/usr/include")
		cmd.Stderr = io.Discard
		out, err := cmd.StdoutPipe()
		check(err)
		check(cmd.Start())
		defer func() { out.Close(); cmd.Wait() }()
		r = out
	}
	data, err := io.ReadAll(io.LimitReader(r, int64(size)))
	check(err)
	if len(data) < size {
		log.Fatalf("only %d bytes of input", len(data))
	}
	return data
}

func main() {
	path := flag.String("input", "", "file to read the input from (default: a tar of /usr/include)")
	size := flag.Int("size", 64<<20, "bytes of input for throughput")
	runs := flag.Int("runs", 5, "runs per figure (the median is shown)")
	calls := flag.Int("calls", 20000, "calls per run on 100 bytes")
	threads := flag.Int("threads", 0, "the library's workers, both sides (0: its default)")
	flag.Parse()
	C.veskc_pack_options_init(&packOptions)
	C.veskc_unpack_options_init(&unpackOptions)
	packOptions.threads = C.uint32_t(*threads)
	unpackOptions.threads = C.uint32_t(*threads)
	opt := vesk.WithThreads(*threads)

	data := input(*path, *size)
	small := data[len(data)/2 : len(data)/2+100]
	packedSmall, err := vesk.Compress(small, opt)
	check(err)
	enc, err := zstd.NewWriter(nil) // SpeedDefault, about level 3 as the container's default
	check(err)
	dec, err := zstd.NewReader(nil)
	check(err)
	zSmall := enc.EncodeAll(small, nil)

	fmt.Printf("libveskc %s, threads %d (0: one per core), %d runs, median\n\n", vesk.Version(), *threads, *runs)
	perCall := func(d time.Duration) float64 { return float64(d.Nanoseconds()) / float64(*calls) / 1000 }
	n := *calls
	fmt.Println("100 bytes, µs per call        pack      unpack")
	row := func(name string, p, u time.Duration) {
		fmt.Printf("%-28s %8.2f   %8.2f\n", name, perCall(p), perCall(u))
	}
	m := interleaved(*runs,
		func() time.Duration { return cTime(cCompress, small, n) },
		func() time.Duration { return cTime(cDecompress, packedSmall, n) },
		func() time.Duration { return timeIt(n, func() { _, err := vesk.Compress(small, opt); check(err) }) },
		func() time.Duration {
			return timeIt(n, func() { _, err := vesk.Decompress(packedSmall, opt); check(err) })
		},
		func() time.Duration { return timeIt(n, func() { enc.EncodeAll(small, nil) }) },
		func() time.Duration {
			return timeIt(n, func() { _, err := dec.DecodeAll(zSmall, nil); check(err) })
		})
	cp, cu, gp, gu, zp, zu := m[0], m[1], m[2], m[3], m[4], m[5]
	row("C interface", cp, cu)
	row("Go Compress/Decompress", gp, gu)
	row("klauspost zstd EncodeAll", zp, zu)
	fmt.Printf("binding's overhead           %8.2f   %8.2f\n\n", perCall(gp-cp), perCall(gu-cu))

	packed, err := vesk.Compress(data, opt)
	check(err)
	zPacked := enc.EncodeAll(data, nil)
	mb := float64(len(data)) / (1 << 20)
	fmt.Printf("%.0f MiB of input (vesk %.2f%%, zstd %.2f%% of it)\n", mb,
		100*float64(len(packed))/float64(len(data)), 100*float64(len(zPacked))/float64(len(data)))
	fmt.Println("                             pack ms  MiB/s   unpack ms  MiB/s  vs C (pack, unpack)")
	var cP, cU time.Duration
	big := func(name string, p, u time.Duration) {
		if cP == 0 {
			cP, cU = p, u
		}
		fmt.Printf("%-28s %7.1f %6.0f   %9.1f %6.0f  %.3f× %.3f×\n", name,
			float64(p.Microseconds())/1000, mb/p.Seconds(), float64(u.Microseconds())/1000, mb/u.Seconds(),
			p.Seconds()/cP.Seconds(), u.Seconds()/cU.Seconds())
	}
	t := interleaved(*runs,
		func() time.Duration { return cTime(cCompress, data, 1) },
		func() time.Duration { return cTime(cDecompress, packed, 1) },
		func() time.Duration { return timeIt(1, func() { _, err := vesk.Compress(data, opt); check(err) }) },
		func() time.Duration { return timeIt(1, func() { _, err := vesk.Decompress(packed, opt); check(err) }) },
		func() time.Duration {
			return timeIt(1, func() {
				w, err := vesk.NewWriter(io.Discard, opt)
				check(err)
				_, err = io.Copy(w, bytes.NewReader(data))
				check(err)
				check(w.Close())
			})
		},
		func() time.Duration {
			return timeIt(1, func() {
				rd, err := vesk.NewReader(bytes.NewReader(packed), opt)
				check(err)
				_, err = io.Copy(io.Discard, rd)
				check(err)
				check(rd.Close())
			})
		},
		func() time.Duration {
			return timeIt(1, func() {
				rr, err := vesk.NewRangeReader(bytes.NewReader(packed), int64(len(packed)), opt)
				check(err)
				_, err = io.Copy(io.Discard, rr)
				check(err)
				check(rr.Close())
			})
		},
		func() time.Duration { return timeIt(1, func() { enc.EncodeAll(data, nil) }) },
		func() time.Duration { return timeIt(1, func() { _, err := dec.DecodeAll(zPacked, nil); check(err) }) })
	big("C interface", t[0], t[1])
	big("Go Compress/Decompress", t[2], t[3])
	big("Go Writer/Reader (io.Copy)", t[4], t[5])
	fmt.Printf("%-28s %7s %6s   %9.1f %6.0f  (RangeReader, io.Copy)\n", "Go RangeReader", "", "",
		float64(t[6].Microseconds())/1000, mb/t[6].Seconds())
	big("klauspost zstd EncodeAll", t[7], t[8])
}
