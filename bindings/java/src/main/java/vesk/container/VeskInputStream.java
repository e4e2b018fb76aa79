package vesk.container;

import static java.lang.foreign.ValueLayout.ADDRESS;
import static java.lang.foreign.ValueLayout.JAVA_BYTE;
import static java.lang.foreign.ValueLayout.JAVA_LONG;

import java.io.FilterInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.lang.foreign.MemorySegment;
import java.util.Objects;

/**
 * Reads the original bytes of the container (or containers written one after another) the
 * stream below holds. Each block's bytes are given only after its checksum matched, and
 * {@code read} returns -1 only once the whole container was read and checked: a container
 * cut short or damaged is a {@link VeskIOException}, never an early end. {@link #close()}
 * closes the stream below and frees the native context. Mark and reset are not supported.
 */
public class VeskInputStream extends FilterInputStream {
    private static final int CHUNK = 256 << 10;

    private final Handle handle = new Handle();
    private final MemorySegment inBuf, outBuf, in, out, pending;
    private final byte[] fill = new byte[CHUNK];
    private int outStart, outAvail;
    private boolean eof, done, closed;
    private int idleAtEnd;

    public VeskInputStream(InputStream in) {
        this(in, null);
    }

    /**
     * @throws VeskException for options the library refuses ({@link Status#INVALID_ARGUMENT})
     */
    @SuppressWarnings("this-escape") // registered with the Cleaner, not called
    public VeskInputStream(InputStream in, UnpackOptions options) {
        super(Objects.requireNonNull(in, "in"));
        try {
            MemorySegment err = handle.arena.allocate(Native.ERROR);
            MemorySegment ctx = Native.unpackCreate(UnpackOptions.toNative(options, handle.arena), err);
            if (ctx.equals(MemorySegment.NULL)) throw Vesk.failure(err);
            handle.own(this, ctx, Native::unpackFree);
            inBuf = Native.malloc(handle.arena, CHUNK);
            outBuf = Native.malloc(handle.arena, CHUNK);
            this.in = handle.arena.allocate(Native.IO_DESC);
            this.in.set(ADDRESS, Native.DESC_BUF, inBuf);
            out = handle.arena.allocate(Native.IO_DESC);
            out.set(ADDRESS, Native.DESC_BUF, outBuf);
            out.set(JAVA_LONG, Native.DESC_SIZE, CHUNK);
            pending = handle.arena.allocate(JAVA_LONG);
        } catch (RuntimeException | Error e) {
            handle.close();
            throw e;
        }
    }

    @Override
    public synchronized int read() throws IOException {
        byte[] one = new byte[1];
        return read(one, 0, 1) < 0 ? -1 : one[0] & 0xFF;
    }

    @Override
    public synchronized int read(byte[] b, int off, int len) throws IOException {
        Objects.checkFromIndexSize(off, len, b.length);
        ensureOpen();
        if (len == 0) return 0;
        while (outAvail == 0) {
            if (done) return -1;
            step();
        }
        int n = Math.min(len, outAvail);
        MemorySegment.copy(outBuf, JAVA_BYTE, outStart, b, off, n);
        outStart += n;
        outAvail -= n;
        return n;
    }

    @Override
    public synchronized long skip(long n) throws IOException {
        long skipped = 0;
        byte[] scratch = new byte[(int) Math.min(Math.max(n, 0), 8192)];
        while (skipped < n) {
            int got = read(scratch, 0, (int) Math.min(n - skipped, scratch.length));
            if (got < 0) break;
            skipped += got;
        }
        return skipped;
    }

    /** The original bytes decoded and waiting: readable without blocking. */
    @Override
    public synchronized int available() throws IOException {
        ensureOpen();
        return outAvail;
    }

    @Override
    public boolean markSupported() {
        return false;
    }

    @Override
    public synchronized void mark(int readlimit) {}

    @Override
    public synchronized void reset() throws IOException {
        throw new IOException("mark/reset not supported");
    }

    @Override
    public synchronized void close() throws IOException {
        if (closed) return;
        closed = true;
        try {
            super.in.close();
        } finally {
            handle.close();
        }
    }

    /** One call of the context, after reading more of the stream below if it took all. */
    private void step() throws IOException {
        long size = in.get(JAVA_LONG, Native.DESC_SIZE);
        boolean refilled = false;
        if (in.get(JAVA_LONG, Native.DESC_POS) == size && !eof) {
            int n = super.in.read(fill, 0, CHUNK);
            if (n < 0) {
                eof = true;
                n = 0;
            }
            MemorySegment.copy(fill, 0, inBuf, JAVA_BYTE, 0, n);
            in.set(JAVA_LONG, Native.DESC_SIZE, n);
            in.set(JAVA_LONG, Native.DESC_POS, 0);
            refilled = true;
        }
        out.set(JAVA_LONG, Native.DESC_POS, 0);
        int status = Native.unpackStream(handle.ctx(), in, out, eof ? Native.VESKC_END : Native.VESKC_CONTINUE, pending);
        if (status != 0) throw new VeskIOException(Status.of(status), Native.unpackError(handle.ctx()));
        outStart = 0;
        outAvail = (int) out.get(JAVA_LONG, Native.DESC_POS);
        done = Native.unpackDone(handle.ctx());
        idleAtEnd = outAvail == 0 && !done && eof && !refilled ? idleAtEnd + 1 : 0;
        if (idleAtEnd > 100) {
            // With all input given and END passed, the library must finish or fail.
            throw new VeskIOException(Status.INTERNAL, "the context neither finished nor failed at the end of input");
        }
    }

    private void ensureOpen() throws IOException {
        if (closed) throw new IOException("stream closed");
    }
}
