package vesk.container;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.api.Test;

/** Many threads at once: whole buffers, their own streams, and one channel shared. */
class ThreadsTest {
    @Test
    void manyThreadsAtOnce() throws Exception {
        byte[] shared = Fixtures.text(3 * Fixtures.MIB, 99);
        byte[] sharedContainer = Vesk.compress(shared, new PackOptions().blockSize(Fixtures.MIB));
        ExecutorService pool = Executors.newFixedThreadPool(8);
        try (VeskChannel channel = VeskChannel.open(sharedContainer)) {
            List<Future<?>> jobs = new ArrayList<>();
            for (int t = 0; t < 8; t++) {
                int seed = t;
                jobs.add(pool.submit(() -> {
                    Random rng = new Random(seed);
                    for (int round = 0; round < 6; round++) {
                        byte[] original = seed % 2 == 0 ? Fixtures.text(1 + rng.nextInt(300_000), rng.nextLong())
                                : Fixtures.ints(4 * rng.nextInt(75_000), rng.nextLong());
                        PackOptions options = new PackOptions().threads(1 + rng.nextInt(2)).intWidth(seed % 2 == 0 ? 0 : 4);
                        byte[] container = Vesk.compress(original, options);
                        assertArrayEquals(original, Vesk.decompress(container));

                        ByteArrayOutputStream sink = new ByteArrayOutputStream();
                        try (VeskOutputStream out = new VeskOutputStream(sink, options)) {
                            out.write(original);
                        }
                        assertArrayEquals(container, sink.toByteArray());
                        try (VeskInputStream in = new VeskInputStream(new ByteArrayInputStream(container))) {
                            assertArrayEquals(original, in.readAllBytes());
                        }

                        int at = rng.nextInt(shared.length - 70_000);
                        assertArrayEquals(Arrays.copyOfRange(shared, at, at + 70_000), channel.read(at, 70_000));
                    }
                    return null;
                }));
            }
            for (Future<?> job : jobs) job.get();
        } finally {
            pool.shutdown();
        }
    }

    /** Small calls share no memory between threads, platform (a scratch each) or virtual (none). */
    @Test
    void smallCallsFromPlatformAndVirtualThreads() throws Exception {
        for (ExecutorService pool : new ExecutorService[] {Executors.newFixedThreadPool(4), Executors.newVirtualThreadPerTaskExecutor()}) {
            try (pool) {
                List<Future<?>> jobs = new ArrayList<>();
                for (int t = 0; t < 64; t++) {
                    int seed = t;
                    jobs.add(pool.submit(() -> {
                        for (int round = 0; round < 20; round++) {
                            byte[] original = Fixtures.text(1 + (seed * 37 + round * 101) % 3000, seed * 100L + round);
                            assertArrayEquals(original, Vesk.decompress(Vesk.compress(original)));
                            ByteBuffer packed = ByteBuffer.allocate(original.length + 512);
                            Vesk.compress(ByteBuffer.wrap(original), packed);
                            ByteBuffer back = ByteBuffer.allocateDirect(original.length);
                            Vesk.decompress(packed.flip(), back);
                            assertArrayEquals(original, Fixtures.bytes(back.flip()));
                        }
                        return null;
                    }));
                }
                for (Future<?> job : jobs) job.get();
            }
        }
    }
}
