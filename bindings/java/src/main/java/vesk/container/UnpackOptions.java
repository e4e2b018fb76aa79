package vesk.container;

import static java.lang.foreign.ValueLayout.JAVA_INT;
import static java.lang.foreign.ValueLayout.JAVA_LONG;

import java.lang.foreign.Arena;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.SegmentAllocator;

/** How a container is read; starts with the library's defaults. */
public final class UnpackOptions {
    private static final long THREADS = Native.offset(Native.UNPACK_OPTIONS, "threads");
    private static final long MEMORY_LIMIT = Native.offset(Native.UNPACK_OPTIONS, "memory_limit");
    private static final long MAX_OUTPUT = Native.offset(Native.UNPACK_OPTIONS, "max_output");
    private static final MemorySegment DEFAULTS;

    static {
        DEFAULTS = Arena.global().allocate(Native.UNPACK_OPTIONS);
        Native.unpackOptionsInit(DEFAULTS);
    }

    private int threads = DEFAULTS.get(JAVA_INT, THREADS);
    private long memoryLimit = DEFAULTS.get(JAVA_LONG, MEMORY_LIMIT);
    private long maxOutput = DEFAULTS.get(JAVA_LONG, MAX_OUTPUT);

    /** Workers; 0 (default): one per available core. */
    public UnpackOptions threads(int threads) {
        this.threads = threads;
        return this;
    }

    /** Most memory a reader may take (default 768 MiB); more is {@link Status#LIMIT}. */
    public UnpackOptions memoryLimit(long memoryLimit) {
        this.memoryLimit = memoryLimit;
        return this;
    }

    /** Most original bytes a container may hold (0, the default: no limit). */
    public UnpackOptions maxOutput(long maxOutput) {
        this.maxOutput = maxOutput;
        return this;
    }

    public int threads() {
        return threads;
    }

    public long memoryLimit() {
        return memoryLimit;
    }

    public long maxOutput() {
        return maxOutput;
    }

    static MemorySegment toNative(UnpackOptions options, SegmentAllocator memory) {
        if (options == null) return MemorySegment.NULL;
        MemorySegment s = memory.allocate(Native.UNPACK_OPTIONS);
        s.fill((byte) 0); // reserved fields: the allocator may hand out used memory
        s.set(JAVA_LONG, 0, Native.UNPACK_OPTIONS.byteSize());
        s.set(JAVA_INT, THREADS, options.threads);
        s.set(JAVA_LONG, MEMORY_LIMIT, options.memoryLimit);
        s.set(JAVA_LONG, MAX_OUTPUT, options.maxOutput);
        return s;
    }
}
