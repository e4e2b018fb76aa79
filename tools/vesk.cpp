// vesk: a command-line host of the vesk_native library. It packs files into a
// small container (transform + Zstandard), unpacks them, and measures what the
// structured-text transform gains. It uses only the library's public header.
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec.hpp"
#include "container.hpp"
#include "eval.hpp"
#include "io.hpp"
#include "vesk_native.h"

namespace vesk_cli {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultLevel = 3;
constexpr int kDefaultEvalLevels[] = {3, 19};
constexpr std::uint64_t kDefaultEntries = 254;

const char kUsage[] =
    "usage:\n"
    "  vesk pack [--level N] [--entries N] [--sample BYTES] [--ints]\n"
    "            [--transform auto|always|never] IN OUT\n"
    "  vesk unpack IN OUT\n"
    "  vesk eval [--json] [--level N]... [--entries N] [--sample BYTES] PATH...\n"
    "\n"
    "pack    text mode: structured-text transform, then Zstandard; --ints: the\n"
    "        delta-transpose filter of 32-bit words, then Zstandard. By default the\n"
    "        transform is kept only when it makes the output smaller than Zstandard\n"
    "        alone at the same level (default level 3, dictionary up to 254 entries,\n"
    "        --sample 0 counts tokens over the whole input; K, M, G suffixes allowed).\n"
    "unpack  restores the input of pack, verifying the content checksum.\n"
    "eval    per file and in total: sizes with Zstandard alone, with the transform,\n"
    "        and with the two channels compressed apart; gain; speeds; every round\n"
    "        trip verified through all four decoders. Default levels 3 and 19.\n"
    "\n"
    "Exit status: 0 success, 1 failure (message on standard error), 2 bad usage.\n";

// Bad command-line usage: the message, then the usage text, exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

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

int parse_level(const std::string& text) {
    long long level = parse_number("--level", text, true, false);
    try {
        check_level(level);
    } catch (const Failure& f) {
        throw UsageError(std::string("--level: ") + f.what());
    }
    return static_cast<int>(level);
}

// Reads "--name=value" and "--name value" alike; "--" ends the options.
class ArgReader {
  public:
    explicit ArgReader(std::vector<std::string> args) : args_(std::move(args)) {}

    bool done() const { return at_ >= args_.size(); }
    std::string next() { return args_[at_++]; }

    std::string value_of(const std::string& option, const std::string& arg) {
        auto eq = arg.find('=');
        if (eq != std::string::npos) return arg.substr(eq + 1);
        if (done()) throw UsageError(option + " needs a value");
        return args_[at_++];
    }

