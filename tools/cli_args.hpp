// The vesk command line: help texts, and the arguments read into settings.
// Ranges of the container's options are the container's to check
// (vesk::container::validate); this file reads numbers, sizes and words.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "eval.hpp"
#include "vesk_container.hpp"

namespace vesk_cli {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Bad command-line usage: the message, then the usage lines, exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Operation { pack, unpack, list, test };

// Original bytes from `start`: `length` of them, or all to the end.
struct ByteRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> length;
};

struct Settings {
    Operation op = Operation::pack;
    bool to_stdout = false;
    std::optional<std::string> output;
    bool force = false;
    bool remove_source = false;
    bool recursive = false;
    int verbosity = 1;  // 0 quiet, 1 default, 2 verbose
    vesk::container::PackOptions pack;
    vesk::container::UnpackOptions unpack;
    std::optional<ByteRange> range;  // -d: only these bytes
    std::vector<std::string> files;
};

// What the command line asks for.
struct CommandLine {
    enum class Action { files, help, version, eval } action = Action::files;
    Settings settings;  // Action::files
    std::string help;   // Action::help: the text to print
    EvalOptions eval;   // Action::eval
    std::vector<std::string> eval_paths;
};

// The name the tool runs under, as installed links give it: unvesk unpacks
// (as -d) and vcat unpacks to standard output (as -dc); options that follow
// still apply, and command words are plain files.
enum class Alias { vesk, unvesk, vcat };

// From the base name of argv[0]; any name but the links' is plain vesk.
Alias alias_of(const char* argv0);

// Throws UsageError, also for options the container refuses.
CommandLine parse_command_line(const std::vector<std::string>& args, Alias alias = Alias::vesk);

extern const char kUsageLines[];

}  // namespace vesk_cli
