package vesk.bench;

import static java.lang.foreign.ValueLayout.ADDRESS;
import static java.lang.foreign.ValueLayout.JAVA_BYTE;
import static java.lang.foreign.ValueLayout.JAVA_INT;
import static java.lang.foreign.ValueLayout.JAVA_LONG;

import com.github.luben.zstd.Zstd;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.lang.foreign.Arena;
import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.Linker;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.SymbolLookup;
import java.lang.invoke.MethodHandle;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.function.LongSupplier;
import vesk.container.PackOptions;
import vesk.container.Vesk;
import vesk.container.VeskInputStream;
import vesk.container.VeskOutputStream;

/**
 * The binding's calls against libveskc's own (made here on native buffers ready beforehand,
 * so they cost only the library's work and one downcall) and against zstd-jni, same level,
 * same input, alternating, medians.
 */
public final class Bench {
    private static final int LEVEL = 3;
    private static MethodHandle compress, decompress, malloc, free;

    public static void main(String[] args) throws Exception {
        byte[] input = Files.readAllBytes(Path.of(args[0]));
        int runs = Integer.parseInt(args[1]);
        Linker linker = Linker.nativeLinker();
        SymbolLookup lib = SymbolLookup.libraryLookup(
                Path.of(System.getProperty("vesk.library.path"), "libveskc.so.0"), Arena.global());
        compress = linker.downcallHandle(lib.find("veskc_compress").orElseThrow(),
                FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_LONG, ADDRESS, ADDRESS, JAVA_LONG, ADDRESS, ADDRESS));
        decompress = linker.downcallHandle(lib.find("veskc_decompress").orElseThrow(),
                FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_LONG, ADDRESS, JAVA_LONG, ADDRESS, ADDRESS));
        malloc = linker.downcallHandle(linker.defaultLookup().find("malloc").orElseThrow(),
                FunctionDescriptor.of(ADDRESS, JAVA_LONG));
        free = linker.downcallHandle(linker.defaultLookup().find("free").orElseThrow(),
                FunctionDescriptor.ofVoid(ADDRESS));

        System.out.printf("libveskc %s, %d cores, level %d, input %s%n", Vesk.libraryVersion(),
                Runtime.getRuntime().availableProcessors(), LEVEL, args[0]);
        small(Arrays.copyOf(input, 100), runs);
        large(input, runs);
        split(input, runs);
    }

    /** Native copies of src and room for its container and original, made once. */
    private record Buffers(MemorySegment src, MemorySegment packed, MemorySegment unpacked, MemorySegment written,
            long srcSize) {
        static Buffers of(byte[] data, Arena arena) {
            MemorySegment src = arena.allocate(data.length == 0 ? 1 : data.length);
            MemorySegment.copy(data, 0, src, JAVA_BYTE, 0, data.length);
            long bound = Vesk.compressBound(data.length, null);
            return new Buffers(src, arena.allocate(bound), arena.allocate(data.length), arena.allocate(JAVA_LONG),
                    data.length);
        }

        long cCompress() {
            try {
                int status = (int) compress.invokeExact(packed, packed.byteSize(), written, src, srcSize,
                        MemorySegment.NULL, MemorySegment.NULL);
                if (status != 0) throw new IllegalStateException("veskc_compress: " + status);
                return written.get(JAVA_LONG, 0);
            } catch (Throwable t) {
                throw new RuntimeException(t);
            }
        }

        long cDecompress() {
            try {
                int status = (int) decompress.invokeExact(unpacked, srcSize, packed, written.get(JAVA_LONG, 0),
                        MemorySegment.NULL, MemorySegment.NULL);
                if (status != 0) throw new IllegalStateException("veskc_decompress: " + status);
                return srcSize;
            } catch (Throwable t) {
                throw new RuntimeException(t);
            }
        }
    }

    /** Direct buffers made once, as a caller reusing them would: the binding's NIO form. */
    private record Direct(ByteBuffer src, ByteBuffer packed, ByteBuffer container, ByteBuffer unpacked) {
        Direct(byte[] data, byte[] container) {
            this(ByteBuffer.allocateDirect(data.length).put(data).flip(),
                    ByteBuffer.allocateDirect((int) Vesk.compressBound(data.length)),
                    ByteBuffer.allocateDirect(container.length).put(container).flip(),
                    ByteBuffer.allocateDirect(data.length));
        }

        long pack() {
            return Vesk.compress(src.rewind(), packed.clear());
        }

        long unpack() {
            return Vesk.decompress(container.rewind(), unpacked.clear());
        }
    }

    private static void small(byte[] data, int runs) {
        byte[] container = Vesk.compress(data);
        byte[] zstd = Zstd.compress(data, LEVEL);
        try (Arena arena = Arena.ofConfined()) {
            Buffers c = Buffers.of(data, arena);
            c.cCompress();
            int calls = 2000;
            Direct d = new Direct(data, container);
            String[] names = {"C interface", "byte[]", "ByteBuffer", "zstd-jni"};
            LongSupplier[] pack = {c::cCompress, () -> Vesk.compress(data).length, d::pack,
                    () -> Zstd.compress(data, LEVEL).length};
            LongSupplier[] unpack = {c::cDecompress, () -> Vesk.decompress(container).length, d::unpack,
                    () -> Zstd.decompress(zstd, data.length).length};
            double[][] packUs = perCall(pack, calls, runs * 3);
            double[][] unpackUs = perCall(unpack, calls, runs * 3);
            System.out.printf("%n100 bytes, median per call over %d batches of %d calls:%n", runs * 3, calls);
            for (int i = 0; i < names.length; i++) {
                System.out.printf("  %-14s pack %8.2f us   unpack %8.2f us%n", names[i], median(packUs[i]),
                        median(unpackUs[i]));
            }
            for (int i = 1; i <= 2; i++) {
                System.out.printf("  %-14s pack %+8.2f us   unpack %+8.2f us%n", names[i] + " - C",
                        median(packUs[i]) - median(packUs[0]), median(unpackUs[i]) - median(unpackUs[0]));
            }
        }
    }

    private static double[][] perCall(LongSupplier[] ways, int calls, int batches) {
        double[][] us = new double[ways.length][batches];
        for (LongSupplier way : ways) for (int i = 0; i < calls; i++) way.getAsLong(); // warm up
        for (int b = 0; b < batches; b++) {
            for (int w = 0; w < ways.length; w++) {
                long start = System.nanoTime();
                for (int i = 0; i < calls; i++) ways[w].getAsLong();
                us[w][b] = (System.nanoTime() - start) / 1e3 / calls;
            }
        }
        return us;
    }

    private static void large(byte[] data, int runs) throws Exception {
        byte[] container = Vesk.compress(data);
        byte[] zstd = Zstd.compress(data, LEVEL);
        try (Arena arena = Arena.ofConfined()) {
            Buffers c = Buffers.of(data, arena);
            c.cCompress();
            Direct d = new Direct(data, container);
            String[] names = {"C interface", "byte[]", "ByteBuffer", "Java streams", "zstd-jni"};
            LongSupplier[] pack = {c::cCompress, () -> Vesk.compress(data).length, d::pack, () -> streamPack(data),
                    () -> Zstd.compress(data, LEVEL).length};
            LongSupplier[] unpack = {c::cDecompress, () -> Vesk.decompress(container).length, d::unpack,
                    () -> streamUnpack(container), () -> Zstd.decompress(zstd, data.length).length};
            double[][] packS = new double[names.length][runs];
            double[][] unpackS = new double[names.length][runs];
            for (int r = 0; r < runs; r++) {
                for (int w = 0; w < names.length; w++) {
                    packS[w][r] = seconds(pack[w]);
                    unpackS[w][r] = seconds(unpack[w]);
                }
            }
            double mib = data.length / 1048576.0;
            System.out.printf("%n%.0f MiB, median of %d runs (MiB/s; time relative to the C interface):%n", mib, runs);
            System.out.printf("  vesk container %d bytes, zstd-jni %d bytes%n", container.length, zstd.length);
            for (int i = 0; i < names.length; i++) {
                double p = median(packS[i]), u = median(unpackS[i]);
                System.out.printf("  %-13s pack %7.1f MiB/s (%.3fx)   unpack %7.1f MiB/s (%.3fx)%n", names[i], mib / p,
                        p / median(packS[0]), mib / u, u / median(unpackS[0]));
            }
        }
    }

    /**
     * What a whole-array call is made of beyond the C call on ready buffers: the Java array
     * for the result, copies between the heap and native memory, and fresh native memory,
     * whose pages fault in on first touch (inside the C call when it is the destination).
     */
    private static void split(byte[] data, int runs) {
        int n = data.length;
        try (Arena arena = Arena.ofConfined()) {
            Buffers c = Buffers.of(data, arena);
            long packed = c.cCompress();
            byte[] container = Vesk.compress(data);
            byte[] into = new byte[n];
            String[] names = {"new byte[n]", "copy byte[] -> native (warm)", "malloc + copy byte[] -> native",
                    "copy native -> byte[] (warm)", "C pack, warm dst", "C unpack, warm dst", "C unpack, fresh malloc dst"};
            LongSupplier[] ways = {
                () -> new byte[n].length,
                () -> { MemorySegment.copy(data, 0, c.src(), JAVA_BYTE, 0, n); return n; },
                () -> withFresh(n, m -> MemorySegment.copy(data, 0, m, JAVA_BYTE, 0, n)),
                () -> { MemorySegment.copy(c.unpacked(), JAVA_BYTE, 0, into, 0, n); return n; },
                c::cCompress,
                c::cDecompress,
                () -> withFresh(n, m -> {
                    try {
                        int status = (int) decompress.invokeExact(m, (long) n, c.packed(), packed,
                                MemorySegment.NULL, MemorySegment.NULL);
                        if (status != 0) throw new IllegalStateException("veskc_decompress: " + status);
                    } catch (Throwable t) {
                        throw new RuntimeException(t);
                    }
                }),
            };
            double[][] ms = new double[ways.length][runs];
            for (int r = 0; r < runs; r++) {
                for (int w = 0; w < ways.length; w++) ms[w][r] = seconds(ways[w]) * 1e3;
            }
            System.out.printf("%n%.0f MiB, the parts of a whole-array call (median ms of %d runs):%n", n / 1048576.0, runs);
            for (int i = 0; i < names.length; i++) System.out.printf("  %-32s %8.1f ms%n", names[i], median(ms[i]));
            System.out.printf("  (container %d bytes: the copies of it are small)%n", container.length);
        }
    }

    private static long withFresh(long size, java.util.function.Consumer<MemorySegment> use) {
        try {
            MemorySegment m = ((MemorySegment) malloc.invokeExact(size)).reinterpret(size);
            try {
                use.accept(m);
            } finally {
                free.invokeExact(m);
            }
            return size;
        } catch (Throwable t) {
            throw new RuntimeException(t);
        }
    }

    private static long streamPack(byte[] data) {
        ByteArrayOutputStream sink = new ByteArrayOutputStream(data.length / 2);
        try (VeskOutputStream out = new VeskOutputStream(sink)) {
            out.write(data);
        } catch (Exception e) {
            throw new RuntimeException(e);
        }
        return sink.size();
    }

    private static long streamUnpack(byte[] container) {
        try (VeskInputStream in = new VeskInputStream(new ByteArrayInputStream(container))) {
            byte[] buf = new byte[1 << 20];
            long n = 0;
            for (int got; (got = in.read(buf)) >= 0; ) n += got;
            return n;
        } catch (Exception e) {
            throw new RuntimeException(e);
        }
    }

    private static double seconds(LongSupplier way) {
        long start = System.nanoTime();
        way.getAsLong();
        return (System.nanoTime() - start) / 1e9;
    }

    private static double median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        return sorted[sorted.length / 2];
    }
}