  private:
    std::vector<std::string> args_;
    std::size_t at_ = 0;
};

bool is_option(const std::string& arg, const char* name) {
    std::string n(name);
    return arg == n || arg.rfind(n + "=", 0) == 0;
}

enum class TransformChoice { automatic, always, never };

struct PackOptions {
    int level = kDefaultLevel;
    std::uint64_t max_entries = kDefaultEntries;
    std::uint64_t sample_bytes = 0;
    bool ints = false;
    bool text_options_given = false;
    TransformChoice transform = TransformChoice::automatic;
};

Bytes unpack_bytes(ByteView file) {
    Container c = parse_container(file);
    const ContainerHeader& h = c.header;
    if (h.mode == Mode::text && h.transformed) {
        return stx_zstd_decode_checked(c.frame, h.stream_len, h.text_len);
    }
    Bytes content = zstd_decompress(c.frame, h.stream_len);
    return h.transformed ? inverse_delta_transpose(content) : content;
}

void check_distinct(const std::string& in, const std::string& out) {
    if (same_file(in, out)) {
        throw Failure(quoted(in) + " and " + quoted(out) + " are the same file");
    }
}

int pack(const PackOptions& o, const std::string& in, const std::string& out) {
    Bytes input = read_file(in);
    check_distinct(in, out);

    Bytes transformed =
        o.ints ? delta_transpose(input) : stx_encode(input, o.max_entries, o.sample_bytes);
    Bytes with_transform;
    Bytes plain;
    if (o.transform != TransformChoice::never) with_transform = zstd_compress(transformed, o.level);
    if (o.transform != TransformChoice::always) plain = zstd_compress(input, o.level);
    bool keep = o.transform == TransformChoice::always ||
                (o.transform == TransformChoice::automatic && with_transform.size() < plain.size());

    ContainerHeader header;
    header.mode = o.ints ? Mode::ints : Mode::text;
    header.transformed = keep;
    header.text_len = input.size();
    header.stream_len = keep ? transformed.size() : input.size();
    Bytes container = build_container(header, keep ? with_transform : plain);

    // Never leave behind a container that does not give the input back.
    if (unpack_bytes(container) != input) {
        throw Failure("internal error: the container does not restore " + quoted(in));
    }
    write_file_atomically(out, container);

    std::string how = std::string(o.ints ? "ints" : "text") + ", level " + std::to_string(o.level);
    if (o.transform == TransformChoice::automatic) {
        how += keep ? ", transform kept: " : ", transform dropped: ";
        how += std::to_string(with_transform.size()) + "-byte frame with it, " +
               std::to_string(plain.size()) + " without";
    } else {
        how += keep ? ", transform forced" : ", transform off";
    }
    std::printf("%s: %zu -> %zu bytes (%s)\n", in.c_str(), input.size(), container.size(),
                how.c_str());
    return 0;
}

int unpack(const std::string& in, const std::string& out) {
    Bytes file = read_file(in);
    check_distinct(in, out);
    Bytes text;
    try {
        text = unpack_bytes(file);
    } catch (const Failure& f) {
        throw Failure(quoted(in) + ": " + f.what());
    }
    write_file_atomically(out, text);
    return 0;
}

std::vector<std::string> positionals_after_options(
    ArgReader& args, const std::function<bool(const std::string&)>& take_option) {
    std::vector<std::string> positional;
    bool options_ended = false;
    while (!args.done()) {
        std::string a = args.next();
        if (!options_ended && a == "--") {
            options_ended = true;
        } else if (!options_ended && a.size() > 1 && a[0] == '-') {
            if (!take_option(a)) throw UsageError("unknown option " + quoted(a));
        } else {
            positional.push_back(a);
        }
    }
    return positional;
}

int run_pack(ArgReader& args) {
    PackOptions o;
    auto positional = positionals_after_options(args, [&](const std::string& a) {
        if (is_option(a, "--level")) {
            o.level = parse_level(args.value_of("--level", a));
        } else if (is_option(a, "--entries")) {
            o.max_entries = static_cast<std::uint64_t>(
                parse_number("--entries", args.value_of("--entries", a), false, false));
            o.text_options_given = true;
        } else if (is_option(a, "--sample")) {
            o.sample_bytes = static_cast<std::uint64_t>(
                parse_number("--sample", args.value_of("--sample", a), false, true));
            o.text_options_given = true;
        } else if (a == "--ints") {
            o.ints = true;
        } else if (is_option(a, "--transform")) {
            std::string v = args.value_of("--transform", a);
            if (v == "auto")
                o.transform = TransformChoice::automatic;
            else if (v == "always")
                o.transform = TransformChoice::always;
            else if (v == "never")
                o.transform = TransformChoice::never;
            else
                throw UsageError("--transform takes auto, always or never, not " + quoted(v));
        } else {
            return false;
        }
        return true;
    });
    if (o.ints && o.text_options_given) {
        throw UsageError("--entries and --sample apply to text mode, not --ints");
    }
    if (positional.size() != 2) throw UsageError("pack needs IN and OUT");
    return pack(o, positional[0], positional[1]);
}

int run_unpack(ArgReader& args) {
    auto positional = positionals_after_options(args, [](const std::string&) { return false; });
    if (positional.size() != 2) throw UsageError("unpack needs IN and OUT");
    return unpack(positional[0], positional[1]);
}

int run_eval_command(ArgReader& args) {
    EvalOptions o;
    auto positional = positionals_after_options(args, [&](const std::string& a) {
        if (a == "--json") {
            o.json = true;
        } else if (is_option(a, "--level")) {
            o.levels.push_back(parse_level(args.value_of("--level", a)));
        } else if (is_option(a, "--entries")) {
            o.max_entries = static_cast<std::uint64_t>(
                parse_number("--entries", args.value_of("--entries", a), false, false));
        } else if (is_option(a, "--sample")) {
            o.sample_bytes = static_cast<std::uint64_t>(
                parse_number("--sample", args.value_of("--sample", a), false, true));
        } else {
            return false;
        }
        return true;
    });
    if (positional.empty()) throw UsageError("eval needs at least one PATH");
    if (o.levels.empty())
        o.levels.assign(std::begin(kDefaultEvalLevels), std::end(kDefaultEvalLevels));
    run_eval(o, positional);
    return 0;
}

int run(int argc, char** argv) {
    ArgReader args(std::vector<std::string>(argv + 1, argv + argc));
    if (args.done()) throw UsageError("no command given");
    std::string command = args.next();
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "pack") return run_pack(args);
    if (command == "unpack") return run_unpack(args);
    if (command == "eval") return run_eval_command(args);
    throw UsageError("unknown command " + quoted(command));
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
        std::fprintf(stderr, "vesk: %s\n\n%s", e.what(), kUsage);
        return kExitUsage;
    } catch (const Failure& e) {
        std::fprintf(stderr, "vesk: %s\n", e.what());
        return kExitFailure;
    } catch (const std::bad_alloc&) {
        std::fputs("vesk: out of memory\n", stderr);
        return kExitFailure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk: %s\n", e.what());
        return kExitFailure;
    }
}
