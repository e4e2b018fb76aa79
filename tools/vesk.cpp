// vesk: packs files into .vesk containers (structured-text transform or the
// integer filter, then Zstandard, block by block on every core), unpacks,
// lists and tests them, and measures what the transform gains. The command
// line follows zstd and gzip; `vesk pack IN OUT` and `vesk unpack IN OUT`
// remain. It sees the library only through its public header.
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "eval.hpp"
#include "files.hpp"
#include "progress.hpp"
#include "vesk_container.hpp"
#include "vesk_native.h"

namespace vesk_cli {
namespace {

namespace vc = vesk::container;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultEvalLevels[] = {3, 19};
constexpr const char* kSuffix = ".vesk";

const char kUsageLines[] =
    "usage: vesk [OPTIONS] [FILE...]\n"
    "       vesk pack [OPTIONS] IN OUT\n"
    "       vesk unpack [OPTIONS] IN OUT\n"
    "       vesk eval [--json] [--level N]... [--entries N] [--sample BYTES] PATH...\n";

const char kHelp[] =
    "\n"
    "Packs each FILE into FILE.vesk and keeps FILE: the structured-text transform\n"
    "(or, with --ints, the integer filter), then Zstandard, block by block on every\n"
    "core. With no FILE, or FILE '-', reads standard input and writes standard output.\n"
    "\n"
    "Operation:\n"
    "  -d, --decompress    unpack FILE.vesk into FILE (also --unpack, --uncompress)\n"
    "  -l, --list          describe containers from their index, without unpacking\n"
    "  -t, --test          unpack and verify every checksum, writing nothing\n"
    "Output:\n"
    "  -c, --stdout        write to standard output\n"
    "  -o FILE             write to FILE (one input only)\n"
    "  -f, --force         replace existing files; read a terminal, write packed data to one\n"
    "      --rm            remove each source once its result is complete\n"
    "  -k, --keep          keep sources (the default)\n"
    "  -q, --quiet         no progress line, summary or notes\n"
    "  -v, --verbose       a summary line per file; with -l, every block\n"
    "Packing:\n"
    "  -#, --level N       Zstandard level, 1 to 19 (default 3; --level takes negative ones)\n"
    "      --ints          the input is little-endian 32-bit integers\n"
    "      --transform W   auto (default: per block, kept where it makes the block\n"
    "                      smaller), always or never (the transform does not run)\n"
    "      --entries N     dictionary limit for text, 0 to 254 (default 254)\n"
    "      --sample BYTES  bytes of each block in which tokens are counted for text\n"
    "                      (default 4M; 0: the whole block)\n"
    "  -B, --block-size S  bytes per block, 1M to 128M (default 32M)\n"
    "  -T, --threads N     worker threads (default 0: one per core)\n"
    "Other:\n"
    "  -V, --version       versions of vesk, its library and the container format\n"
    "  -h, --help          this text; `vesk pack --help` and so on for the commands\n"
    "\n"
    "Sizes take K, M and G (binary) suffixes. An output that exists is replaced only\n"
    "with -f; a regular output appears complete or not at all, with the source's mode\n"
    "and times; devices, FIFOs and /dev/stdout are written through.\n"
    "Exit status: 0 success, 1 failure (message on standard error), 2 bad usage.\n";

const char kPackHelp[] =
    "usage: vesk pack [OPTIONS] IN OUT\n"
    "\n"
    "Packs IN into the container OUT; '-' is standard input or output. The same as\n"
    "`vesk [OPTIONS] IN -o OUT`, and takes the same options (vesk --help).\n";

const char kUnpackHelp[] =
    "usage: vesk unpack [OPTIONS] IN OUT\n"
    "\n"
    "Unpacks the container IN (version 1 or 2) into OUT; '-' is standard input or\n"
    "output. The same as `vesk -d [OPTIONS] IN -o OUT` (vesk --help).\n";

const char kEvalHelp[] =
    "usage: vesk eval [--json] [--level N]... [--entries N] [--sample BYTES] PATH...\n"
    "\n"
    "Per file (directories are walked) and in total: sizes with Zstandard alone, with\n"
    "the transform, and with the two channels compressed apart; the gain; speeds;\n"
    "every round trip verified through all four decoders. Default levels 3 and 19.\n"
    "A file that cannot be read, or is over 1 GiB, is reported and skipped (exit 1).\n"
    "--json: one JSON document; bytes of a path that are not UTF-8 appear as\n"
    "\\udc80 to \\udcff (as Python's surrogateescape).\n";

// Bad command-line usage: the message, then the usage lines, exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A whole decimal number, optionally negative, and with a K/M/G (binary)
// suffix where `scaled` allows it.
long long parse_number(const std::string& option, const std::string& text, bool allow_negative,
                       bool scaled) {
    std::string digits = text;
    unsigned long long scale = 1;
    if (scaled && !digits.empty()) {
        switch (digits.back()) {
            case 'K':
            case 'k':
                scale = 1ull << 10;
                break;
            case 'M':
            case 'm':
                scale = 1ull << 20;
                break;
            case 'G':
            case 'g':
                scale = 1ull << 30;
                break;
            default:
                break;
        }
        if (scale != 1) digits.pop_back();
    }
    bool negative = allow_negative && !digits.empty() && digits[0] == '-';
    std::size_t start = negative ? 1 : 0;
    if (digits.size() == start || digits.size() - start > 18 ||
        digits.find_first_not_of("0123456789", start) != std::string::npos) {
        throw UsageError(option + " needs a whole number, not " + quoted(text));
    }
    long long value = std::stoll(digits.substr(start));
    if (static_cast<unsigned long long>(value) > (1ull << 62) / scale) {
        throw UsageError(option + " value " + quoted(text) + " is too large");
    }
    value *= static_cast<long long>(scale);
    return negative ? -value : value;
}

int parse_level(const std::string& option, const std::string& text) {
    long long level = parse_number(option, text, true, false);
    if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
        throw UsageError(option + ": level " + std::to_string(level) + " is outside " +
                         std::to_string(ZSTD_minCLevel()) + " to " +
                         std::to_string(ZSTD_maxCLevel()));
    }
    return static_cast<int>(level);
}

// Walks the arguments: "--name=value" and "--name value" alike, bundled
// short options ("-dcf", "-19", "-T2", "-o FILE"), and "--" ends options.
class ArgReader {
  public:
    explicit ArgReader(std::vector<std::string> args) : args_(std::move(args)) {}

