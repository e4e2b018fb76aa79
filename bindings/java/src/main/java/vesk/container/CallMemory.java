package vesk.container;

import static java.lang.foreign.ValueLayout.JAVA_BYTE;
import static java.lang.foreign.ValueLayout.JAVA_INT;

import java.lang.foreign.Arena;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.SegmentAllocator;

/**
 * The native memory of one whole-buffer call, none of it zeroed. What fits comes from a
 * buffer the thread keeps for these calls (no allocation, pages already touched, which is
 * most of a small call's cost); the rest is allocated and freed at close.
 */
final class CallMemory implements SegmentAllocator, AutoCloseable {
    static final long SCRATCH = 64 << 10;
    // Freed by the collector once its thread is gone; held between calls, never shared, as
    // the calls of one thread never overlap.
    private static final ThreadLocal<MemorySegment> SCRATCHES =
            ThreadLocal.withInitial(() -> Arena.ofAuto().allocate(SCRATCH, 16));

    // A virtual thread often lives for one call: a scratch of its own would cost more than it saves.
    private final MemorySegment scratch = Thread.currentThread().isVirtual() ? MemorySegment.NULL : SCRATCHES.get();
    private long used;
    private Arena arena;

    @Override
    public MemorySegment allocate(long byteSize, long byteAlignment) {
        long at = (used + byteAlignment - 1) & -byteAlignment;
        if (byteAlignment <= 16 && at + byteSize <= scratch.byteSize()) {
            used = at + byteSize;
            return scratch.asSlice(at, byteSize);
        }
        if (arena == null) arena = Arena.ofConfined();
        return byteSize == 0 ? MemorySegment.NULL : Native.malloc(arena, byteSize); // aligned to 16, enough here
    }

    /** A veskc_error for the call; cleared, as the scratch holds the last call's. */
    MemorySegment error() {
        MemorySegment err = allocate(Native.ERROR);
        err.set(JAVA_INT, 0, 0);
        err.set(JAVA_BYTE, 4, (byte) 0);
        return err;
    }

    @Override
    public void close() {
        if (arena != null) arena.close();
    }
}
