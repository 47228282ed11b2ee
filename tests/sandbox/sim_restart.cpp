// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cstdio>

#include "sandbox/sim_board.h"

namespace varnik::sandbox {

// Flushes stdio first because _exit, which ends the process with status 0, would not.
void SimBoard::wait_for_restart() {
    (void)std::fflush(nullptr);
    if (restart_probe_) restart_probe_();
    ::_exit(0);
}

}  // namespace varnik::sandbox