    bool done() const { return at_ >= args_.size(); }
    const std::string& peek() const { return args_[at_]; }
    std::string next() { return args_[at_++]; }

    std::string value_of(const std::string& option, const std::string& arg) {
        auto eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) return arg.substr(eq + 1);
        if (done()) throw UsageError(option + " needs a value");
        return args_[at_++];
    }

  private:
    std::vector<std::string> args_;
    std::size_t at_ = 0;
};

bool is_long(const std::string& arg, const char* name) {
    std::string n(name);
    return arg == n || arg.rfind(n + "=", 0) == 0;
}

enum class Operation { pack, unpack, list, test };

struct Settings {
    Operation op = Operation::pack;
    bool to_stdout = false;
    std::optional<std::string> output;
    bool force = false;
    bool remove_source = false;
    int verbosity = 1;  // 0 quiet, 1 default, 2 verbose
    vc::PackOptions pack;
    bool text_options = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> files;
};

// One short option letter of a bundle; `rest` is what follows it in the same
// argument. Returns how many characters of `rest` it took as its value.
std::size_t take_short(Settings& s, char letter, const std::string& rest, ArgReader& args) {
    auto value = [&](const char* name) {
        if (!rest.empty()) return rest;
        if (args.done()) throw UsageError(std::string(name) + " needs a value");
        return args.next();
    };
    switch (letter) {
        case 'd':
            s.op = Operation::unpack;
            return 0;
        case 'z':
            s.op = Operation::pack;
            return 0;
        case 'l':
            s.op = Operation::list;
            return 0;
        case 't':
            s.op = Operation::test;
            return 0;
        case 'c':
            s.to_stdout = true;
            return 0;
        case 'f':
            s.force = true;
            return 0;
        case 'k':
            s.remove_source = false;
            return 0;
        case 'q':
            s.verbosity = 0;
            return 0;
        case 'v':
            s.verbosity = 2;
            return 0;
        case 'V':
            s.version = true;
            return 0;
        case 'h':
            s.help = true;
            return 0;
        case 'o':
            s.output = value("-o");
            return rest.size();
        case 'T':
            s.pack.threads = static_cast<unsigned>(
                std::min<long long>(parse_number("-T", value("-T"), false, false), 1 << 20));
            return rest.size();
        case 'B':
            s.pack.block_size =
                static_cast<std::size_t>(parse_number("-B", value("-B"), false, true));
            return rest.size();
        default:
            throw UsageError("unknown option " + quoted(std::string("-") + letter));
    }
}

