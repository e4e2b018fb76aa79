package vesk.container;

import static java.lang.foreign.ValueLayout.JAVA_BYTE;
import static java.lang.foreign.ValueLayout.JAVA_INT;
import static java.lang.foreign.ValueLayout.JAVA_LONG;

import java.io.IOException;
import java.lang.foreign.MemorySegment;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.FileChannel;
import java.nio.channels.NonWritableChannelException;
import java.nio.channels.SeekableByteChannel;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Objects;

/**
 * The original bytes of a container, read-only, at any position: a read decodes only the
 * blocks it touches, each checked against its checksum first. The container is read through
 * a {@link SeekableByteChannel} (a {@link FileChannel} is read with positional reads), or
 * from memory. Calls are synchronized; {@link #close()} frees the native reader.
 */
public final class VeskChannel implements SeekableByteChannel {
    private static final int SCRATCH = 256 << 10;
    private static final MethodHandle READ_AT;

    static {
        try {
            READ_AT = MethodHandles.lookup().findVirtual(Source.class, "readAt",
                    MethodType.methodType(int.class, MemorySegment.class, long.class, MemorySegment.class, long.class));
        } catch (ReflectiveOperationException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    private final Handle handle = new Handle();
    private final Source source;
    private final SeekableByteChannel owned;
    private final long size;
    private final MemorySegment got;
    private MemorySegment scratch = MemorySegment.NULL;
    private long position;
    private boolean closed;

    /** The container's bytes, read from the channel from upcalls of the library. */
    private static final class Source {
        final SeekableByteChannel channel;
        IOException failure;

        Source(SeekableByteChannel channel) {
            this.channel = channel;
        }

        @SuppressWarnings("unused") // called from native code
        int readAt(MemorySegment user, long offset, MemorySegment dst, long len) {
            // Nothing may be thrown back into native code: a failure is kept and told as 1.
            try {
                MemorySegment whole = dst.reinterpret(len);
                for (long done = 0; done < len; ) {
                    ByteBuffer buffer = whole.asSlice(done, Math.min(len - done, 1 << 30)).asByteBuffer();
                    if (!(channel instanceof FileChannel)) channel.position(offset + done);
                    while (buffer.hasRemaining()) {
                        int n = channel instanceof FileChannel file
                                ? file.read(buffer, offset + done + buffer.position())
                                : channel.read(buffer);
                        if (n < 0) {
                            failure = new IOException("the container ends at " + (offset + done + buffer.position())
                                    + ", before " + (offset + len));
                            return 1;
                        }
                    }
                    done += buffer.capacity();
                }
                return 0;
            } catch (IOException e) {
                failure = e;
                return 1;
            } catch (Throwable e) {
                failure = new IOException(e);
                return 1;
            }
        }
    }

    private VeskChannel(SeekableByteChannel channel, SeekableByteChannel owned, byte[] memory, UnpackOptions options)
            throws IOException {
        this.owned = owned;
        source = channel == null ? null : new Source(channel);
        try {
            MemorySegment err = handle.arena.allocate(Native.ERROR);
            MemorySegment opts = UnpackOptions.toNative(options, handle.arena);
            MemorySegment range;
            if (source != null) {
                MemorySegment stub = Native.upcall(READ_AT.bindTo(source), handle.arena);
                range = Native.rangeOpen(stub, channel.size(), opts, err);
            } else {
                MemorySegment copy = Native.malloc(handle.arena, memory.length);
                MemorySegment.copy(memory, 0, copy, JAVA_BYTE, 0, memory.length);
                range = Native.rangeOpenMemory(copy, memory.length, opts, err);
            }
            if (range.equals(MemorySegment.NULL)) {
                throw new VeskIOException(Native.errorStatus(err), Native.errorMessage(err), takeFailure());
            }
            handle.own(this, range, Native::rangeFree);
            got = handle.arena.allocate(JAVA_LONG);
            size = info().originalBytes();
        } catch (IOException | RuntimeException | Error e) {
            handle.close();
            if (owned != null) owned.close();
            throw e;
        }
    }

    /** Opens the container in a file, closed with this channel. */
    public static VeskChannel open(Path path) throws IOException {
        return open(path, null);
    }

    public static VeskChannel open(Path path, UnpackOptions options) throws IOException {
        FileChannel file = FileChannel.open(path, StandardOpenOption.READ);
        return new VeskChannel(file, file, null, options);
    }

    /**
     * Opens the container {@code channel} holds (all of it, from 0 to its size). The channel
     * stays the caller's: it is not closed with this one, and must stay open until then.
     */
    public static VeskChannel open(SeekableByteChannel channel) throws IOException {
        return open(channel, null);
    }

    public static VeskChannel open(SeekableByteChannel channel, UnpackOptions options) throws IOException {
        return new VeskChannel(Objects.requireNonNull(channel, "channel"), null, null, options);
    }

    /** Opens a container in memory (copied to native memory). */
    public static VeskChannel open(byte[] container) throws IOException {
        return open(container, null);
    }

    public static VeskChannel open(byte[] container, UnpackOptions options) throws IOException {
        return new VeskChannel(null, null, Objects.requireNonNull(container, "container"), options);
    }

    /** The original bytes from the position on, as many as fit {@code dst} or are left. */
    @Override
    public synchronized int read(ByteBuffer dst) throws IOException {
        int n = read(dst, position);
        if (n > 0) position += n;
        return n;
    }

    /**
     * Reads from {@code offset} of the original without moving the position; -1 at or past its
     * end. A block failing its checks is a {@link VeskIOException} naming it, and the channel
     * stays usable for other ranges.
     */
    public synchronized int read(ByteBuffer dst, long offset) throws IOException {
        ensureOpen();
        if (offset < 0) throw new IllegalArgumentException("negative offset");
        if (dst.isReadOnly()) throw new IllegalArgumentException("read-only buffer");
        if (offset >= size) return -1;
        int want = (int) Math.min(dst.remaining(), size - offset);
        if (want == 0) return 0;
        if (dst.isDirect()) {
            rangeRead(offset, MemorySegment.ofBuffer(dst), want);
            dst.position(dst.position() + want);
            return want;
        }
        if (scratch.equals(MemorySegment.NULL)) scratch = Native.malloc(handle.arena, SCRATCH);
        for (int done = 0; done < want; ) {
            int n = Math.min(want - done, SCRATCH);
            rangeRead(offset + done, scratch, n);
            dst.put(scratch.asSlice(0, n).asByteBuffer());
            done += n;
        }
        return want;
    }

    /** {@code length} bytes of the original from {@code offset} (fewer where it ends). */
    public synchronized byte[] read(long offset, int length) throws IOException {
        if (length < 0) throw new IllegalArgumentException("negative length");
        ByteBuffer buffer = ByteBuffer.allocate((int) Math.max(0, Math.min(length, size - Math.min(offset, size))));
        if (buffer.hasRemaining()) read(buffer, offset);
        return buffer.array();
    }

    private void rangeRead(long offset, MemorySegment dst, long len) throws IOException {
        int status = Native.rangeRead(handle.ctx(), offset, dst, len, got);
        if (status != 0) throw new VeskIOException(Status.of(status), Native.rangeError(handle.ctx()), takeFailure());
        if (got.get(JAVA_LONG, 0) != len) {
            throw new VeskIOException(Status.INTERNAL, "read " + got.get(JAVA_LONG, 0) + " bytes of " + len);
        }
    }

    private IOException takeFailure() {
        if (source == null) return null;
        IOException failure = source.failure;
        source.failure = null;
        return failure;
    }

    /** The container's layout, from its header and index. */
    public synchronized ContainerInfo info() throws IOException {
        ensureOpen();
        MemorySegment s = handle.arena.allocate(Native.CONTAINER_INFO);
        s.set(JAVA_LONG, 0, Native.CONTAINER_INFO.byteSize());
        int status = Native.rangeInfo(handle.ctx(), s);
        if (status != 0) throw new VeskIOException(Status.of(status), Native.rangeError(handle.ctx()));
        return new ContainerInfo(s.get(JAVA_INT, 8), s.get(JAVA_INT, 12), s.get(JAVA_LONG, 16), s.get(JAVA_LONG, 24),
                s.get(JAVA_LONG, 32), s.get(JAVA_LONG, 40), s.get(JAVA_LONG, 48));
    }

    /** Block {@code number} (0 to blocks - 1) from the index. */
    public synchronized BlockInfo block(long number) throws IOException {
        ensureOpen();
        MemorySegment s = handle.arena.allocate(Native.BLOCK_INFO);
        s.set(JAVA_LONG, 0, Native.BLOCK_INFO.byteSize());
        int status = Native.rangeBlock(handle.ctx(), number, s);
        if (status != 0) throw new VeskIOException(Status.of(status), Native.rangeError(handle.ctx()), takeFailure());
        return new BlockInfo(s.get(JAVA_LONG, 8), s.get(JAVA_LONG, 16), s.get(JAVA_LONG, 24), s.get(JAVA_LONG, 32),
                s.get(JAVA_LONG, 40), s.get(JAVA_INT, 48) != 0);
    }

    @Override
    public int write(ByteBuffer src) {
        throw new NonWritableChannelException();
    }

    @Override
    public SeekableByteChannel truncate(long size) {
        throw new NonWritableChannelException();
    }

    @Override
    public synchronized long position() throws IOException {
        ensureOpen();
        return position;
    }

    @Override
    public synchronized SeekableByteChannel position(long newPosition) throws IOException {
        ensureOpen();
        if (newPosition < 0) throw new IllegalArgumentException("negative position");
        position = newPosition;
        return this;
    }

    /** The original size. */
    @Override
    public synchronized long size() throws IOException {
        ensureOpen();
        return size;
    }

    @Override
    public synchronized boolean isOpen() {
        return !closed;
    }

    @Override
    public synchronized void close() throws IOException {
        if (closed) return;
        closed = true;
        try {
            handle.close();
        } finally {
            if (owned != null) owned.close();
        }
    }

    private void ensureOpen() throws IOException {
        if (closed) throw new ClosedChannelException();
    }
}
