// Running a configured machine to its end: loading, the run loop with its guards, the
// debugger, and turning what the guest did into the exit status.
#pragma once
#include "host/options.h"

namespace ruze {

enum ExitStatus {
    exit_power_off = 0, exit_error = 1, exit_usage = 2, exit_halt = 3, exit_restart = 4,
    exit_panic = 5, exit_timeout = 6, exit_stalled = 7, exit_stuck = 8,
    exit_spin = 9,
};

int run_machine(const RunOptions& options);

} // namespace ruze
