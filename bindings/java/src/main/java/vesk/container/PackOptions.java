package vesk.container;

import static java.lang.foreign.ValueLayout.JAVA_INT;
import static java.lang.foreign.ValueLayout.JAVA_LONG;

import java.lang.foreign.Arena;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.SegmentAllocator;

/**
 * How a container is written; starts with the library's defaults. The setters return this
 * object, and the library checks the values when they are used (a {@link VeskException}
 * with {@link Status#INVALID_ARGUMENT} naming the option).
 */
public final class PackOptions {
    private static final long LEVEL = Native.offset(Native.PACK_OPTIONS, "level");
    private static final long TRANSFORM = Native.offset(Native.PACK_OPTIONS, "transform");
    private static final long INT_WIDTH = Native.offset(Native.PACK_OPTIONS, "int_width");
    private static final long THREADS = Native.offset(Native.PACK_OPTIONS, "threads");
    private static final long BLOCK_SIZE = Native.offset(Native.PACK_OPTIONS, "block_size");
    private static final long MAX_ENTRIES = Native.offset(Native.PACK_OPTIONS, "max_entries");
    private static final long SAMPLE_BYTES = Native.offset(Native.PACK_OPTIONS, "sample_bytes");
    private static final MemorySegment DEFAULTS;

    static {
        DEFAULTS = Arena.global().allocate(Native.PACK_OPTIONS);
        Native.packOptionsInit(DEFAULTS);
    }

    private int level = DEFAULTS.get(JAVA_INT, LEVEL);
    private Transform transform = Transform.values()[DEFAULTS.get(JAVA_INT, TRANSFORM)];
    private int intWidth = DEFAULTS.get(JAVA_INT, INT_WIDTH);
    private int threads = DEFAULTS.get(JAVA_INT, THREADS);
    private long blockSize = DEFAULTS.get(JAVA_LONG, BLOCK_SIZE);
    private long maxEntries = DEFAULTS.get(JAVA_LONG, MAX_ENTRIES);
    private long sampleBytes = DEFAULTS.get(JAVA_LONG, SAMPLE_BYTES);

    /** Zstandard level (default 3). */
    public PackOptions level(int level) {
        this.level = level;
        return this;
    }

    public PackOptions transform(Transform transform) {
        if (transform == null) throw new NullPointerException("transform");
        this.transform = transform;
        return this;
    }

    /** 0: text (default); 2, 4 or 8: little-endian integers of that many bytes. */
    public PackOptions intWidth(int intWidth) {
        this.intWidth = intWidth;
        return this;
    }

    /** Workers; 0 (default): one per available core. */
    public PackOptions threads(int threads) {
        this.threads = threads;
        return this;
    }

    /** Bytes per block, 1 MiB to 128 MiB (default 32 MiB). */
    public PackOptions blockSize(long blockSize) {
        this.blockSize = blockSize;
        return this;
    }

    /** Text only: the dictionary limit (default 254). */
    public PackOptions maxEntries(long maxEntries) {
        this.maxEntries = maxEntries;
        return this;
    }

    /** Text only: the bytes of each block in which tokens are counted (0: all). */
    public PackOptions sampleBytes(long sampleBytes) {
        this.sampleBytes = sampleBytes;
        return this;
    }

    public int level() {
        return level;
    }

    public Transform transform() {
        return transform;
    }

    public int intWidth() {
        return intWidth;
    }

    public int threads() {
        return threads;
    }

    public long blockSize() {
        return blockSize;
    }

    public long maxEntries() {
        return maxEntries;
    }

    public long sampleBytes() {
        return sampleBytes;
    }

    static MemorySegment toNative(PackOptions options, SegmentAllocator memory) {
        if (options == null) return MemorySegment.NULL;
        MemorySegment s = memory.allocate(Native.PACK_OPTIONS);
        s.fill((byte) 0); // reserved fields: the allocator may hand out used memory
        s.set(JAVA_LONG, 0, Native.PACK_OPTIONS.byteSize());
        s.set(JAVA_INT, LEVEL, options.level);
        s.set(JAVA_INT, TRANSFORM, options.transform.ordinal());
        s.set(JAVA_INT, INT_WIDTH, options.intWidth);
        s.set(JAVA_INT, THREADS, options.threads);
        s.set(JAVA_LONG, BLOCK_SIZE, options.blockSize);
        s.set(JAVA_LONG, MAX_ENTRIES, options.maxEntries);
        s.set(JAVA_LONG, SAMPLE_BYTES, options.sampleBytes);
        return s;
    }

    @Override
    public String toString() {
        return "PackOptions[level=" + level + ", transform=" + transform + ", intWidth=" + intWidth + ", threads="
                + threads + ", blockSize=" + blockSize + ", maxEntries=" + maxEntries + ", sampleBytes="
                + sampleBytes + "]";
    }
}
