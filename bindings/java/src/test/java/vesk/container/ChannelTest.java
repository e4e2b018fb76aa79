package vesk.container;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.NonWritableChannelException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The channel reads any range of the original, over a file, any channel or memory. */
class ChannelTest {
    private static final byte[] ORIGINAL = Fixtures.text(4 * Fixtures.MIB + 777, 5);
    private static final byte[] CONTAINER = Vesk.compress(ORIGINAL, new PackOptions().blockSize(Fixtures.MIB));

    @TempDir
    static Path dir;

    private static VeskChannel open(String over) throws IOException {
        return switch (over) {
            case "file" -> {
                Path path = dir.resolve("c.vesk");
                Files.write(path, CONTAINER);
                yield VeskChannel.open(path);
            }
            case "channel" -> VeskChannel.open(new MemoryChannel(CONTAINER));
            default -> VeskChannel.open(CONTAINER);
        };
    }

    @ParameterizedTest(name = "over {0}")
    @ValueSource(strings = {"file", "channel", "memory"})
    void randomRangesMatchTheOriginal(String over) throws IOException {
        Random rng = new Random(over.hashCode());
        try (VeskChannel channel = open(over)) {
            assertEquals(ORIGINAL.length, channel.size());
            for (int i = 0; i < 200; i++) {
                int at = rng.nextInt(ORIGINAL.length + 10);
                int len = rng.nextInt(i % 10 == 0 ? 3 * Fixtures.MIB : 5000);
                boolean direct = rng.nextBoolean();
                ByteBuffer dst = direct ? ByteBuffer.allocateDirect(len + 3) : ByteBuffer.allocate(len + 3);
                dst.position(3);
                channel.position(at);
                int n = channel.read(dst);
                int expect = Math.min(len, ORIGINAL.length - at);
                if (expect <= 0 && len > 0) {
                    assertEquals(-1, n, "at or past the end");
                    continue;
                }
                assertEquals(expect, n);
                assertEquals(at + n, channel.position());
                byte[] got = new byte[n];
                dst.flip().position(3);
                dst.get(got);
                assertArrayEquals(Arrays.copyOfRange(ORIGINAL, at, at + n), got, "at " + at + " len " + len);
            }
        }
    }

    @Test
    void layoutFromTheIndex() throws IOException {
        try (VeskChannel channel = open("memory")) {
            ContainerInfo info = channel.info();
            assertEquals(5, info.blocks());
            assertEquals(Fixtures.MIB, info.blockSize());
            assertEquals(ORIGINAL.length, info.originalBytes());
            assertEquals(CONTAINER.length, info.containerBytes());
            long next = 0;
            for (long i = 0; i < info.blocks(); i++) {
                BlockInfo block = channel.block(i);
                assertEquals(i, block.number());
                assertEquals(next, block.originalOffset());
                next += block.originalBytes();
            }
            assertEquals(ORIGINAL.length, next);
            VeskIOException e = assertThrows(VeskIOException.class, () -> channel.block(info.blocks()));
            assertEquals(Status.INVALID_ARGUMENT, e.status());
        }
    }

    @Test
    void readOnlyAndClosable() throws IOException {
        VeskChannel channel = open("file");
        assertThrows(NonWritableChannelException.class, () -> channel.write(ByteBuffer.allocate(1)));
        assertThrows(NonWritableChannelException.class, () -> channel.truncate(0));
        assertThrows(IllegalArgumentException.class, () -> channel.position(-1));
        assertEquals(0, channel.read(ByteBuffer.allocate(0)));
        assertTrue(channel.isOpen());
        channel.close();
        channel.close();
        assertFalse(channel.isOpen());
        assertThrows(ClosedChannelException.class, () -> channel.read(ByteBuffer.allocate(1)));
    }
}
