package vesk.container;

import static java.lang.foreign.ValueLayout.JAVA_BYTE;
import static java.lang.foreign.ValueLayout.JAVA_LONG;

import java.lang.foreign.Arena;
import java.lang.foreign.MemorySegment;
import java.util.Objects;

/**
 * Whole-buffer calls: a byte array in, a byte array out. Safe from any number of threads at
 * once. Failures are {@link VeskException}s carrying the library's status and message.
 */
public final class Vesk {
    private Vesk() {}

    /** Packs {@code src} with the default options. */
    public static byte[] compress(byte[] src) {
        return compress(src, 0, src.length, null);
    }

    /** Packs {@code src} with {@code options} (null: the defaults). */
    public static byte[] compress(byte[] src, PackOptions options) {
        return compress(src, 0, src.length, options);
    }

    public static byte[] compress(byte[] src, int offset, int length, PackOptions options) {
        Objects.checkFromIndexSize(offset, length, src.length);
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment opts = PackOptions.toNative(options, arena);
            MemorySegment err = arena.allocate(Native.ERROR);
            long bound = Native.compressBound(length, opts, err);
            if (bound == 0) throw failure(err);
            MemorySegment in = Native.malloc(arena, length);
            MemorySegment.copy(src, offset, in, JAVA_BYTE, 0, length);
            MemorySegment out = Native.malloc(arena, bound);
            MemorySegment written = arena.allocate(JAVA_LONG);
            check(Native.compress(out, bound, written, in, length, opts, err), err);
            return toArray(out, written.get(JAVA_LONG, 0), "container");
        }
    }

    /** Unpacks a container (or several written one after another) with the default options. */
    public static byte[] decompress(byte[] container) {
        return decompress(container, null);
    }

    /** Unpacks a container, checking every block, the index and the footer. */
    public static byte[] decompress(byte[] container, UnpackOptions options) {
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment err = arena.allocate(Native.ERROR);
            MemorySegment in = copyIn(container, arena);
            MemorySegment size = arena.allocate(JAVA_LONG);
            check(Native.decompressedSize(in, container.length, size, err), err);
            long n = size.get(JAVA_LONG, 0);
            if (n > Native.MAX_ARRAY) {
                throw new VeskException(Status.LIMIT, "the original (" + n + " bytes) does not fit a Java array");
            }
            MemorySegment out = Native.malloc(arena, n);
            check(Native.decompress(out, n, in, container.length, UnpackOptions.toNative(options, arena), err), err);
            return toArray(out, n, "original");
        }
    }

    /** The original size, from the container's header and index, without decompressing. */
    public static long decompressedSize(byte[] container) {
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment err = arena.allocate(Native.ERROR);
            MemorySegment size = arena.allocate(JAVA_LONG);
            check(Native.decompressedSize(copyIn(container, arena), container.length, size, err), err);
            return size.get(JAVA_LONG, 0);
        }
    }

    /** Decodes and checks the container as {@link #decompress} does, keeping nothing. */
    public static void verify(byte[] container, UnpackOptions options) {
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment err = arena.allocate(Native.ERROR);
            MemorySegment in = copyIn(container, arena);
            check(Native.verify(in, container.length, UnpackOptions.toNative(options, arena), err), err);
        }
    }

    /** The most bytes {@link #compress} can give for {@code length} bytes with these options. */
    public static long compressBound(long length, PackOptions options) {
        try (Arena arena = Arena.ofConfined()) {
            MemorySegment err = arena.allocate(Native.ERROR);
            long bound = Native.compressBound(length, PackOptions.toNative(options, arena), err);
            if (bound == 0) throw failure(err);
            return bound;
        }
    }

    /** The library's version, "MAJOR.MINOR.PATCH". */
    public static String libraryVersion() {
        return Native.versionString();
    }

    /** The newest container format version the library writes and reads. */
    public static int formatVersion() {
        return Native.formatVersion();
    }

    private static MemorySegment copyIn(byte[] src, Arena arena) {
        MemorySegment in = Native.malloc(arena, src.length);
        MemorySegment.copy(src, 0, in, JAVA_BYTE, 0, src.length);
        return in;
    }

    private static byte[] toArray(MemorySegment segment, long n, String what) {
        if (n > Native.MAX_ARRAY) {
            throw new VeskException(Status.LIMIT, "the " + what + " (" + n + " bytes) does not fit a Java array");
        }
        byte[] out = new byte[(int) n];
        MemorySegment.copy(segment, JAVA_BYTE, 0, out, 0, (int) n);
        return out;
    }

    static VeskException failure(MemorySegment err) {
        return new VeskException(Native.errorStatus(err), Native.errorMessage(err));
    }

    private static void check(int status, MemorySegment err) {
        if (status != 0) throw failure(err);
    }
}
