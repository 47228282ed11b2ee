// SPDX-License-Identifier: MIT
#include "flash/area_guard.h"

#include <fcntl.h>
#include <pthread.h>

namespace varnik::flash {

namespace {

// How deep the calling thread is inside the block guard, and whether the
// outermost access is guarded: a nested access joins the guard it holds (a
// description lock would wait for itself).
thread_local int t_guard_depth = 0;
thread_local bool t_guard_held = false;
// How many UnderMutex marks the thread is inside.
thread_local int t_under_mutex = 0;
// A child of fork holds no guard of its parent (its lock descriptors are
// closed in the child, see platform/lock_file.cpp).
void forget_guard_in_child() {
    t_guard_depth = 0;
    t_guard_held = false;
}
[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, forget_guard_in_child);

constexpr record::LockLines kSilent{nullptr, 0, 0, 0};

}  // namespace

AreaGuard::AreaGuard(Access access) {
    if (t_guard_depth++ > 0) {
        held_ = t_guard_held;
        return;
    }
    guard_.emplace(record::kBlockGuardByte, access == Access::read ? F_RDLCK : F_WRLCK,
                   record::kBlockTurnByte);
    if (!guard_->held()) {
        const int err = guard_->error();
        guard_.reset();
        record::note_library_lock_file_unusable(err);
        if (record::process_lock_held_here()) {
            held_ = true;
        } else if (t_under_mutex == 0) {
            process_.emplace(kSilent, platform::OnSignal::retry);
            held_ = process_->held();
        }
    } else {
        held_ = true;
    }
    t_guard_held = held_;
}

AreaGuard::~AreaGuard() {
    process_.reset();
    guard_.reset();
    if (--t_guard_depth == 0) t_guard_held = false;
}

AreaGuard::UnderMutex::UnderMutex() { ++t_under_mutex; }
AreaGuard::UnderMutex::~UnderMutex() { --t_under_mutex; }

}  // namespace varnik::flash
