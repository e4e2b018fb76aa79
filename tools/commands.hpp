// The vesk commands over files: pack, unpack, test and list each one, with
// progress and summaries on standard error. Failures of one file are
// reported and the next one goes on.
#pragma once

#include "cli_args.hpp"

namespace vesk_cli {

// Every file of `settings` (directories walked with -r); the exit status.
// Throws UsageError when a walk gives -c more than one input to pack.
int run_files(const Settings& settings);

void print_version();

}  // namespace vesk_cli
