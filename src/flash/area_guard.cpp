// SPDX-License-Identifier: MIT
#include "flash/area_guard.h"

#include <fcntl.h>
#include <pthread.h>

namespace varnik::flash {

namespace {

// How deep the calling thread is inside the block guard: a nested access
// joins the guard it holds (a description lock would wait for itself).
thread_local int t_guard_depth = 0;
// A child of fork holds no guard of its parent (its lock descriptors are
// closed in the child, see platform/lock_file.cpp).
void forget_guard_in_child() { t_guard_depth = 0; }
[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, forget_guard_in_child);

}  // namespace

AreaGuard::AreaGuard(Access access) {
    if (t_guard_depth++ > 0) {
        joined_ = true;
        return;
    }
    guard_.emplace(record::kBlockGuardByte, access == Access::read ? F_RDLCK : F_WRLCK,
                   record::kBlockTurnByte);
}

AreaGuard::~AreaGuard() {
    guard_.reset();
    --t_guard_depth;
}

}  // namespace varnik::flash
