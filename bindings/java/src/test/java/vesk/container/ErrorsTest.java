package vesk.container;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Damaged containers and refused options fail with the library's status and message. */
class ErrorsTest {
    /** A container of three 1 MiB blocks, cut or with a byte flipped. */
    private static final byte[] ORIGINAL = Fixtures.text(3 * Fixtures.MIB - 100, 11);
    private static final byte[] CONTAINER = Vesk.compress(ORIGINAL, new PackOptions().blockSize(Fixtures.MIB));

    private static byte[] damaged(String how) {
        return switch (how) {
            case "truncated" -> Arrays.copyOf(CONTAINER, CONTAINER.length - 7);
            case "cut in a block" -> Arrays.copyOf(CONTAINER, CONTAINER.length / 2);
            case "flipped" -> {
                byte[] copy = CONTAINER.clone();
                copy[copy.length / 2] ^= 0x10;
                yield copy;
            }
            case "not a container" -> "plain text, not a container at all".getBytes();
            default -> throw new IllegalArgumentException(how);
        };
    }

    private static void assertLibraryMessage(Status expected, Status status, String detail, String message) {
        assertEquals(expected, status, message);
        assertFalse(detail.isBlank(), "the library's message");
        assertEquals("VESKC_" + expected.name() + ": " + detail, message);
    }

    @ParameterizedTest(name = "{0}: {1}")
    @CsvSource({"truncated, TRUNCATED", "cut in a block, TRUNCATED", "flipped, CORRUPT", "not a container, NOT_CONTAINER"})
    void everyWayInFailsWithTheLibrarysMessage(String how, Status expected) throws IOException {
        byte[] bad = damaged(how);
        VeskException e = assertThrows(VeskException.class, () -> Vesk.decompress(bad));
        assertLibraryMessage(expected, e.status(), e.detail(), e.getMessage());
        VeskException v = assertThrows(VeskException.class, () -> Vesk.verify(bad, null));
        assertEquals(expected, v.status());

        // The stream fails rather than ending early, whatever it gave before.
        try (VeskInputStream in = new VeskInputStream(new Trickle(bad, 4096))) {
            VeskIOException s = assertThrows(VeskIOException.class, in::readAllBytes);
            assertLibraryMessage(expected, s.status(), s.detail(), s.getMessage());
        }
    }

    @Test
    void aFlippedByteFailsOnlyTheReadsOfItsBlock() throws IOException {
        byte[] bad = damaged("flipped");
        try (VeskChannel channel = VeskChannel.open(bad)) {
            long block = -1;
            for (long i = 0; i < channel.info().blocks(); i++) {
                BlockInfo b = channel.block(i);
                if (b.offset() <= bad.length / 2 && bad.length / 2 < b.offset() + b.storedBytes()) block = i;
            }
            assertTrue(block >= 0);
            BlockInfo hit = channel.block(block);
            VeskIOException e = assertThrows(VeskIOException.class,
                    () -> channel.read(hit.originalOffset() + 10, 100));
            assertLibraryMessage(Status.CORRUPT, e.status(), e.detail(), e.getMessage());
            BlockInfo other = channel.block(block == 0 ? 1 : 0);
            int at = (int) other.originalOffset();
            assertArrayEquals(Arrays.copyOfRange(ORIGINAL, at, at + 1000), channel.read(at, 1000));
        }
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({"level, level", "intWidth, integers", "blockSize, block size", "threads, thread"})
    void refusedOptionsAreNamed(String option, String named) {
        PackOptions bad = switch (option) {
            case "level" -> new PackOptions().level(99);
            case "intWidth" -> new PackOptions().intWidth(3);
            case "blockSize" -> new PackOptions().blockSize(1000);
            default -> new PackOptions().threads(100_000);
        };
        VeskException e = assertThrows(VeskException.class, () -> Vesk.compress(new byte[10], bad));
        assertEquals(Status.INVALID_ARGUMENT, e.status());
        assertTrue(e.detail().contains(named), e.getMessage());
        VeskException s = assertThrows(VeskException.class, () -> new VeskOutputStream(new java.io.ByteArrayOutputStream(), bad));
        assertEquals(Status.INVALID_ARGUMENT, s.status());
    }

    @Test
    void limitsAreKept() throws IOException {
        UnpackOptions small = new UnpackOptions().maxOutput(1000);
        assertEquals(Status.LIMIT, assertThrows(VeskException.class, () -> Vesk.decompress(CONTAINER, small)).status());
        try (VeskInputStream in = new VeskInputStream(new ByteArrayInputStream(CONTAINER), small)) {
            assertEquals(Status.LIMIT, assertThrows(VeskIOException.class, in::readAllBytes).status());
        }
    }

    @Test
    void aFailingChannelIsAnIoErrorWithItsCause() throws IOException {
        IOException cause = new IOException("disk on fire");
        long from, to;
        try (VeskChannel channel = VeskChannel.open(CONTAINER)) {
            BlockInfo last = channel.block(channel.info().blocks() - 1);
            from = channel.block(1).offset();
            to = last.offset() + last.storedBytes();
        }
        // Fails in the blocks after the first; the header, block 0 and the index read.
        SeekableByteChannel failing = new MemoryChannel(CONTAINER) {
            @Override
            public int read(ByteBuffer dst) throws IOException {
                if (position() >= from && position() < to) throw cause;
                return super.read(dst);
            }
        };
        try (VeskChannel channel = VeskChannel.open(failing)) {
            assertArrayEquals(Arrays.copyOf(ORIGINAL, 100), channel.read(0, 100));
            VeskIOException e = assertThrows(VeskIOException.class, () -> channel.read(ORIGINAL.length - 100, 100));
            assertEquals(Status.IO, e.status());
            assertEquals(cause, e.getCause());
            // Still usable for what it can read.
            assertArrayEquals(Arrays.copyOfRange(ORIGINAL, 50, 60), channel.read(50, 10));
        }
        // One that fails while the index is read fails the open.
        SeekableByteChannel dead = new MemoryChannel(CONTAINER) {
            @Override
            public int read(ByteBuffer dst) throws IOException {
                throw cause;
            }
        };
        VeskIOException e = assertThrows(VeskIOException.class, () -> VeskChannel.open(dead));
        assertEquals(Status.IO, e.status());
        assertInstanceOf(IOException.class, e.getCause());
    }
}
