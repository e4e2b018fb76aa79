/*
 * Turns the argument vector into a CommandLine: settings for work on files, a help text, a version
 * request or an evaluation run. parse_command_line looks for a command word first, then hands one
 * ArgReader to parse_eval or to parse. parse, take_option and take_short all draw on that reader,
 * so an option pulls its value from the same queue the files come from, and what they find gathers
 * in a Parsed. Rules that join several options wait for check_settings, after the last argument,
 * so they hold in whatever order the options came. Refusals by the container's own checks are
 * rethrown as UsageError.
 */
#include "cli_args.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "files.hpp"

namespace vesk_cli {

namespace vc = vesk::container;

namespace {

// Levels above this one take --ultra, as with zstd: they need far more
// memory to pack and to unpack.
constexpr int kMaxLevelWithoutUltra = 19;
// Used by parse_eval only when no --level was given; kEvalHelp spells the same two levels out by
// hand, so change both together.
constexpr int kDefaultEvalLevels[] = {3, 19};

// A size as help shows it: the largest binary unit that divides it.
std::string size_text(std::uint64_t bytes) {
    // Largest first, in step with `shift`, which drops from 30 to 20 to 10 as the loop moves
    // along.
    static const char* const kUnits[] = {"GiB", "MiB", "KiB"};
    int shift = 30;
    for (const char* unit : kUnits) {
        std::uint64_t one = std::uint64_t{1} << shift;
        // Zero is divisible by every unit and would come out as "0GiB", hence the first test.
        // 1572864 is no whole number of GiB or MiB, but 1536 times 1024, so it gives "1536KiB".
        if (bytes != 0 && bytes % one == 0) return std::to_string(bytes / one) + unit;
        shift -= 10;
    }
    return std::to_string(bytes);
}

// The defaults and limits come from default-constructed options and the container's constants, so
// those numbers follow the container when it changes; the words around them do not.
std::string help_text() {
    const vc::PackOptions pack;
    const vc::UnpackOptions unpack;
    return std::string(kUsageLines) +
           "\n"
           "Packs each FILE into FILE.vesk and keeps FILE: the structured-text transform\n"
           "(or, with --ints, the integer filter), then Zstandard, block by block on every\n"
           "core. With no FILE, or FILE '-', reads standard input and writes standard output.\n"
           "Containers written one after another (cat a.vesk b.vesk) unpack as one.\n"
           "A first argument pack, unpack, eval or help is a command unless a file of that\n"
           "name is in the working directory: then it is a file like any other.\n"
           "\n"
           "Operation:\n"
           "  -d, --decompress    unpack FILE.vesk into FILE (also --unpack, --uncompress)\n"
           "  -l, --list          describe containers from their index, without unpacking;\n"
           "                      with several, a total line\n"
           "  -t, --test          unpack and verify every checksum, writing nothing\n"
           "  -r, --recursive     walk directories: their regular files (.vesk ones for\n"
           "                      -d, -l and -t; packing skips those)\n"
           "Output:\n"
           "  -c, --stdout        write to standard output (several FILEs: their containers one\n"
           "                      after another, which unpack as one)\n"
           "  -o FILE             write to FILE (one input only)\n"
           "  -f, --force         replace existing files; read a terminal, write packed data to "
           "one\n"
           "      --rm            remove each source once its result is complete and synced\n"
           "  -k, --keep          keep sources (the default)\n"
           "  -q, --quiet         no progress line, summary or notes\n"
           "  -v, --verbose       a summary line per file; with -l, every block\n"
           "Packing:\n"
           "  -#, --level N       Zstandard level, 1 to " +
           std::to_string(kMaxLevelWithoutUltra) + " (default " + std::to_string(pack.level) +
           "; --level takes negative ones)\n"
           "      --ultra         allow levels 20 to 22 (more memory to pack and to unpack)\n"
           "      --ints[=W]      the input is little-endian integers of W bytes: 2, 4\n"
           "                      (the default) or 8\n"
           "      --transform W   auto (default: per block, kept where it makes the block\n"
           "                      smaller), always or never (the transform does not run)\n"
           "      --entries N     dictionary limit for text, 0 to 254 (default " +
           std::to_string(pack.max_entries) +
           ")\n"
           "      --sample SIZE   bytes of each block in which tokens are counted for text\n"
           "                      (default " +
           size_text(pack.sample_bytes) +
           "; 0: the whole block)\n"
           "  -B, --block-size S  bytes per block, " +
           size_text(vc::kMinBlockSize) + " to " + size_text(vc::kMaxBlockSize) + " (default " +
           size_text(pack.block_size) +
           ")\n"
           "  -T, --threads N     worker threads (default 0: one per core; unpacking uses\n"
           "                      at most one per core)\n"
           "Unpacking:\n"
           "      --range START:LENGTH\n"
           "                      only these original bytes (sizes; no LENGTH: to the end),\n"
           "                      decoding only the blocks they touch; a container file, not\n"
           "                      a pipe; written with -c or -o\n"
           "  -M, --memory SIZE   memory the blocks may take (default " +
           size_text(unpack.memory_limit) +
           "): fewer threads\n"
           "                      where it is short, a container needing more refused\n"
           "Other:\n"
           "  -V, --version       versions of vesk, its library and the container format\n"
           "  -h, --help          this text; `vesk pack --help` and so on for the commands\n"
           "\n"
           "Sizes are bytes, or take K, KB, KiB, M, MB, MiB, G, GB or GiB: all powers of\n"
           "1024. An output that exists is replaced only with -f; a regular output appears\n"
           "complete or not at all, with the source's mode and times; devices, FIFOs and\n"
           "/dev/stdout are written through.\n"
           "Exit status: 0 success, 1 failure (message on standard error), 2 bad usage.\n"
           "\n"
           "Run as unvesk (a link to vesk, installed beside it) it unpacks, as -d; run as\n"
           "vcat it unpacks to standard output, as -dc. Writing to standard output it says\n"
           "nothing on success unless -v: tar -I vesk and logrotate take it as a filter.\n";
}

const char kPackHelp[] =
    "usage: vesk pack [OPTIONS] IN OUT\n"
    "\n"
    "Packs IN into the container OUT; '-' is standard input or output. The same as\n"
    "`vesk [OPTIONS] IN -o OUT`, and takes the same options (vesk --help).\n";

// A function, unlike the other command helps, because the format version has to be put into the
// text.
std::string unpack_help() {
    return "usage: vesk unpack [OPTIONS] IN OUT\n"
           "\n"
           "Unpacks the container IN (version 1 to " +
           std::to_string(vc::kFormatVersion) +
           ") into OUT; '-' is standard input or\n"
           "output. The same as `vesk -d [OPTIONS] IN -o OUT` (vesk --help).\n";
}

const char kEvalHelp[] =
    "usage: vesk eval [--json] [--level N]... [--entries N] [--sample SIZE] PATH...\n"
    "\n"
    "Per file (directories are walked) and in total: sizes with Zstandard alone, with\n"
    "the transform, and with the two channels compressed apart; the gain; speeds;\n"
    "every round trip verified through all four decoders. Default levels 3 and 19.\n"
    "A file that cannot be read, or is over 1 GiB, is reported and skipped (exit 1).\n"
    "--json: one JSON document; bytes of a path that are not UTF-8 appear as\n"
    "\\udc80 to \\udcff (as Python's surrogateescape).\n";

// A whole decimal number, optionally negative.
long long parse_number(const std::string& option, const std::string& text, bool allow_negative) {
    // Where negatives are not allowed the '-' stays in the part that must be digits, and so is
    // refused below.
    bool negative = allow_negative && !text.empty() && text[0] == '-';
    std::size_t start = negative ? 1 : 0;
    // At most 18 digits, leading zeros included, keeps the value below 10^18, so std::stoll cannot
    // overflow and throw something other than UsageError. The first test catches both an empty
    // text and a lone "-".
    if (text.size() == start || text.size() - start > 18 ||
        text.find_first_not_of("0123456789", start) != std::string::npos) {
        throw UsageError(option + " needs a whole number, not " + quoted(text));
    }
    long long value = std::stoll(text.substr(start));
    return negative ? -value : value;
}

// A Zstandard level, clamped so that one far out stays out of range for the
// container's check.
int parse_level(const std::string& option, const std::string& text, bool allow_negative) {
    // Clamping has to come before the cast: 4294967299 is 2^32 + 3 and would narrow to level 3,
    // but clamped it becomes 1073741824 and is still plainly out of range.
    return static_cast<int>(
        std::clamp<long long>(parse_number(option, text, allow_negative), -(1 << 30), 1 << 30));
}

// Bytes, or a number with K, M or G (either case) then nothing, "B" or "iB":
// powers of 1024 in every spelling, as zstd reads them.
std::uint64_t parse_size(const std::string& option, const std::string& text) {
    // A text of digits alone makes the search return npos; std::min turns that into the text's
    // length, so the unit comes out empty.
    std::size_t unit_at = std::min(text.find_first_not_of("0123456789"), text.size());
    std::string unit = text.substr(unit_at);
    // The position in "KMG" doubles as the exponent: 0, 1 or 2 for K, M or G, and npos for another
    // letter.
    std::size_t which = unit.empty() ? std::string::npos
                                     : std::string("KMG").find(static_cast<char>(
                                           std::toupper(static_cast<unsigned char>(unit[0]))));
    // Only the first letter may be of either case: "64m" and "64kB" pass, "64kb" does not. A bare
    // "B" is refused too, since a B counts only after K, M or G.
    bool unit_ok =
        unit.empty() || (which != std::string::npos &&
                         (unit.size() == 1 || unit.substr(1) == "B" || unit.substr(1) == "iB"));
    // No digits at all, as in "K" or "-1", fails on the first test; the limit of 18 digits keeps
    // std::stoull below from overflowing.
    if (unit_at == 0 || unit_at > 18 || !unit_ok) {
        throw UsageError(option +
                         " needs a whole number, optionally followed by K, KB, KiB, M, MB, MiB, "
                         "G, GB or GiB, not " +
                         quoted(text));
    }
    // "64M" has which = 1, so shift = 20 and the result is 64 << 20 = 67108864.
    unsigned shift = unit.empty() ? 0 : 10 * static_cast<unsigned>(which + 1);
    unsigned long long value = std::stoull(text.substr(0, unit_at));
    // Compares before shifting, because the shift itself would drop high bits silently. The limit
    // is 2^62 bytes: with G, 4294967296 is the last number accepted. A number without a unit never
    // gets here, having at most 18 digits.
    if (value > (1ull << 62) >> shift) {
        throw UsageError(option + " value " + quoted(text) + " is too large");
    }
    return value << shift;
}

// START:LENGTH, START: or START, each a size.
ByteRange parse_range(const std::string& text) {
    // "4K:1M" gives start 4096 and length 1048576. Without a colon, substr takes the whole text as
    // START; an empty START, as in ":5", is refused by parse_size.
    auto colon = text.find(':');
    ByteRange range;
    range.start = parse_size("--range START", text.substr(0, colon));
    // A missing LENGTH leaves the optional unset, meaning to the end, which differs from an
    // explicit 0. "4K:" and "4K" therefore mean the same.
    if (colon != std::string::npos && colon + 1 < text.size()) {
        range.length = parse_size("--range LENGTH", text.substr(colon + 1));
    }
    return range;
}

// Walks the arguments: "--name=value" and "--name value" alike, bundled
// short options ("-dcf", "-19", "-T2", "-o FILE"), and "--" ends options.
class ArgReader {
  public:
    explicit ArgReader(std::vector<std::string> args) : args_(std::move(args)) {}

