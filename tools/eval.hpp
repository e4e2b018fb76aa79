// vesk eval: what the structured-text transform gains over Zstandard alone on
// the user's files, with every round trip verified.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk_cli {

struct EvalOptions {
    std::vector<int> levels;
    bool json = false;
    std::uint64_t max_entries = 254;
    std::uint64_t sample_bytes = 0;
};

// Prints the table (or JSON) on standard output. A file that cannot be read
// or is too large is reported on standard error and left out; returns false
// when that happened. Throws Failure when no file is left, or when a round
// trip does not give the input back.
bool run_eval(const EvalOptions& options, const std::vector<std::string>& paths);

}  // namespace vesk_cli
