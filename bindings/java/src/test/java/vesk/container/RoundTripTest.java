package vesk.container;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Whole buffers and streams give back what went in, and write what the vesk tool writes. */
class RoundTripTest {
    private static final int MIB = Fixtures.MIB;

    private static byte[] input(String kind, int size) {
        return kind.equals("ints") ? Fixtures.ints(size, size) : Fixtures.text(size, size);
    }

    private static PackOptions options(String kind) {
        PackOptions options = new PackOptions().blockSize(MIB);
        return kind.equals("ints") ? options.intWidth(4) : options;
    }

    @ParameterizedTest(name = "{0} of {1} bytes")
    @CsvSource({"text, 0", "text, 1", "text, 1048576", "text, 3670017", "ints, 1", "ints, 1048576", "ints, 3670018"})
    void wholeBuffersAndStreamsAgree(String kind, int size) throws IOException {
        byte[] original = input(kind, size);
        PackOptions options = options(kind);
        byte[] container = Vesk.compress(original, options);
        assertTrue(container.length <= Vesk.compressBound(size, options));
        assertArrayEquals(original, Vesk.decompress(container));

        // Written in pieces of odd sizes (single bytes too), the container is the same.
        ByteArrayOutputStream sink = new ByteArrayOutputStream();
        Random rng = new Random(size);
        try (VeskOutputStream out = new VeskOutputStream(sink, options)) {
            int at = 0;
            while (at < size) {
                if (rng.nextInt(8) == 0) {
                    out.write(original[at++]);
                    continue;
                }
                int n = Math.min(size - at, 1 + rng.nextInt(700_000));
                out.write(original, at, n);
                at += n;
            }
        }
        assertArrayEquals(container, sink.toByteArray());

        // Read back in pieces of odd sizes from a stream that gives few bytes a read.
        ByteArrayOutputStream back = new ByteArrayOutputStream();
        try (VeskInputStream in = new VeskInputStream(new Trickle(container, 1 + rng.nextInt(5000)))) {
            if (size > 0) back.write(in.read());
            byte[] buf = new byte[1 + rng.nextInt(100_000)];
            for (int n; (n = in.read(buf, 0, 1 + rng.nextInt(buf.length))) >= 0; ) back.write(buf, 0, n);
            assertEquals(-1, in.read());
        }
        assertArrayEquals(original, back.toByteArray());
    }

    @Test
    void writesWhatTheToolWrites(@TempDir Path dir) throws Exception {
        String tool = System.getProperty("vesk.tool", "");
        if (tool.isEmpty()) tool = System.getenv().getOrDefault("VESK_TOOL", "");
        assumeFalse(tool.isEmpty(), "VESK_TOOL not set");
        byte[] original = Fixtures.text(5 * MIB + 12345, 7);
        Path in = dir.resolve("in");
        Files.write(in, original);
        Process p = new ProcessBuilder(tool, "-B", "1M", "-6", "-c").redirectInput(in.toFile()).start();
        byte[] byTool = p.getInputStream().readAllBytes();
        assertEquals(0, p.waitFor(), new String(p.getErrorStream().readAllBytes()));
        assertArrayEquals(byTool, Vesk.compress(original, new PackOptions().blockSize(MIB).level(6)));
    }

    @Test
    void finishKeepsTheStreamBelowOpenAndRefusesMoreInput() throws IOException {
        ByteArrayOutputStream sink = new ByteArrayOutputStream();
        VeskOutputStream out = new VeskOutputStream(sink);
        out.write(Fixtures.text(1000, 1));
        out.finish();
        out.finish();
        byte[] finished = sink.toByteArray();
        assertArrayEquals(Fixtures.text(1000, 1), Vesk.decompress(finished));
        assertThrows(IOException.class, () -> out.write(1));
        out.close();
        out.close();
        assertArrayEquals(finished, sink.toByteArray());
        assertThrows(IOException.class, () -> out.write(1));
    }

    @Test
    void inputStreamSkipsByDecoding() throws IOException {
        byte[] original = Fixtures.text(3 * MIB, 3);
        byte[] container = Vesk.compress(original, new PackOptions().blockSize(MIB));
        try (VeskInputStream in = new VeskInputStream(new ByteArrayInputStream(container))) {
            assertEquals(2 * MIB + 5, in.skip(2 * MIB + 5));
            byte[] rest = in.readAllBytes();
            assertEquals(MIB - 5, rest.length);
            assertEquals(original[2 * MIB + 5], rest[0]);
            assertEquals(0, in.skip(10));
        }
    }
}
