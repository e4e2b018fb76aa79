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

// Prints the table (or JSON) on standard output; throws Failure on unreadable
// paths or a round trip that does not give the input back.
void run_eval(const EvalOptions& options, const std::vector<std::string>& paths);

}  // namespace vesk_cli