    bool done() const { return at_ >= args_.size(); }
    // Like next(), this does not check the position: callers must have seen done() return false.
    const std::string& peek() const { return args_[at_]; }
    std::string next() { return args_[at_++]; }

    // For long options. Text after the first '=' wins, even when it is empty, and later '=' signs
    // belong to the value. Otherwise the next argument is consumed whatever it looks like, which
    // is how "--level -5" reads a negative level and why "--output --" names a file.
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

// Matches the bare name or the name with '=', so "--levels" is not taken for "--level". Flags are
// compared with == instead, which makes "--force=1" an unknown option.
bool is_long(const std::string& arg, const char* name) {
    std::string n(name);
    return arg == n || arg.rfind(n + "=", 0) == 0;
}

// Capped before narrowing: 4294967296 would otherwise wrap to 0, which asks for one thread per
// core instead of being too many.
unsigned parse_threads(const std::string& option, const std::string& text) {
    // Far above any limit, so that the container's check sees it too large.
    return static_cast<unsigned>(std::min<long long>(parse_number(option, text, false), 1 << 20));
}

// What the packing and unpacking options leave for the end of the parse.
struct Parsed {
    Settings s;
    // Set by --entries and --sample. check_settings needs to know that they were given, which the
    // values alone cannot show when they equal the defaults.
    bool text_options = false;
    // Kept apart from the level because --ultra may come before or after it.
    bool ultra = false;
    bool help = false;
    bool version = false;
};

// Sets both sides, since -d may still follow: in "-T2 -d" the operation is not known when the
// threads are read.
void set_threads(Settings& s, unsigned threads) {
    s.pack.threads = threads;
    s.unpack.threads = threads;
}

// One short option letter of a bundle; `rest` is what follows it in the same
// argument. Returns how many characters of `rest` it took as its value.
std::size_t take_short(Parsed& p, char letter, const std::string& rest, ArgReader& args) {
    Settings& s = p.s;
    // Takes the value from the rest of the bundle if there is one, else from the next argument.
    // Either way the callers return rest.size(): it is 0 in the second case, where the bundle is
    // at its end anyway.
    auto value = [&](const char* name) {
        if (!rest.empty()) return rest;
        if (args.done()) throw UsageError(std::string(name) + " needs a value");
        return args.next();
    };
    switch (letter) {
        // The four operation letters overwrite one field, so the last one given wins: "-dt" tests.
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
        case 'r':
            s.recursive = true;
            return 0;
        case 'c':
            s.to_stdout = true;
            return 0;
        case 'f':
            s.force = true;
            return 0;
        // Cancels an earlier --rm, and a later --rm cancels this one.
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
            p.version = true;
            return 0;
        case 'h':
            p.help = true;
            return 0;
        // Swallows the rest of the bundle as the file name: "-of" writes to a file "f" and does
        // not set force, while "-fo" sets it and takes the name from the next argument.
        case 'o':
            s.output = value("-o");
            return rest.size();
        case 'T':
            set_threads(s, parse_threads("-T", value("-T")));
            return rest.size();
        case 'B':
            s.pack.block_size = static_cast<std::size_t>(parse_size("-B", value("-B")));
            return rest.size();
        case 'M':
            s.unpack.memory_limit = parse_size("-M", value("-M"));
            return rest.size();
        default:
            throw UsageError("unknown option " + quoted(std::string("-") + letter));
    }
}

// True when `a` was an option of the packing command line.
bool take_option(Parsed& p, const std::string& a, ArgReader& args) {
    Settings& s = p.s;
    // An empty argument, a lone "-" and anything without a leading dash are operands, left to
    // parse to file.
    if (a.size() < 2 || a[0] != '-') return false;
    if (a[1] != '-') {
        // No step in the loop header: each pass moves i by what it consumed. For "-dT4", 'd' takes
        // nothing and i goes to 2; 'T' takes the "4" as its value and i goes to 4, the end.
        for (std::size_t i = 1; i < a.size();) {
            // A run of digits where a letter could stand is a level: "-19" is one level, not 1 and
            // then 9, and "-3d" is level 3 and then unpack. Digits after T, B, M or o never get
            // here, being part of that letter's value.
            if (a[i] >= '0' && a[i] <= '9') {
                std::size_t end = a.find_first_not_of("0123456789", i);
                if (end == std::string::npos) end = a.size();
                s.pack.level = parse_level("-#", a.substr(i, end - i), false);
                i = end;
                continue;
            }
            std::string rest = a.substr(i + 1);
            i += 1 + take_short(p, a[i], rest, args);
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
    } else if (a == "--recursive") {
        s.recursive = true;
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
        p.version = true;
    } else if (a == "--help") {
        p.help = true;
    } else if (is_long(a, "--level")) {
        s.pack.level = parse_level("--level", args.value_of("--level", a), true);
    } else if (a == "--ultra") {
        p.ultra = true;
    } else if (a == "--ints") {
        // The width is optional, so it is never taken from the next argument: in "--ints 8" the 8
        // is a file. Setting 4 here also undoes an earlier --ints=8.
        s.pack.mode = vc::Mode::ints;
        s.pack.int_width = 4;
    } else if (a.starts_with("--ints=")) {
        // 7 is the length of "--ints=". The clamp comes before the cast so that 4294967300, which
        // is 2^32 + 4, cannot wrap to the valid width 4.
        auto w = static_cast<unsigned>(
            std::clamp<long long>(parse_number("--ints", a.substr(7), false), 0, 1 << 30));
        // Checked before the settings change, and vc::Error becomes UsageError so that a bad width
        // counts as bad usage.
        try {
            vc::check_int_width(w);
        } catch (const vc::Error& e) {
            throw UsageError(e.what());
        }
        s.pack.mode = vc::Mode::ints;
        s.pack.int_width = w;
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
        // parse_number refuses a minus sign here, so the cast to unsigned cannot change the value.
        s.pack.max_entries = static_cast<std::uint64_t>(
            parse_number("--entries", args.value_of("--entries", a), false));
        p.text_options = true;
    } else if (is_long(a, "--sample")) {
        s.pack.sample_bytes = parse_size("--sample", args.value_of("--sample", a));
        p.text_options = true;
    } else if (is_long(a, "--block-size")) {
        s.pack.block_size =
            static_cast<std::size_t>(parse_size("--block-size", args.value_of("--block-size", a)));
    } else if (is_long(a, "--range")) {
        s.range = parse_range(args.value_of("--range", a));
    } else if (is_long(a, "--memory")) {
        s.unpack.memory_limit = parse_size("--memory", args.value_of("--memory", a));
    } else if (is_long(a, "--threads")) {
        set_threads(s, parse_threads("--threads", args.value_of("--threads", a)));
    } else {
        throw UsageError("unknown option " + quoted(a));
    }
    return true;
}

void parse(Parsed& p, ArgReader& args) {
    bool options_ended = false;
    while (!args.done()) {
        std::string a = args.next();
        // Only the first "--" is dropped; after it everything is a file, even another "--" or
        // "-d". Before it, files and options may be mixed freely.
        if (!options_ended && a == "--") {
            options_ended = true;
        } else if (options_ended || a == "-" || !take_option(p, a, args)) {
            p.s.files.push_back(a);
        }
    }
}

// The container's verdict on options, as a usage error.
template <class Options>
void validate_options(const Options& options) {
    // A template because it serves both PackOptions and UnpackOptions; the matching vc::validate
    // is picked by the argument's type.
    try {
        vc::validate(options);
    } catch (const vc::Error& e) {
        throw UsageError(e.what());
    }
}

void check_settings(const Parsed& p) {
    const Settings& s = p.s;
    if (s.pack.mode == vc::Mode::ints && p.text_options) {
        throw UsageError("--entries and --sample apply to text mode, not --ints");
    }
    if (s.output && s.to_stdout) throw UsageError("-o and -c exclude each other");
    // With -r even a single name can stand for many files, so it is refused along with several
    // names.
    if (s.output && (s.files.size() > 1 || s.recursive)) {
        throw UsageError("-o takes one input only");
    }
    if ((s.op == Operation::list || s.op == Operation::test) && (s.output || s.to_stdout)) {
        throw UsageError("-l and -t write no output");
    }
    if (s.range) {
        if (s.op != Operation::unpack) throw UsageError("--range applies to -d only");
        if (s.remove_source) throw UsageError("--range and --rm exclude each other");
        // No files at all means standard input, just as a single "-" does. Such a source has no
        // name of its own to write under, so --range needs no -c or -o there.
        bool from_stdin = s.files.empty() || (s.files.size() == 1 && s.files[0] == "-");
        if (!s.to_stdout && !s.output && !from_stdin) {
            // Under the file's own name a part would pass for the whole.
            throw UsageError("--range writes to standard output (-c) or to -o FILE");
        }
    }
    // Only the options of the chosen operation are checked: a bad block size does not stop -d, and
    // a listing checks neither set.
    if (s.op == Operation::pack) {
        validate_options(s.pack);
        // Runs after validate_options, so a level the container refuses outright gets its message,
        // not the advice to add --ultra. Level 20 is the first to need the flag.
        if (s.pack.level > kMaxLevelWithoutUltra && !p.ultra) {
            throw UsageError("level " + std::to_string(s.pack.level) + " needs --ultra (levels " +
                             std::to_string(kMaxLevelWithoutUltra + 1) +
                             " and above take much more memory)");
        }
    } else if (s.op == Operation::unpack || s.op == Operation::test) {
        validate_options(s.unpack);
    }
}

// Has its own loop because eval knows far fewer options, none of them short but -h. It fills
// line.eval and line.eval_paths and leaves line.settings alone.
void parse_eval(CommandLine& line, ArgReader& args) {
    EvalOptions& o = line.eval;
    bool options_ended = false;
    while (!args.done()) {
        std::string a = args.next();
        if (!options_ended && a == "--") {
            options_ended = true;
        } else if (options_ended || a.size() < 2 || a[0] != '-') {
            line.eval_paths.push_back(a);
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--help" || a == "-h") {
            // Returns at once, before the test for a PATH, so "eval --help" works alone. Arguments
            // before it have been checked already; those after it are not read.
            line.action = CommandLine::Action::help;
            line.help = kEvalHelp;
            return;
        } else if (is_long(a, "--level")) {
            // A default PackOptions that carries just this level lets the container judge it by
            // the same rule as for packing. No --ultra is asked for here.
            vc::PackOptions level_check;
            level_check.level = parse_level("--level", args.value_of("--level", a), true);
            validate_options(level_check);
            // Levels add up over repeated options, in the order given and with duplicates kept.
            o.levels.push_back(level_check.level);
        } else if (is_long(a, "--entries")) {
            o.max_entries = static_cast<std::uint64_t>(
                parse_number("--entries", args.value_of("--entries", a), false));
        } else if (is_long(a, "--sample")) {
            o.sample_bytes = parse_size("--sample", args.value_of("--sample", a));
        } else {
            throw UsageError("unknown option " + quoted(a));
        }
    }
    if (line.eval_paths.empty()) throw UsageError("eval needs at least one PATH");
    if (o.levels.empty()) {
        o.levels.assign(std::begin(kDefaultEvalLevels), std::end(kDefaultEvalLevels));
    }
}

// A command word is a command only where no file of its name would be meant;
// a directory of that name is not packed without -r, so it does not count.
bool is_command(const std::string& word) {
    // Compared before the stat call, so an ordinary file name costs no look at the file system.
    if (word != "pack" && word != "unpack" && word != "eval" && word != "help") return false;
    struct stat info {};
    // A failed stat counts as no such file, and the word stays a command. stat follows symbolic
    // links, so a link to a directory counts as a directory.
    return ::stat(word.c_str(), &info) != 0 || S_ISDIR(info.st_mode);
}

}  // namespace

// A const array at namespace scope is local to its source by default; the extern declaration in
// the header is what lets other sources link to it.
const char kUsageLines[] =
    "usage: vesk [OPTIONS] [FILE...]\n"
    "       vesk pack [OPTIONS] IN OUT\n"
    "       vesk unpack [OPTIONS] IN OUT\n"
    "       vesk eval [--json] [--level N]... [--entries N] [--sample SIZE] PATH...\n"
    "       unvesk [OPTIONS] [FILE...]   (vesk -d)\n"
    "       vcat [OPTIONS] [FILE...]     (vesk -dc)\n";

Alias alias_of(const char* argv0) {
    std::string name = argv0 == nullptr ? "" : argv0;
    // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole
    // name. "/usr/bin/vcat" becomes "vcat".
    name = name.substr(name.find_last_of('/') + 1);
    if (name == "unvesk") return Alias::unvesk;
    if (name == "vcat") return Alias::vcat;
    return Alias::vesk;
}

// `argv` must not include the program name: its first element may already be the command word. The
// name reaches this function only as `alias`.
CommandLine parse_command_line(const std::vector<std::string>& argv, Alias alias) {
    ArgReader args(argv);
    CommandLine line;
    std::optional<std::string> command;
    // Under the other two names the word is not looked at, so "vcat pack" reads a file called
    // pack. An unset `command` compares unequal to every word below.
    if (alias == Alias::vesk && !args.done() && is_command(args.peek())) command = args.next();
    if (command == "help") {
        line.action = CommandLine::Action::help;
        line.help = help_text();
        return line;
    }
    if (command == "eval") {
        line.action = CommandLine::Action::eval;
        parse_eval(line, args);
        return line;
    }
    Parsed p;
    // Set before parsing, as a default that -z, -l or -t can still change.
    if (alias != Alias::vesk) p.s.op = Operation::unpack;
    // No option clears this, so vcat together with -o is refused by check_settings.
    p.s.to_stdout = alias == Alias::vcat;
    parse(p, args);
    // Looked at only after the whole line has parsed, so an unknown option beside --help is still
    // an error. Help also goes before --version when both are given.
    if (p.help) {
        line.action = CommandLine::Action::help;
        line.help = command == "pack"     ? kPackHelp
                    : command == "unpack" ? unpack_help()
                                          : help_text();
        return line;
    }
    if (p.version) {
        line.action = CommandLine::Action::version;
        return line;
    }
    Settings& s = p.s;
    if (command) {
        // The two-argument forms of earlier versions.
        if (s.files.size() != 2 || s.output || s.to_stdout) {
            throw UsageError(*command + " needs IN and OUT");
        }
        if (s.op == Operation::list || s.op == Operation::test) {
            throw UsageError(*command + " does not take -l or -t");
        }
        // The command word decides, overriding a -d or -z among the options.
        s.op = *command == "pack" ? Operation::pack : Operation::unpack;
        // Rewrites "pack IN OUT" as "IN -o OUT": OUT must be copied before it is popped, and the
        // one file left then satisfies the rule for -o in check_settings.
        s.output = s.files[1];
        s.files.pop_back();
    }
    // Comes after the rewrite, so the command forms obey the same rules as plain options, and
    // before the move below, which empties p.s.
    check_settings(p);
    line.settings = std::move(s);
    return line;
}

}  // namespace vesk_cli
