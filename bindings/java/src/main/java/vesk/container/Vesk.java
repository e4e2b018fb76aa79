package vesk.container;

import static java.lang.foreign.ValueLayout.JAVA_BYTE;
import static java.lang.foreign.ValueLayout.JAVA_LONG;

import java.lang.foreign.MemorySegment;
import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.util.Objects;

/**
 * Whole-buffer calls: a byte array in, a byte array out; or, for large data, between
 * {@link ByteBuffer}s, where direct buffers go to the library as they are, without a copy.
 * Safe from any number of threads at once (each buffer used by one call at a time).
 * Failures are {@link VeskException}s carrying the library's status and message.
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
        try (CallMemory mem = new CallMemory()) {
            MemorySegment opts = PackOptions.toNative(options, mem);
            MemorySegment err = mem.error();
            long bound = Native.compressBound(length, opts, err);
            if (bound == 0) throw failure(err);
            MemorySegment in = mem.allocate(length);
            MemorySegment.copy(src, offset, in, JAVA_BYTE, 0, length);
            MemorySegment out = mem.allocate(bound);
            MemorySegment written = mem.allocate(JAVA_LONG);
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
        try (CallMemory mem = new CallMemory()) {
            MemorySegment err = mem.error();
            MemorySegment in = copyIn(container, mem);
            MemorySegment size = mem.allocate(JAVA_LONG);
            check(Native.decompressedSize(in, container.length, size, err), err);
            long n = size.get(JAVA_LONG, 0);
            if (n > Native.MAX_ARRAY) {
                throw new VeskException(Status.LIMIT, "the original (" + n + " bytes) does not fit a Java array");
            }
            MemorySegment out = mem.allocate(n);
            check(Native.decompress(out, n, in, container.length, UnpackOptions.toNative(options, mem), err), err);
            return toArray(out, n, "original");
        }
    }

    /** The original size, from the container's header and index, without decompressing. */
    public static long decompressedSize(byte[] container) {
        try (CallMemory mem = new CallMemory()) {
            MemorySegment err = mem.error();
            MemorySegment size = mem.allocate(JAVA_LONG);
            check(Native.decompressedSize(copyIn(container, mem), container.length, size, err), err);
            return size.get(JAVA_LONG, 0);
        }
    }

    /** Decodes and checks the container as {@link #decompress} does, keeping nothing. */
    public static void verify(byte[] container, UnpackOptions options) {
        try (CallMemory mem = new CallMemory()) {
            MemorySegment err = mem.error();
            MemorySegment in = copyIn(container, mem);
            check(Native.verify(in, container.length, UnpackOptions.toNative(options, mem), err), err);
        }
    }

    /**
     * Packs the bytes from {@code src}'s position to its limit into {@code dst} at its position
     * and returns the container's length; then, as NIO does, {@code src}'s position is its limit
     * and {@code dst}'s has moved past the container. Direct buffers are read and written in
     * place; heap buffers go through a copy. A container longer than {@code dst.remaining()}
     * fails with {@link Status#DST_TOO_SMALL} ({@link #compressBound} is always enough), and a
     * failure leaves both positions where they were.
     */
    public static int compress(ByteBuffer src, ByteBuffer dst) {
        return compress(src, dst, null);
    }

    public static int compress(ByteBuffer src, ByteBuffer dst, PackOptions options) {
        if (dst.isReadOnly()) throw new ReadOnlyBufferException();
        try (CallMemory mem = new CallMemory()) {
            MemorySegment opts = PackOptions.toNative(options, mem);
            MemorySegment err = mem.error();
            MemorySegment in = nativeIn(src, mem);
            MemorySegment to = MemorySegment.ofBuffer(dst);
            MemorySegment out = to;
            if (!to.isNative()) {
                long bound = Native.compressBound(in.byteSize(), opts, err);
                if (bound == 0) throw failure(err);
                out = mem.allocate(Math.max(1, Math.min(bound, to.byteSize())));
            }
            long capacity = Math.min(out.byteSize(), to.byteSize());
            MemorySegment written = mem.allocate(JAVA_LONG);
            check(Native.compress(out, capacity, written, in, in.byteSize(), opts, err), err);
            int n = (int) written.get(JAVA_LONG, 0); // at most dst.remaining()
            if (out != to) MemorySegment.copy(out, 0, to, 0, n);
            src.position(src.limit());
            dst.position(dst.position() + n);
            return n;
        }
    }

    /**
     * Unpacks the container (or several one after another) from {@code src}'s position to its
     * limit into {@code dst} at its position and returns the original's length; then
     * {@code src}'s position is its limit and {@code dst}'s has moved past the original. An
     * original longer than {@code dst.remaining()} fails with the library's
     * {@link Status#WRONG_SIZE}, nothing decoded, and a failure leaves both positions where
     * they were (though {@code dst} may hold part of the original).
     */
    public static int decompress(ByteBuffer src, ByteBuffer dst) {
        return decompress(src, dst, null);
    }

    public static int decompress(ByteBuffer src, ByteBuffer dst, UnpackOptions options) {
        if (dst.isReadOnly()) throw new ReadOnlyBufferException();
        try (CallMemory mem = new CallMemory()) {
            MemorySegment err = mem.error();
            MemorySegment in = nativeIn(src, mem);
            MemorySegment size = mem.allocate(JAVA_LONG);
            check(Native.decompressedSize(in, in.byteSize(), size, err), err);
            MemorySegment to = MemorySegment.ofBuffer(dst);
            // Short of room the library refuses before decoding; with room to spare it gets
            // exactly the original's size.
            long n = Math.min(size.get(JAVA_LONG, 0), to.byteSize());
            MemorySegment out = to.isNative() ? to.asSlice(0, n) : mem.allocate(Math.max(1, n));
            MemorySegment opts = UnpackOptions.toNative(options, mem);
            check(Native.decompress(out, n, in, in.byteSize(), opts, err), err);
            if (out != to) MemorySegment.copy(out, 0, to, 0, n);
            src.position(src.limit());
            dst.position(dst.position() + (int) n);
            return (int) n;
        }
    }

    /** The original size of the container from {@code src}'s position on; moves no position. */
    public static long decompressedSize(ByteBuffer src) {
        try (CallMemory mem = new CallMemory()) {
            MemorySegment err = mem.error();
            MemorySegment in = nativeIn(src, mem);
            MemorySegment size = mem.allocate(JAVA_LONG);
            check(Native.decompressedSize(in, in.byteSize(), size, err), err);
            return size.get(JAVA_LONG, 0);
        }
    }

    /** {@link #compressBound(long, PackOptions)} with the default options. */
    public static long compressBound(long length) {
        return compressBound(length, null);
    }

    /** The most bytes {@link #compress} can give for {@code length} bytes with these options. */
    public static long compressBound(long length, PackOptions options) {
        try (CallMemory mem = new CallMemory()) {
            MemorySegment err = mem.error();
            long bound = Native.compressBound(length, PackOptions.toNative(options, mem), err);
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

    private static MemorySegment copyIn(byte[] src, CallMemory mem) {
        MemorySegment in = mem.allocate(src.length);
        MemorySegment.copy(src, 0, in, JAVA_BYTE, 0, src.length);
        return in;
    }

    /** The buffer's remaining bytes in native memory: its own when direct, else a copy. */
    private static MemorySegment nativeIn(ByteBuffer buf, CallMemory mem) {
        MemorySegment segment = MemorySegment.ofBuffer(buf);
        if (segment.isNative()) return segment;
        MemorySegment copy = mem.allocate(segment.byteSize());
        MemorySegment.copy(segment, 0, copy, 0, segment.byteSize());
        return copy;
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
