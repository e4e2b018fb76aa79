package vesk.container;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The ByteBuffer forms: in place for direct buffers, through copies for heap ones, NIO positions. */
class ByteBufferTest {
    private static final byte SENTINEL = 0x5a;
    private static final byte[] ORIGINAL = Fixtures.text(2 * Fixtures.MIB + 333, 5);
    private static final PackOptions OPTIONS = new PackOptions().blockSize(Fixtures.MIB);
    private static final byte[] CONTAINER = Vesk.compress(ORIGINAL, OPTIONS);

    /** A buffer of the given kind holding {@code content} from position {@code before}, room after. */
    private static ByteBuffer buffer(String kind, byte[] content, int before, int after) {
        int capacity = before + content.length + after;
        ByteBuffer b = kind.startsWith("direct") ? ByteBuffer.allocateDirect(capacity) : ByteBuffer.allocate(capacity);
        byte[] fill = new byte[capacity];
        Arrays.fill(fill, SENTINEL);
        b.put(fill).position(before);
        b.put(content).position(before).limit(before + content.length);
        return kind.endsWith("read-only") ? b.asReadOnlyBuffer() : b;
    }

    /** Room for {@code size} bytes at position {@code at}, sentinels around it, limit past the room. */
    private static ByteBuffer room(String kind, int at, int size) {
        ByteBuffer b = buffer(kind, new byte[size], at, 9);
        b.limit(at + size);
        for (int i = at; i < at + size; i++) b.put(i, SENTINEL);
        return b;
    }

    private static byte[] bytes(ByteBuffer b, int from, int to) {
        byte[] out = new byte[to - from];
        b.get(from, out);
        return out;
    }

    private static void assertUntouchedOutside(ByteBuffer b, int from, int to) {
        ByteBuffer all = b.duplicate().clear();
        for (int i = 0; i < all.capacity(); i++) {
            if (i < from || i >= to) assertEquals(SENTINEL, all.get(i), "byte " + i + " outside the window");
        }
    }

    @ParameterizedTest(name = "{0} -> {1}, at {2}")
    @CsvSource({"direct, direct, 0", "direct, direct, 17", "heap, heap, 5", "direct, heap, 3", "heap, direct, 11",
            "direct read-only, direct, 7", "heap read-only, heap, 2"})
    void roundTripsAtAnyPosition(String srcKind, String dstKind, int at) {
        ByteBuffer src = buffer(srcKind, ORIGINAL, at, 13);
        ByteBuffer packed = room(dstKind, at + 1, (int) Vesk.compressBound(ORIGINAL.length, OPTIONS) + 4);
        int n = Vesk.compress(src, packed, OPTIONS);
        assertEquals(CONTAINER.length, n);
        assertEquals(src.limit(), src.position());
        assertEquals(at + 1 + n, packed.position());
        assertArrayEquals(CONTAINER, bytes(packed, at + 1, at + 1 + n), "the array form's container");
        assertUntouchedOutside(packed, at + 1, at + 1 + n);

        packed.limit(packed.position()).position(at + 1);
        ByteBuffer container = srcKind.endsWith("read-only") ? packed.asReadOnlyBuffer() : packed;
        assertEquals(ORIGINAL.length, Vesk.decompressedSize(container));
        assertEquals(at + 1, container.position(), "decompressedSize moves nothing");
        // More room than the original needs: only the original's bytes are written.
        ByteBuffer back = room(srcKind.replace(" read-only", ""), at, ORIGINAL.length + 100);
        assertEquals(ORIGINAL.length, Vesk.decompress(container, back));
        assertEquals(container.limit(), container.position());
        assertEquals(at + ORIGINAL.length, back.position());
        assertArrayEquals(ORIGINAL, bytes(back, at, at + ORIGINAL.length));
        assertUntouchedOutside(back, at, at + ORIGINAL.length);
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({"direct", "heap"})
    void tooSmallADestinationFailsWithTheLibrarysStatusMovingNothing(String kind) {
        ByteBuffer src = buffer(kind, ORIGINAL, 3, 0);
        ByteBuffer dst = room(kind, 4, CONTAINER.length - 1);
        VeskException e = assertThrows(VeskException.class, () -> Vesk.compress(src, dst, OPTIONS));
        assertEquals(Status.DST_TOO_SMALL, e.status());
        assertEquals(3, src.position());
        assertEquals(4, dst.position());

        ByteBuffer container = buffer(kind, CONTAINER, 6, 0);
        ByteBuffer shortRoom = room(kind, 2, ORIGINAL.length - 1);
        VeskException d = assertThrows(VeskException.class, () -> Vesk.decompress(container, shortRoom));
        assertEquals(Status.WRONG_SIZE, d.status());
        assertEquals(6, container.position());
        assertEquals(2, shortRoom.position());
        assertUntouchedOutside(shortRoom, -1, -1);

        // A damaged container fails as the array form does, positions kept.
        ByteBuffer cut = buffer(kind, Arrays.copyOf(CONTAINER, CONTAINER.length - 7), 1, 0);
        ByteBuffer back = room(kind, 0, ORIGINAL.length);
        assertEquals(Status.TRUNCATED, assertThrows(VeskException.class, () -> Vesk.decompress(cut, back)).status());
        assertEquals(1, cut.position());
        assertEquals(0, back.position());
    }

    @Test
    void emptyInputsAndReadOnlyDestinations() {
        ByteBuffer packed = ByteBuffer.allocateDirect(100);
        int n = Vesk.compress(ByteBuffer.allocateDirect(0), packed);
        packed.flip();
        assertEquals(n, packed.remaining());
        assertEquals(0, Vesk.decompress(packed, ByteBuffer.allocateDirect(0)));

        ByteBuffer src = ByteBuffer.wrap(CONTAINER);
        assertThrows(ReadOnlyBufferException.class,
                () -> Vesk.decompress(src, ByteBuffer.allocateDirect(ORIGINAL.length).asReadOnlyBuffer()));
        assertThrows(ReadOnlyBufferException.class,
                () -> Vesk.compress(ByteBuffer.wrap(ORIGINAL), ByteBuffer.allocate(CONTAINER.length).asReadOnlyBuffer()));
        assertEquals(0, src.position());
    }
}
