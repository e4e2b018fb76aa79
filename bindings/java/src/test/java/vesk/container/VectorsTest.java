package vesk.container;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestFactory;

/** Every stored container of vectors.json, read and (where it can be) written by every way in. */
class VectorsTest {
    @TestFactory
    Stream<DynamicTest> decodesByteExactly() {
        return Fixtures.vectors().stream().map(v -> DynamicTest.dynamicTest("decodes " + v.name(), () -> {
            assertArrayEquals(v.original(), Vesk.decompress(v.container()), "Vesk.decompress");
            assertEquals(v.original().length, Vesk.decompressedSize(v.container()));
            ByteBuffer direct = ByteBuffer.allocateDirect(v.original().length);
            assertEquals(v.original().length, Vesk.decompress(direct(v.container()), direct));
            assertArrayEquals(v.original(), Fixtures.bytes(direct.flip()), "Vesk.decompress(ByteBuffer, ByteBuffer)");
            try (VeskInputStream in = new VeskInputStream(new ByteArrayInputStream(v.container()))) {
                assertArrayEquals(v.original(), in.readAllBytes(), "VeskInputStream");
            }
            try (VeskChannel channel = VeskChannel.open(v.container())) {
                assertEquals(v.original().length, channel.size());
                ByteBuffer all = ByteBuffer.allocate(v.original().length);
                while (all.hasRemaining() && channel.read(all) > 0) {}
                assertArrayEquals(v.original(), all.array(), "VeskChannel");
            }
        }));
    }

    @TestFactory
    Stream<DynamicTest> writesByteIdentically() {
        List<DynamicTest> tests = new ArrayList<>();
        for (Fixtures.Vector v : Fixtures.vectors()) {
            if (v.writtenWith() == null) continue;
            tests.add(DynamicTest.dynamicTest("writes " + v.name() + " byte for byte with " + v.options(), () -> {
                assertArrayEquals(v.container(), Vesk.compress(v.original(), v.writtenWith()), "Vesk.compress");
                ByteBuffer direct = ByteBuffer.allocateDirect((int) Vesk.compressBound(v.original().length, v.writtenWith()));
                Vesk.compress(direct(v.original()), direct, v.writtenWith());
                assertArrayEquals(v.container(), Fixtures.bytes(direct.flip()), "Vesk.compress(ByteBuffer, ByteBuffer)");
                ByteArrayOutputStream sink = new ByteArrayOutputStream();
                try (VeskOutputStream out = new VeskOutputStream(sink, v.writtenWith())) {
                    out.write(v.original());
                }
                assertArrayEquals(v.container(), sink.toByteArray(), "VeskOutputStream");
            }));
        }
        return tests.stream();
    }

    private static ByteBuffer direct(byte[] data) {
        return ByteBuffer.allocateDirect(data.length).put(data).flip();
    }

    @Test
    void theSharedTableHoldsTheCasesEveryBindingWrites() {
        List<String> written = Fixtures.vectors().stream().filter(v -> v.writtenWith() != null).map(v -> v.name()).toList();
        assertTrue(written.contains("text.vesk"), "defaults");
        assertTrue(written.contains("ints8_level6.vesk"), "int_width 8, level 6");
    }

    @Test
    void containersOneAfterAnotherReadAsOne() throws IOException {
        byte[] joined = Fixtures.read("joined.vesk");
        ByteArrayOutputStream expected = new ByteArrayOutputStream();
        for (String member : new String[] {"text.vesk", "empty.vesk", "ints8_v4.vesk"}) {
            expected.writeBytes(Vesk.decompress(Fixtures.read(member)));
        }
        assertArrayEquals(expected.toByteArray(), Vesk.decompress(joined));
        // The stream sees the members' boundaries in its pieces, one byte at a time here.
        try (VeskInputStream in = new VeskInputStream(new Trickle(joined, 1))) {
            assertArrayEquals(expected.toByteArray(), in.readAllBytes());
        }
    }
}
