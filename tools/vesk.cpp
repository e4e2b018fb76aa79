// vesk: packs files into .vesk containers (structured-text transform or the
// integer filter, then Zstandard, block by block on every core), unpacks,
// lists and tests them, and measures what the transform gains. The command
// line follows zstd and gzip; `vesk pack IN OUT` and `vesk unpack IN OUT`
// remain; run as unvesk or vcat it unpacks. It sees the library only through
// its public header.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli_args.hpp"
#include "commands.hpp"
#include "eval.hpp"

namespace {

int run(int argc, char** argv) {
    using namespace vesk_cli;
    CommandLine line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc),
                                          alias_of(argc > 0 ? argv[0] : nullptr));
    switch (line.action) {
        case CommandLine::Action::help:
            std::fputs(line.help.c_str(), stdout);
            return 0;
        case CommandLine::Action::version:
            print_version();
            return 0;
        case CommandLine::Action::eval:
            return run_eval(line.eval, line.eval_paths) ? 0 : kExitFailure;
        case CommandLine::Action::files:
            break;
    }
    return run_files(line.settings);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vesk_cli;
    try {
        int code = run(argc, argv);
        // A listing to a full disk fails here, or failed already in a write.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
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