// True when `a` was an option of the packing command line.
bool take_option(Settings& s, const std::string& a, ArgReader& args) {
    if (a.size() < 2 || a[0] != '-') return false;
    if (a[1] != '-') {
        for (std::size_t i = 1; i < a.size();) {
            if (a[i] >= '0' && a[i] <= '9') {
                std::size_t end = a.find_first_not_of("0123456789", i);
                if (end == std::string::npos) end = a.size();
                s.pack.level = parse_level("-#", a.substr(i, end - i));
                i = end;
                continue;
            }
            std::string rest = a.substr(i + 1);
            i += 1 + take_short(s, a[i], rest, args);
        }
        return true;
    }
    if (a == "--decompress" || a == "--uncompress" || a == "--unpack") {
        s.op = Operation::unpack;
    } else if (a == "--compress") {
        s.op = Operation::pack;
    } else if (a == "--list") {
        s.op = Operation::list;
    } else if (a == "--test") {
        s.op = Operation::test;
    } else if (a == "--stdout") {
        s.to_stdout = true;
    } else if (is_long(a, "--output")) {
        s.output = args.value_of("--output", a);
    } else if (a == "--force") {
        s.force = true;
    } else if (a == "--rm") {
        s.remove_source = true;
    } else if (a == "--keep") {
        s.remove_source = false;
    } else if (a == "--quiet") {
        s.verbosity = 0;
    } else if (a == "--verbose") {
        s.verbosity = 2;
    } else if (a == "--version") {
        s.version = true;
    } else if (a == "--help") {
        s.help = true;
    } else if (is_long(a, "--level")) {
        s.pack.level = parse_level("--level", args.value_of("--level", a));
    } else if (a == "--ints") {
        s.pack.mode = vc::Mode::ints;
    } else if (is_long(a, "--transform")) {
        std::string v = args.value_of("--transform", a);
        if (v == "auto") {
            s.pack.transform = vc::Transform::automatic;
        } else if (v == "always") {
            s.pack.transform = vc::Transform::always;
        } else if (v == "never") {
            s.pack.transform = vc::Transform::never;
        } else {
            throw UsageError("--transform takes auto, always or never, not " + quoted(v));
        }
    } else if (is_long(a, "--entries")) {
        s.pack.max_entries = static_cast<std::uint64_t>(
            parse_number("--entries", args.value_of("--entries", a), false, false));
        s.text_options = true;
    } else if (is_long(a, "--sample")) {
        s.pack.sample_bytes = static_cast<std::uint64_t>(
            parse_number("--sample", args.value_of("--sample", a), false, true));
        s.text_options = true;
    } else if (is_long(a, "--block-size")) {
        s.pack.block_size = static_cast<std::size_t>(
            parse_number("--block-size", args.value_of("--block-size", a), false, true));
    } else if (is_long(a, "--threads")) {
        s.pack.threads = static_cast<unsigned>(std::min<long long>(
            parse_number("--threads", args.value_of("--threads", a), false, false), 1 << 20));
    } else {
        throw UsageError("unknown option " + quoted(a));
    }
    return true;
}

void parse(Settings& s, ArgReader& args) {
    bool options_ended = false;
    while (!args.done()) {
        std::string a = args.next();
        if (!options_ended && a == "--") {
            options_ended = true;
        } else if (options_ended || a == "-" || !take_option(s, a, args)) {
            s.files.push_back(a);
        }
    }
}

