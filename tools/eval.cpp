/*
 * Measures what the structured-text transform gains over Zstandard alone, and checks on each file
 * that decoding gives the text back. Paths are expanded into files; each is read whole, encoded,
 * split into channels, compressed at the requested levels and decoded again, while sizes and times
 * are noted. The results are summed into a total and printed as a table or JSON on standard
 * output, with progress and skipped files on standard error. A file that cannot be read is skipped
 * and makes run_eval() return false, but a failed round trip throws and ends the run before
 * anything is printed.
 */
#include "eval.hpp"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>
#include <system_error>

#include "files.hpp"
#include "progress.hpp"
#include "vesk_container.hpp"

namespace vesk_cli {
namespace {

namespace fs = std::filesystem;
namespace steps = vesk::container::steps;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using steps::status_text;
using steps::stx_encode;
using steps::stx_zstd_decode;
using steps::zstd_compress;

// Files are read whole, several copies at once.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

// The library rejects null pointers even for empty buffers.
const std::uint8_t* non_null(ByteView bytes) {
    // Static, so that its address stays valid after the return. It stands in only for empty views,
    // whose length of zero keeps it from being read.
    static const std::uint8_t kNone = 0;
    return bytes.data() == nullptr ? &kNone : bytes.data();
}

// The spare byte keeps data() from being null when the length is 0; it is dropped again before the
// return. The decode functions below do the same.
Bytes zstd_decompress(ByteView frame, std::size_t length) {
    Bytes out(length + 1);
    steps::zstd_decompress(frame, out.data(), length);
    out.pop_back();
    return out;
}

// Sizes are in bytes. In the total, sizes and seconds alike are sums over the files.
struct LevelResult {
    int level = 0;
    std::uint64_t zstd = 0;
    std::uint64_t stx_zstd = 0;
    std::uint64_t main_zstd = 0;
    std::uint64_t index_zstd = 0;
    double decode_seconds = 0;       // the Zstandard-driven decoder, whole text
    double zstd_decode_seconds = 0;  // plain Zstandard on the untransformed frame
};

// `levels` has one entry per requested level in the order of the options; totals() matches them by
// position.
struct FileResult {
    std::string path;
    std::uint64_t raw = 0;
    std::uint64_t stx = 0;
    std::uint64_t main = 0;
    std::uint64_t index = 0;
    unsigned entries = 0;
    double encode_seconds = 0;
    std::vector<LevelResult> levels;
};

// The size comes from the file system and serves only the progress display; results use the length
// of what was read.
struct InputFile {
    std::string path;
    std::uint64_t size = 0;
};

// Mean seconds per run of `work`, repeated until the clock has something to
// measure; small files would otherwise time at the clock's resolution.
template <class Work>
double seconds_per_run(Work&& work) {
    // Stops at 20 ms or 50 runs, whichever comes first: work of 1 ms runs about 20 times, work of
    // 100 ms once.
    constexpr auto kMinTotal = std::chrono::milliseconds(20);
    constexpr int kMaxRuns = 50;
    auto start = Clock::now();
    int runs = 0;
    // At least one run takes place, so whatever `work` stores is there afterwards; evaluate()
    // relies on this for its stream.
    do {
        work();
        ++runs;
    } while (runs < kMaxRuns && Clock::now() - start < kMinTotal);
    return std::chrono::duration<double>(Clock::now() - start).count() / runs;
}

// A megabyte is 1,000,000 bytes here. No measured time gives 0 instead of infinity.
double mb_per_s(std::uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0;
}

// How much smaller than Zstandard alone; negative when the transform costs.
double gain(std::uint64_t baseline, std::uint64_t candidate) {
    // A fraction: from 1000 to 800 gives 0.2, from 1000 to 1100 gives -0.1. The conversion comes
    // before the subtraction, because unsigned values would wrap in the second case.
    return baseline == 0 ? 0.0
                         : (static_cast<double>(baseline) - static_cast<double>(candidate)) /
                               static_cast<double>(baseline);
}

void add_file(std::vector<InputFile>& files, const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // A file whose size cannot be read stays in the list with size 0; reading it later decides
    // whether it is skipped.
    files.push_back({path.string(), ec ? 0 : static_cast<std::uint64_t>(size)});
}

void report_skipped(const std::string& what) {
    std::fprintf(stderr, "vesk: eval: %s; skipped\n", what.c_str());
}

// The files under `paths`; those that cannot be found or listed are
// reported and left out, and `all_found` turns false.
std::vector<InputFile> collect(const std::vector<std::string>& paths, bool& all_found) {
    std::vector<InputFile> files;
    for (const std::string& arg : paths) {
        std::error_code ec;
        // Follows symlinks, so a link to a directory given as an argument is walked. The message
        // below falls back to a fixed text when no error code was set.
        fs::file_status status = fs::status(arg, ec);
        if (ec || !fs::exists(status)) {
            report_skipped("cannot read '" + arg +
                           "': " + (ec ? ec.message() : std::string("No such file or directory")));
            all_found = false;
            continue;
        }
        if (!fs::is_directory(status)) {
            add_file(files, arg);
            continue;
        }
        std::vector<fs::path> found;
        fs::recursive_directory_iterator it(arg, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            // is_regular_file() follows links, so a link to a file is included, while linked
            // directories are not descended into by default.
            if (it->is_regular_file(ec)) found.push_back(it->path());
        }
        // Files listed before the error stay in; the flag tells the caller that the list is
        // incomplete.
        if (ec) {
            report_skipped("cannot list '" + arg + "': " + ec.message());
            all_found = false;
        }
        // Sorting each directory's files makes the report's order repeatable; the arguments keep
        // their own order.
        std::sort(found.begin(), found.end());
        for (const fs::path& p : found) add_file(files, p);
    }
    return files;
}

void expect_same(ByteView got, ByteView want, const std::string& path, const char* decoder) {
    // With both ends given, std::equal compares the lengths as well, so a correct but shorter
    // result counts as a failure.
    if (!std::equal(got.begin(), got.end(), want.begin(), want.end())) {
        throw Failure("round trip failed: " + path + " through the " + decoder +
                      " decoder gave different bytes");
    }
}

void expect_ok(vesk_status status, const std::string& path, const char* decoder) {
    if (status != STATUS_OK) {
        throw Failure("round trip failed: " + path + " through the " + decoder + " decoder (" +
                      status_text(status) + ")");
    }
}

// Feeds the stream in pieces of uneven sizes, so that pieces end inside the
// header, entries and escape pairs.
Bytes decode_streaming(ByteView stream, std::size_t text_len, const std::string& path) {
    // The sizes are used in turn: a stream of 10 bytes goes in as pieces of 1, 5, 2 and 2.
    static const std::size_t kPieces[] = {1, 5, 2, 64, 3, 4093, 17, 65536};
    Bytes text(text_len + 1);
    StructuredTextDecoder* decoder = vesk_structured_text_decoder_create(text_len);
    vesk_status status = STATUS_OK;
    std::size_t at = 0;
    // The first bad status ends the feeding and also skips the finish call, so the status reported
    // is that of the step that failed.
    for (std::size_t i = 0; status == STATUS_OK && at < stream.size(); ++i) {
        std::size_t n = std::min(kPieces[i % std::size(kPieces)], stream.size() - at);
        status = vesk_structured_text_decoder_update(decoder, stream.data() + at, n, text.data(),
                                                     text_len);
        at += n;
    }
    if (status == STATUS_OK) status = vesk_structured_text_decoder_finish(decoder);
    // Freed before expect_ok(), which may throw; the other way round a failure would leak the
    // decoder.
    vesk_structured_text_decoder_free(decoder);
    expect_ok(status, path, "streaming");
    text.pop_back();
    return text;
}

Bytes decode_one_shot(ByteView stream, std::size_t text_len, const std::string& path) {
    Bytes text(text_len + 1);
    // The decoder is told the true text length and not the buffer's size with its spare byte.
    expect_ok(vesk_structured_text_decode(non_null(stream), stream.size(), text.data(), text_len),
              path, "one-shot");
    text.pop_back();
    return text;
}

// Takes the two channels apart from each other, as they come out of their separate frames, and
// writes the text directly without rebuilding the single stream.
Bytes decode_channels(ByteView main, ByteView index, std::size_t text_len,
                      const std::string& path) {
    Bytes text(text_len + 1);
    expect_ok(vesk_structured_text_decode_channels(non_null(main), main.size(), non_null(index),
                                                   index.size(), text.data(), text_len),
              path, "two-channel");
    text.pop_back();
    return text;
}

struct Channels {
    Bytes main;
    Bytes index;
};

Channels split(ByteView stream, const std::string& path) {
    // The main channel never exceeds the stream, the index channel half of it.
    Channels c{Bytes(stream.size() + 1), Bytes(stream.size() / 2 + 1)};
    std::size_t main_len = 0;
    std::size_t index_len = 0;
    vesk_status s = vesk_structured_text_split_channels(non_null(stream), stream.size(),
                                                        c.main.data(), c.main.size(), &main_len,
                                                        c.index.data(), c.index.size(), &index_len);
    if (s != STATUS_OK) throw Failure("splitting " + path + " failed (" + status_text(s) + ")");
    // The buffers were sized for the worst case, 101 and 51 bytes for a stream of 100, and are now
    // cut to the lengths the library reported.
    c.main.resize(main_len);
    c.index.resize(index_len);
    return c;
}

// Throws Failure at the first decoder that goes wrong, so a returned result means that the checks
// in it have passed.
FileResult evaluate(const InputFile& file, const Bytes& text, const EvalOptions& options) {
    const std::string& path = file.path;
    FileResult r;
    r.path = path;
    r.raw = text.size();

    Bytes stream;
    // Encoding may run several times for the timing; the stream of the last run is the one used
    // from here on.
    r.encode_seconds = seconds_per_run(
        [&] { stream = stx_encode(text, options.max_entries, options.sample_bytes); });
    r.stx = stream.size();
    // Bytes 4 and 5 hold the number of entries, high byte first: 01 02 gives 258. This needs a
    // stream of at least six bytes, even for an empty text.
    r.entries = static_cast<unsigned>(stream[4] << 8 | stream[5]);
    Channels channels = split(stream, path);
    r.main = channels.main.size();
    r.index = channels.index.size();

    // Done once per file, since the stream does not depend on the compression level.
    expect_same(decode_streaming(stream, text.size(), path), text, path, "streaming");

    // Shared by all levels and by the timed runs, so that these do not measure allocation.
    // Decoders are given the text's length, which leaves out the spare byte.
    Bytes scratch(text.size() + 1);
    for (int level : options.levels) {
        LevelResult lr;
        lr.level = level;
        // Four frames for each level: the text alone as the baseline, the whole stream, and each
        // channel by itself.
        Bytes plain = zstd_compress(text, level);
        Bytes frame = zstd_compress(stream, level);
        Bytes main_frame = zstd_compress(channels.main, level);
        Bytes index_frame = zstd_compress(channels.index, level);
        lr.zstd = plain.size();
        lr.stx_zstd = frame.size();
        lr.main_zstd = main_frame.size();
        lr.index_zstd = index_frame.size();

        // Every decoder must give the text back, each from what was compressed.
        Bytes stream_back = zstd_decompress(frame, stream.size());
        expect_same(decode_one_shot(stream_back, text.size(), path), text, path, "one-shot");
        expect_same(
            decode_channels(zstd_decompress(main_frame, channels.main.size()),
                            zstd_decompress(index_frame, channels.index.size()), text.size(), path),
            text, path, "two-channel");
        expect_ok(stx_zstd_decode(frame, stream.size(), scratch.data(), text.size()), path,
                  "Zstandard-driven");
        // Leaves out the spare byte, which would otherwise make the lengths differ.
        expect_same(ByteView(scratch).first(text.size()), text, path, "Zstandard-driven");
        // A chunk size that is no power of two splits entries and escapes.
        expect_ok(stx_zstd_decode(frame, stream.size(), scratch.data(), text.size(), 1021), path,
                  "Zstandard-driven");
        expect_same(ByteView(scratch).first(text.size()), text, path, "Zstandard-driven");

        // Only the status is checked inside the timed part; the bytes were compared above, so the
        // comparison does not count as decoding time.
        lr.decode_seconds = seconds_per_run([&] {
            expect_ok(stx_zstd_decode(frame, stream.size(), scratch.data(), text.size()), path,
                      "Zstandard-driven");
        });
        lr.zstd_decode_seconds = seconds_per_run([&] {
            std::size_t n =
                ZSTD_decompress(scratch.data(), scratch.size(), plain.data(), plain.size());
            // ZSTD_decompress returns either a length or an error code in the same value, so the
            // error test has to come first.
            if (ZSTD_isError(n) || n != text.size()) throw Failure("zstd round trip failed");
        });
        r.levels.push_back(lr);
    }
    return r;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(const std::string& s, std::size_t i) {
    // Goes through unsigned char, because a plain char may be negative for bytes from 0x80 on.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned lead = at(i);
    std::size_t length;
    // The narrowed limits apply to the second byte only; later ones may be anything from 0x80 to
    // 0xBF.
    unsigned low = 0x80;
    unsigned high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        // Reached by ASCII bytes too, which json_string() handles before it calls this, as well as
        // by stray continuation bytes and by leads from F5 on.
        return 0;
    }
    // A sequence cut off by the end of the string is not well formed, and the loop below must not
    // read past it.
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        unsigned c = at(i + k);
        // ED A0 80 fails at its second byte, since A0 is above the limit of 9F set for ED.
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

// Keeps the end of a path, where the file's name is: at width 28 it shows "..." and the last 25
// bytes. The width must be at least 3 for the subtraction; print_table() passes no less than 5.
std::string shorten(const std::string& s, std::size_t width) {
    if (s.size() <= width) return s;
    return "..." + s.substr(s.size() - (width - 3));
}

void print_row(const std::string& name, std::size_t name_width, const FileResult& f,
               const LevelResult& l) {
    // Both channels are needed to decode, so their frames count together against the single
    // baseline frame. The encoding speed does not depend on the level and repeats on each of the
    // file's rows.
    std::uint64_t channels = l.main_zstd + l.index_zstd;
    std::printf("%-*s %5d %11llu %10llu %10llu %10llu %+7.1f%% %+7.1f%% %8.1f %8.1f %8.1f\n",
                static_cast<int>(name_width), shorten(name, name_width).c_str(), l.level,
                static_cast<unsigned long long>(f.raw), static_cast<unsigned long long>(l.zstd),
                static_cast<unsigned long long>(l.stx_zstd),
                static_cast<unsigned long long>(channels), 100 * gain(l.zstd, l.stx_zstd),
                100 * gain(l.zstd, channels), mb_per_s(f.raw, f.encode_seconds),
                mb_per_s(f.raw, l.decode_seconds), mb_per_s(f.raw, l.zstd_decode_seconds));
}

// Sizes add up; times add up as the time each file took.
FileResult totals(const std::vector<FileResult>& files, const EvalOptions& options) {
    FileResult t;
    t.path = "TOTAL";
    // Sets the level and leaves the other fields at zero, ready to be added to.
    for (int level : options.levels) t.levels.push_back(LevelResult{level});
    for (const FileResult& f : files) {
        t.raw += f.raw;
        t.stx += f.stx;
        t.main += f.main;
        t.index += f.index;
        // Speeds in the total are all bytes over all seconds and not a mean of speeds: 10 MB in 1
        // s and 10 MB in 3 s give 5 MB/s.
        t.encode_seconds += f.encode_seconds;
        // Position `i` means the same level on both sides, because evaluate() goes through the
        // same list of levels in the same order.
        for (std::size_t i = 0; i < f.levels.size(); ++i) {
            LevelResult& a = t.levels[i];
            const LevelResult& b = f.levels[i];
            a.zstd += b.zstd;
            a.stx_zstd += b.stx_zstd;
            a.main_zstd += b.main_zstd;
            a.index_zstd += b.index_zstd;
            a.decode_seconds += b.decode_seconds;
            a.zstd_decode_seconds += b.zstd_decode_seconds;
        }
    }
    return t;
}

void print_table(const std::vector<FileResult>& files, const FileResult& total) {
    // At least 5, which "TOTAL" needs, and at most 28, beyond which print_row() shortens the path.
    std::size_t width = 5;
    for (const FileResult& f : files) width = std::max(width, f.path.size());
    width = std::min<std::size_t>(width, 28);
    // The widths must match those in print_row(); a gain column is 8 wide there as well, 7 for the
    // number and 1 for the percent sign.
    std::printf("%-*s %5s %11s %10s %10s %10s %8s %8s %8s %8s %8s\n", static_cast<int>(width),
                "file", "level", "raw", "zstd", "stx+zstd", "channels", "gain", "ch.gain",
                "enc MB/s", "dec MB/s", "zstd dec");
    for (const FileResult& f : files) {
        for (const LevelResult& l : f.levels) print_row(f.path, width, f, l);
    }
    for (const LevelResult& l : total.levels) print_row(total.path, width, total, l);
    std::printf(
        "\ngain: how much smaller than Zstandard alone at the same level (stx+zstd: the "
        "STX1\nstream in one frame; channels: main and index channel in a frame each). "
        "enc: the\ntransform alone; dec: Zstandard-driven decode to text; zstd dec: plain "
        "Zstandard.\nVerified: %zu file(s) x %zu level(s) through the one-shot, two-channel, "
        "streaming\nand Zstandard-driven decoders.\n",
        files.size(), total.levels.size());
}

// Bytes that are not UTF-8 become \udc80 to \udcff, as Python's
// surrogateescape decodes them, so any path gives valid JSON and can be
// told apart.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    auto escape = [&](unsigned code) {
        // Room for the backslash, the u, four digits and the terminator. Codes passed in do not
        // exceed 0xDCFF, so four digits are enough.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", code);
        out += buf;
    };
    // Each branch advances `i` itself, since a character may take from one to four bytes.
    for (std::size_t i = 0; i < s.size();) {
        auto u = static_cast<unsigned char>(s[i]);
        if (u == '"' || u == '\\') {
            out += '\\';
            out += static_cast<char>(u);
            ++i;
            continue;
        }
        // JSON requires escapes for codes below 0x20; 0x7F is escaped along with them, although it
        // would be allowed as it is.
        if (u < 0x20 || u == 0x7F) {
            escape(u);
            ++i;
            continue;
        }
        if (u < 0x80) {
            out += static_cast<char>(u);
            ++i;
            continue;
        }
        std::size_t length = utf8_length(s, i);
        if (length == 0) {
            escape(0xDC00 + u);
            ++i;
            continue;
        }
        // A well-formed sequence is copied unchanged, so the output is itself UTF-8.
        out.append(s, i, length);
        i += length;
    }
    return out + "\"";
}

void print_json_entry(const FileResult& f, bool is_total) {
    std::printf("{");
    if (!is_total) std::printf("\"path\": %s, ", json_string(f.path).c_str());
    // mb_per_s() and gain() return 0 where they would divide by zero, which keeps infinities and
    // NaN, unknown to JSON, out of the output.
    std::printf(
        "\"raw\": %llu, \"stx\": %llu, \"main\": %llu, \"index\": %llu, "
        "\"encode_mb_s\": %.3f, ",
        static_cast<unsigned long long>(f.raw), static_cast<unsigned long long>(f.stx),
        static_cast<unsigned long long>(f.main), static_cast<unsigned long long>(f.index),
        mb_per_s(f.raw, f.encode_seconds));
    // The number of entries belongs to a single file and has no sum. The list of decoders can be a
    // constant, because evaluate() would have thrown if one of them had failed.
    if (!is_total) {
        std::printf(
            "\"dictionary_entries\": %u, \"verified\": [\"one_shot\", \"channels\", "
            "\"streaming\", \"zstd_driven\"], ",
            f.entries);
    }
    std::printf("\"levels\": [");
    for (std::size_t i = 0; i < f.levels.size(); ++i) {
        const LevelResult& l = f.levels[i];
        std::printf(
            "%s{\"level\": %d, \"zstd\": %llu, \"stx_zstd\": %llu, \"main_zstd\": %llu, "
            "\"index_zstd\": %llu, \"channels_zstd\": %llu, \"gain\": %.6f, "
            "\"channels_gain\": %.6f, \"decode_mb_s\": %.3f, \"zstd_decode_mb_s\": %.3f}",
            i ? ", " : "", l.level, static_cast<unsigned long long>(l.zstd),
            static_cast<unsigned long long>(l.stx_zstd),
            static_cast<unsigned long long>(l.main_zstd),
            static_cast<unsigned long long>(l.index_zstd),
            static_cast<unsigned long long>(l.main_zstd + l.index_zstd), gain(l.zstd, l.stx_zstd),
            gain(l.zstd, l.main_zstd + l.index_zstd), mb_per_s(f.raw, l.decode_seconds),
            mb_per_s(f.raw, l.zstd_decode_seconds));
    }
    std::printf("]}");
}

void print_json(const std::vector<FileResult>& files, const FileResult& total,
                const EvalOptions& options) {
    // The settings come first, so that the output records the conditions under which its numbers
    // were measured.
    std::printf("{\"levels\": [");
    for (std::size_t i = 0; i < options.levels.size(); ++i) {
        std::printf("%s%d", i ? ", " : "", options.levels[i]);
    }
    std::printf("], \"max_entries\": %llu, \"sample_bytes\": %llu, \"files\": [\n",
                static_cast<unsigned long long>(options.max_entries),
                static_cast<unsigned long long>(options.sample_bytes));
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::printf("%s  ", i ? ",\n" : "");
        print_json_entry(files[i], false);
    }
    std::printf("\n], \"total\": ");
    print_json_entry(total, true);
    std::printf("}\n");
}

}  // namespace

