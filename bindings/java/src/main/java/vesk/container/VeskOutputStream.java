package vesk.container;

import static java.lang.foreign.ValueLayout.ADDRESS;
import static java.lang.foreign.ValueLayout.JAVA_BYTE;
import static java.lang.foreign.ValueLayout.JAVA_LONG;

import java.io.FilterOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.lang.foreign.MemorySegment;
import java.util.Objects;

/**
 * Writes a container to the stream below, as {@link java.util.zip.DeflaterOutputStream}
 * does: {@link #finish()} writes the last block, the index and the footer and leaves the
 * stream below open; {@link #close()} finishes, closes it and frees the native context.
 * {@link #flush()} flushes only the stream below: a container is written a block at a time.
 * The methods are synchronized, so a stream shared between threads stays memory-safe.
 */
public class VeskOutputStream extends FilterOutputStream {
    private static final int CHUNK = 256 << 10;

    private final Handle handle = new Handle();
    private final MemorySegment inBuf, outBuf, in, out, pending;
    private final byte[] drain = new byte[CHUNK];
    private boolean finished, closed;

    public VeskOutputStream(OutputStream out) {
        this(out, null);
    }

    /**
     * @throws VeskException for options the library refuses ({@link Status#INVALID_ARGUMENT})
     */
    @SuppressWarnings("this-escape") // registered with the Cleaner, not called
    public VeskOutputStream(OutputStream out, PackOptions options) {
        super(Objects.requireNonNull(out, "out"));
        try {
            MemorySegment err = handle.arena.allocate(Native.ERROR);
            MemorySegment ctx = Native.packCreate(PackOptions.toNative(options, handle.arena), err);
            if (ctx.equals(MemorySegment.NULL)) throw Vesk.failure(err);
            handle.own(this, ctx, Native::packFree);
            inBuf = Native.malloc(handle.arena, CHUNK);
            outBuf = Native.malloc(handle.arena, CHUNK);
            in = handle.arena.allocate(Native.IO_DESC);
            in.set(ADDRESS, Native.DESC_BUF, inBuf);
            this.out = handle.arena.allocate(Native.IO_DESC);
            this.out.set(ADDRESS, Native.DESC_BUF, outBuf);
            this.out.set(JAVA_LONG, Native.DESC_SIZE, CHUNK);
            pending = handle.arena.allocate(JAVA_LONG);
        } catch (RuntimeException | Error e) {
            handle.close();
            throw e;
        }
    }

    @Override
    public synchronized void write(int b) throws IOException {
        write(new byte[] {(byte) b}, 0, 1);
    }

    @Override
    public synchronized void write(byte[] b, int off, int len) throws IOException {
        Objects.checkFromIndexSize(off, len, b.length);
        ensureOpen();
        if (finished) throw new IOException("write after finish()");
        while (len > 0) {
            int n = Math.min(len, CHUNK);
            MemorySegment.copy(b, off, inBuf, JAVA_BYTE, 0, n);
            step(n, Native.VESKC_CONTINUE);
            off += n;
            len -= n;
        }
    }

    /** Writes the rest of the container; the stream below stays open. Later calls do nothing. */
    public synchronized void finish() throws IOException {
        ensureOpen();
        if (finished) return;
        step(0, Native.VESKC_END);
        finished = true;
    }

    /** Flushes the stream below; bytes of a block not yet full stay in the context. */
    @Override
    public synchronized void flush() throws IOException {
        ensureOpen();
        super.out.flush();
    }

    @Override
    public synchronized void close() throws IOException {
        if (closed) return;
        closed = true;
        try {
            try {
                if (!finished) {
                    step(0, Native.VESKC_END);
                    finished = true;
                }
            } finally {
                super.out.close();
            }
        } finally {
            handle.close();
        }
    }

    /** Gives {@code n} bytes of inBuf to the context and writes out all it has ready. */
    private void step(int n, int end) throws IOException {
        in.set(JAVA_LONG, Native.DESC_SIZE, n);
        in.set(JAVA_LONG, Native.DESC_POS, 0);
        while (true) {
            out.set(JAVA_LONG, Native.DESC_POS, 0);
            int status = Native.packStream(handle.ctx(), in, out, end, pending);
            if (status != 0) throw new VeskIOException(Status.of(status), Native.packError(handle.ctx()));
            int got = (int) out.get(JAVA_LONG, Native.DESC_POS);
            if (got > 0) {
                MemorySegment.copy(outBuf, JAVA_BYTE, 0, drain, 0, got);
                super.out.write(drain, 0, got);
            }
            if (in.get(JAVA_LONG, Native.DESC_POS) == n && pending.get(JAVA_LONG, 0) == 0) return;
        }
    }

    private void ensureOpen() throws IOException {
        if (closed) throw new IOException("stream closed");
    }
}
