package vesk.container;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.parallel.Isolated;

/**
 * Native memory and contexts come back: at close(), on every failure path, and through the
 * Cleaner for objects dropped unclosed. Counts what this binding holds; the library's own
 * memory is checked by its sanitizer builds.
 */
@Isolated
class LeakTest {
    private static final byte[] CONTAINER = Vesk.compress(Fixtures.text(200_000, 1));

    private static void assertNothingHeld() {
        assertEquals(0, Native.LIVE_HANDLES.get(), "contexts held");
        assertEquals(0, Native.LIVE_BYTES.get(), "native bytes held");
    }

    @Test
    void everyPathGivesBack() throws Exception {
        awaitCleaner();
        // Large enough for mapped memory rather than malloc's.
        byte[] large = Fixtures.text(3 * Fixtures.MIB, 2);
        Vesk.decompress(ByteBuffer.wrap(Vesk.compress(large)), ByteBuffer.allocate(large.length));
        for (int i = 0; i < 200; i++) {
            Vesk.decompress(Vesk.compress(Fixtures.text(1000 + i, i)));
            assertThrows(VeskException.class, () -> Vesk.decompress(Arrays.copyOf(CONTAINER, 100)));
            assertThrows(VeskException.class, () -> Vesk.compress(new byte[1], new PackOptions().level(99)));
            assertThrows(VeskException.class, () -> Vesk.compress(ByteBuffer.allocate(1000), ByteBuffer.allocate(10)));
            assertThrows(VeskException.class, () -> Vesk.decompress(ByteBuffer.wrap(CONTAINER), ByteBuffer.allocate(10)));
            assertThrows(VeskException.class, () -> new VeskOutputStream(new ByteArrayOutputStream(), new PackOptions().level(99)));
            try (VeskOutputStream out = new VeskOutputStream(new ByteArrayOutputStream())) {
                out.write(1);
            }
            try (VeskInputStream in = new VeskInputStream(new ByteArrayInputStream(CONTAINER))) {
                in.read();
            }
            try (VeskInputStream in = new VeskInputStream(new ByteArrayInputStream(Arrays.copyOf(CONTAINER, 999)))) {
                assertThrows(VeskIOException.class, in::readAllBytes);
            }
            try (VeskChannel channel = VeskChannel.open(new MemoryChannel(CONTAINER))) {
                channel.read(5000, 10);
            }
            assertThrows(VeskIOException.class, () -> VeskChannel.open(new byte[50]));
        }
        assertNothingHeld();
    }

    @Test
    void theCleanerFreesWhatWasDroppedUnclosed() throws Exception {
        awaitCleaner();
        for (int i = 0; i < 50; i++) {
            new VeskOutputStream(new ByteArrayOutputStream()).write(new byte[100]);
            new VeskInputStream(new ByteArrayInputStream(CONTAINER)).read();
            VeskChannel.open(CONTAINER).read(0, 10);
        }
        awaitCleaner();
        assertNothingHeld();
    }

    private static void awaitCleaner() throws InterruptedException {
        for (int i = 0; i < 100 && (Native.LIVE_HANDLES.get() != 0 || Native.LIVE_BYTES.get() != 0); i++) {
            System.gc();
            Thread.sleep(50);
        }
    }
}
