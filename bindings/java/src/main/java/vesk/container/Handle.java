package vesk.container;

import java.lang.foreign.Arena;
import java.lang.foreign.MemorySegment;
import java.lang.ref.Cleaner;
import java.util.function.Consumer;

/**
 * A native context and the memory around it, freed once: by the owner's close(), or by the
 * Cleaner if the owner was dropped unclosed. It holds no reference to its owner, so the
 * owner can become unreachable.
 */
final class Handle implements Runnable {
    final Arena arena = Arena.ofShared();
    private MemorySegment ctx = MemorySegment.NULL;
    private Consumer<MemorySegment> free;
    private Cleaner.Cleanable cleanable;

    /** Takes ownership of {@code ctx}, to be freed with {@code free}. */
    void own(Object owner, MemorySegment ctx, Consumer<MemorySegment> free) {
        this.ctx = ctx;
        this.free = free;
        Native.LIVE_HANDLES.incrementAndGet();
        cleanable = Native.CLEANER.register(owner, this);
    }

    MemorySegment ctx() {
        return ctx;
    }

    /** Frees now; later calls do nothing. */
    void close() {
        if (cleanable != null) {
            cleanable.clean();
        } else {
            run();
        }
    }

    @Override
    public void run() {
        if (!ctx.equals(MemorySegment.NULL)) {
            free.accept(ctx);
            ctx = MemorySegment.NULL;
            Native.LIVE_HANDLES.decrementAndGet();
        }
        if (arena.scope().isAlive()) arena.close();
    }
}
