package vesk.container;

import com.google.gson.JsonElement;
import com.google.gson.JsonObject;
import com.google.gson.JsonParser;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Random;

/** The shared stored containers (vectors.json) and inputs made for the tests. */
final class Fixtures {
    private Fixtures() {}

    static final int MIB = 1 << 20;

    /** One stored container, its original and, where today's writer makes it, its options. */
    record Vector(String name, byte[] container, byte[] original, PackOptions writtenWith, String options) {}

    static Path dir() {
        String dir = System.getProperty("vesk.fixtures", "");
        if (dir.isEmpty()) dir = System.getenv().getOrDefault("VESK_FIXTURES", "");
        if (dir.isEmpty()) throw new IllegalStateException("set VESK_FIXTURES (or -Dvesk.fixtures) to the stored containers");
        return Path.of(dir);
    }

    static byte[] read(String name) {
        try {
            return Files.readAllBytes(dir().resolve(name));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    static List<Vector> vectors() {
        JsonObject root;
        try {
            root = JsonParser.parseString(Files.readString(dir().resolve("vectors.json"))).getAsJsonObject();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        List<Vector> out = new ArrayList<>();
        for (JsonElement e : root.getAsJsonArray("vectors")) {
            JsonObject v = e.getAsJsonObject();
            ByteArrayOutputStream original = new ByteArrayOutputStream();
            for (JsonElement part : v.getAsJsonArray("original")) {
                byte[] data = read(part.getAsJsonArray().get(0).getAsString());
                int size = part.getAsJsonArray().get(1).getAsInt();
                original.writeBytes(size == 0 ? data : repeated(data, size));
            }
            JsonElement with = v.get("written_with");
            PackOptions options = with == null || with.isJsonNull() ? null : options(with.getAsJsonObject());
            String name = v.get("container").getAsString();
            out.add(new Vector(name, read(name), original.toByteArray(), options,
                    with == null || with.isJsonNull() ? "" : with.toString()));
        }
        return out;
    }

    private static PackOptions options(JsonObject with) {
        PackOptions options = new PackOptions();
        for (Map.Entry<String, JsonElement> e : with.entrySet()) {
            JsonElement value = e.getValue();
            switch (e.getKey()) {
                case "level" -> options.level(value.getAsInt());
                case "transform" -> options.transform(Transform.valueOf(value.getAsString().toUpperCase()));
                case "int_width" -> options.intWidth(value.getAsInt());
                case "block_size" -> options.blockSize(value.getAsLong());
                case "max_entries" -> options.maxEntries(value.getAsLong());
                case "sample_bytes" -> options.sampleBytes(value.getAsLong());
                default -> throw new IllegalArgumentException("unknown option " + e.getKey());
            }
        }
        return options;
    }

    static byte[] repeated(byte[] data, int size) {
        byte[] out = new byte[size];
        for (int i = 0; i < size; i += data.length) System.arraycopy(data, 0, out, i, Math.min(data.length, size - i));
        return out;
    }

    /** The buffer's remaining bytes, read. */
    static byte[] bytes(java.nio.ByteBuffer b) {
        byte[] out = new byte[b.remaining()];
        b.get(out);
        return out;
    }

    /** Text-like bytes: words of a small vocabulary, lines and numbers, from a seed. */
    static byte[] text(int size, long seed) {
        Random rng = new Random(seed);
        String[] words = {"static", "int", "return", "struct", "buffer", "size_t", "offset", "block", "(void)", "{", "}",
                "const", "char", "*p", "->next", "=", "0;", "if", "while", "#define", "length"};
        StringBuilder sb = new StringBuilder(size + 64);
        while (sb.length() < size) {
            sb.append(words[rng.nextInt(words.length)]);
            sb.append(rng.nextInt(12) == 0 ? "\n" : " ");
            if (rng.nextInt(20) == 0) sb.append(rng.nextInt(100000));
        }
        return sb.substring(0, size).getBytes(java.nio.charset.StandardCharsets.ISO_8859_1);
    }

    /** Little-endian 32-bit counters rising by small steps. */
    static byte[] ints(int size, long seed) {
        Random rng = new Random(seed);
        byte[] out = new byte[size];
        int v = 1000;
        for (int i = 0; i + 4 <= size; i += 4) {
            v += rng.nextInt(40);
            out[i] = (byte) v;
            out[i + 1] = (byte) (v >> 8);
            out[i + 2] = (byte) (v >> 16);
            out[i + 3] = (byte) (v >> 24);
        }
        return out;
    }
}