// Returns false when something was skipped, even though the results of the other files are still
// printed.
bool run_eval(const EvalOptions& options, const std::vector<std::string>& paths) {
    bool all_read = true;
    std::vector<InputFile> inputs = collect(paths, all_read);
    std::uint64_t all_bytes = 0;
    for (const InputFile& f : inputs) all_bytes += f.size;

    std::vector<FileResult> results;
    {
        // The enclosing block ends the progress line's life before the report is written.
        ProgressLine line(true);
        std::uint64_t done = 0;
        std::size_t seen = 0;
        for (const InputFile& f : inputs) {
            char status[96];
            // Counts the files finished before this one, so the first of three shows 0/3.
            std::snprintf(status, sizeof status, "vesk eval: %zu/%zu files, %.1f of %.1f MB  ",
                          seen, inputs.size(), static_cast<double>(done) / 1e6,
                          static_cast<double>(all_bytes) / 1e6);
            line.show(status + f.path);
            ++seen;
            // Added before the read, so that a skipped file counts as well and the display keeps
            // step with the total.
            done += f.size;
            Bytes text;
            try {
                // Only the read is inside the try: a failure here skips the file, whereas one from
                // evaluate() must end the run.
                text = read_file(f.path, kMaxFileBytes);
            } catch (const Failure& e) {
                // The progress line is cleared first so that the message does not run into it.
                line.clear();
                report_skipped(e.what());
                all_read = false;
                continue;
            }
            results.push_back(evaluate(f, text, options));
        }
    }
    // Also covers arguments that led to no file at all. An empty file that can be read does give a
    // result.
    if (results.empty()) throw Failure("eval: no file could be read");
    FileResult total = totals(results, options);
    if (options.json) {
        print_json(results, total, options);
    } else {
        print_table(results, total);
    }
    return all_read;
}

}  // namespace vesk_cli