void check_settings(const Settings& s) {
    if (s.pack.mode == vc::Mode::ints && s.text_options) {
        throw UsageError("--entries and --sample apply to text mode, not --ints");
    }
    if (s.pack.threads > vc::kMaxThreads) {
        throw UsageError("-T: at most " + std::to_string(vc::kMaxThreads) + " threads");
    }
    if (s.pack.block_size < vc::kMinBlockSize || s.pack.block_size > vc::kMaxBlockSize) {
        throw UsageError("--block-size " + std::to_string(s.pack.block_size) +
                         " is outside 1M to 128M");
    }
    if (s.pack.mode == vc::Mode::ints && s.pack.block_size % 4 != 0) {
        throw UsageError("--block-size with --ints must be a multiple of 4");
    }
    if (s.output && s.to_stdout) throw UsageError("-o and -c exclude each other");
    if (s.output && s.files.size() > 1) throw UsageError("-o takes one input only");
    if (s.op == Operation::pack && s.to_stdout && s.files.size() > 1) {
        throw UsageError("-c packs one input only: containers are not joined");
    }
    if ((s.op == Operation::list || s.op == Operation::test) && (s.output || s.to_stdout)) {
        throw UsageError("-l and -t write no output");
    }
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() > suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
    char text[32];
    std::snprintf(
        text, sizeof text, "%.2f%%",
        whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

class Runner {
  public:
    explicit Runner(const Settings& s) : s_(s), show_notes_(s.verbosity > 0) {}

    int run() {
        std::vector<std::string> files = s_.files;
        if (files.empty()) files.push_back("-");
        int status = 0;
        for (const std::string& file : files) {
            try {
                one(file);
            } catch (const std::bad_alloc&) {
                std::fputs("vesk: out of memory\n", stderr);
                status = kExitFailure;
            } catch (const std::exception& e) {
                std::string what = e.what();
                // Failures of the data name the file; those of the files name themselves.
                bool names_file = dynamic_cast<const Failure*>(&e) != nullptr;
                if (const auto* error = dynamic_cast<const vc::Error*>(&e)) {
                    names_file = error->kind() == vc::ErrorKind::io;
                }
                std::fprintf(
                    stderr, "vesk: %s%s\n",
                    names_file ? "" : (quoted(file == "-" ? "stdin" : file) + ": ").c_str(),
                    what.c_str());
                status = kExitFailure;
            }
        }
        return status;
    }

  private:
    void one(const std::string& file) {
        switch (s_.op) {
            case Operation::list:
                return list(file);
            case Operation::test:
                return test(file);
            case Operation::pack:
            case Operation::unpack:
                return convert(file);
        }
    }

    // Where the result of `file` goes.
    Output plan_output(const std::string& file, const Input& input) {
        if (s_.to_stdout || (s_.output && *s_.output == "-") || (!s_.output && file == "-")) {
            return Output::to_stdout();
        }
        std::string path;
        if (s_.output) {
            path = *s_.output;
        } else if (s_.op == Operation::pack) {
            if (ends_with(file, kSuffix)) {
                throw Failure(quoted(file) + " already has the " + kSuffix +
                              " suffix; give -o to pack it again");
            }
            path = file + kSuffix;
        } else {
            if (!ends_with(file, kSuffix)) {
                throw Failure(quoted(file) + " does not end in " + kSuffix +
                              "; give -o or -c to unpack it");
            }
            path = file.substr(0, file.size() - std::string(kSuffix).size());
        }
        return Output::to_path(path, s_.force, s_.verbosity == 0, input);
    }

    void convert(const std::string& file) {
        bool packing = s_.op == Operation::pack;
        Input input(file, s_.force, s_.verbosity == 0);
        Output output = plan_output(file, input);
        if (packing && output.is_terminal() && !s_.force) {
            throw Failure(
                "will not write packed data to a terminal; redirect it, or give -o (or -f)");
        }
        ProgressLine line(s_.verbosity > 0);
        auto source = vc::fd_source(input.fd(), quoted(input.name()));
        auto sink = vc::fd_sink(output.fd(), quoted(output.name()));
        const std::string& name = input.name();
        auto progress = [&](const vc::Stats& st) {
            std::uint64_t done = packing ? st.text_bytes : st.container_bytes;
            double seconds = line.seconds();
            char speed[32];
            std::snprintf(speed, sizeof speed, "%.0f MB/s",
                          seconds > 0 ? static_cast<double>(st.text_bytes) / seconds / 1e6 : 0.0);
            line.show("vesk: " + name + ": " + human_bytes(done) + " -> " +
                      human_bytes(packing ? st.container_bytes : st.text_bytes) + " (" +
                      percent(st.container_bytes, st.text_bytes) + "), " + speed);
        };
        vc::Stats stats;
        if (packing) {
            stats = vc::pack(*source, *sink, s_.pack, progress);
        } else {
            vc::UnpackOptions u;
            u.threads = s_.pack.threads;
            stats = vc::unpack(*source, *sink, u, progress);
        }
        output.commit(input);
        line.clear();
        if (s_.remove_source) remove_source(input, output);
        if (s_.verbosity >= 2 || (s_.verbosity == 1 && ::isatty(STDERR_FILENO) == 1)) {
            std::fprintf(
                stderr, "%s: %llu -> %llu bytes (%s), %llu block(s), %llu transformed%s\n",
                name.c_str(),
                static_cast<unsigned long long>(packing ? stats.text_bytes : stats.container_bytes),
                static_cast<unsigned long long>(packing ? stats.container_bytes : stats.text_bytes),
                percent(stats.container_bytes, stats.text_bytes).c_str(),
                static_cast<unsigned long long>(stats.blocks),
                static_cast<unsigned long long>(stats.transformed_blocks),
                output.is_stdout() ? "" : (", " + output.name()).c_str());
        }
    }

    void remove_source(const Input& input, const Output& output) {
        if (input.is_stdin() || !input.regular()) return;
        if (output.is_stdout()) {
            if (show_notes_) {
                std::fprintf(stderr, "vesk: %s kept: the result went to standard output\n",
                             quoted(input.name()).c_str());
            }
            return;
        }
        if (::unlink(input.name().c_str()) != 0) {
            throw Failure("cannot remove " + quoted(input.name()) + ": " + std::strerror(errno));
        }
    }

    void list(const std::string& file) {
        Input input(file, s_.force, s_.verbosity == 0);
        auto source = vc::fd_source(input.fd(), quoted(input.name()));
        std::vector<vc::BlockInfo> blocks;
        std::function<void(const vc::BlockInfo&)> each;
        if (s_.verbosity >= 2) each = [&](const vc::BlockInfo& b) { blocks.push_back(b); };
        vc::ContainerInfo info = vc::list(*source, each);
        if (!listed_header_) {
            std::printf("%7s %7s %9s %14s %14s %8s %4s  %s\n", "version", "mode", "blocks",
                        "packed", "original", "ratio", "T", "file");
            listed_header_ = true;
        }
        std::printf("%7d %7s %9llu %14llu %14llu %8s %4llu  %s\n", info.version,
                    info.mode == vc::Mode::ints ? "ints" : "text",
                    static_cast<unsigned long long>(info.stats.blocks),
                    static_cast<unsigned long long>(info.stats.container_bytes),
                    static_cast<unsigned long long>(info.stats.text_bytes),
                    percent(info.stats.container_bytes, info.stats.text_bytes).c_str(),
                    static_cast<unsigned long long>(info.stats.transformed_blocks),
                    input.name().c_str());
        for (const vc::BlockInfo& b : blocks) {
            std::printf("    block %llu: offset %llu, %llu bytes packed, %llu original%s\n",
                        static_cast<unsigned long long>(b.number),
                        static_cast<unsigned long long>(b.offset),
                        static_cast<unsigned long long>(b.stored_bytes),
                        static_cast<unsigned long long>(b.text_bytes),
                        b.transformed ? ", transformed" : "");
        }
    }

    void test(const std::string& file) {
        Input input(file, s_.force, s_.verbosity == 0);
        auto source = vc::fd_source(input.fd(), quoted(input.name()));
        vc::UnpackOptions u;
        u.threads = s_.pack.threads;
        ProgressLine line(s_.verbosity > 0);
        vc::Stats st = vc::test(*source, u, [&](const vc::Stats& now) {
            line.show("vesk: testing " + input.name() + ": " + human_bytes(now.text_bytes));
        });
        line.clear();
        if (s_.verbosity >= 2) {
            std::fprintf(stderr, "%s: OK, %llu bytes in %llu block(s)\n", input.name().c_str(),
                         static_cast<unsigned long long>(st.text_bytes),
                         static_cast<unsigned long long>(st.blocks));
        }
    }

    const Settings& s_;
    bool show_notes_;
    bool listed_header_ = false;
};

int run_eval_command(ArgReader& args) {
    EvalOptions o;
    std::vector<std::string> paths;
    bool options_ended = false;
    while (!args.done()) {
        std::string a = args.next();
        if (!options_ended && a == "--") {
            options_ended = true;
        } else if (options_ended || a.size() < 2 || a[0] != '-') {
            paths.push_back(a);
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kEvalHelp, stdout);
            return 0;
        } else if (is_long(a, "--level")) {
            o.levels.push_back(parse_level("--level", args.value_of("--level", a)));
        } else if (is_long(a, "--entries")) {
            o.max_entries = static_cast<std::uint64_t>(
                parse_number("--entries", args.value_of("--entries", a), false, false));
        } else if (is_long(a, "--sample")) {
            o.sample_bytes = static_cast<std::uint64_t>(
                parse_number("--sample", args.value_of("--sample", a), false, true));
        } else {
            throw UsageError("unknown option " + quoted(a));
        }
    }
    if (paths.empty()) throw UsageError("eval needs at least one PATH");
    if (o.levels.empty()) {
        o.levels.assign(std::begin(kDefaultEvalLevels), std::end(kDefaultEvalLevels));
    }
    return run_eval(o, paths) ? 0 : kExitFailure;
}

int run(int argc, char** argv) {
    ArgReader args(std::vector<std::string>(argv + 1, argv + argc));
    Settings s;
    std::optional<std::string> command;
    if (!args.done()) {
        const std::string& first = args.peek();
        if (first == "pack" || first == "unpack" || first == "eval" || first == "help") {
            command = args.next();
        }
    }
    if (command == "help") {
        std::printf("%s%s", kUsageLines, kHelp);
        return 0;
    }
    if (command == "eval") return run_eval_command(args);
    parse(s, args);
    if (s.help) {
        if (command == "pack") {
            std::fputs(kPackHelp, stdout);
        } else if (command == "unpack") {
            std::fputs(kUnpackHelp, stdout);
        } else {
            std::printf("%s%s", kUsageLines, kHelp);
        }
        return 0;
    }
    if (s.version) {
        std::printf("vesk %d.%d.%d (vesk_native %d.%d.%d, container version %d, zstd %s)\n",
                    VESK_NATIVE_VERSION_MAJOR, VESK_NATIVE_VERSION_MINOR, VESK_NATIVE_VERSION_PATCH,
                    VESK_NATIVE_VERSION_MAJOR, VESK_NATIVE_VERSION_MINOR, VESK_NATIVE_VERSION_PATCH,
                    vc::kFormatVersion, ZSTD_versionString());
        return 0;
    }
    if (command) {
        // The two-argument forms of earlier versions.
        if (s.files.size() != 2 || s.output || s.to_stdout) {
            throw UsageError(*command + " needs IN and OUT");
        }
        if (s.op == Operation::list || s.op == Operation::test) {
            throw UsageError(*command + " does not take -l or -t");
        }
        s.op = *command == "pack" ? Operation::pack : Operation::unpack;
        s.output = s.files[1];
        s.files.pop_back();
    }
    check_settings(s);
    return Runner(s).run();
}

}  // namespace
}  // namespace vesk_cli

int main(int argc, char** argv) {
    using namespace vesk_cli;
    try {
        int code = run(argc, argv);
        if (std::fflush(stdout) != 0) {
            std::fprintf(stderr, "vesk: cannot write standard output: %s\n", std::strerror(errno));
            return kExitFailure;
        }
        return code;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vesk: %s\n%sTry 'vesk --help' for more.\n", e.what(), kUsageLines);
        return kExitUsage;
    } catch (const std::bad_alloc&) {
        std::fputs("vesk: out of memory\n", stderr);
        return kExitFailure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk: %s\n", e.what());
        return kExitFailure;
    }
}
