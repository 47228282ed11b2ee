// SPDX-License-Identifier: MIT
// The identity block's guard.
//
// Two rewrites of the block must never overlap, or the later one restores
// the earlier one's old bytes from its own copy, and a read must never meet
// a rewrite half done (an erased or torn block). Burns, the health check and
// extended-slot writes hold different locks, so the block has a guard of its
// own, innermost: nothing else is taken while it is held.
#pragma once

#include <optional>

#include "record/process_lock.h"

namespace varnik::flash {

// Held around every access to the identity area's erase block: a write lock
// for each rewrite, a read lock for each slot read, on the block guard byte
// of the library's lock file (a description lock, so threads and processes
// alike). Readers wait only while a rewrite is in progress, never behind the
// process lock. A thread already inside the guard joins at once. Silent: an
// access without the lock file still runs.
class AreaGuard {
public:
    enum class Access { read, rewrite };
    explicit AreaGuard(Access access);
    ~AreaGuard();
    AreaGuard(const AreaGuard&) = delete;
    AreaGuard& operator=(const AreaGuard&) = delete;

    // Whether the access is guarded (joined or taken). A rewrite that is not
    // must not touch the block.
    bool held() const { return joined_ || (guard_ && guard_->held()); }

private:
    bool joined_ = false;
    std::optional<record::ByteGuard> guard_;
};

}  // namespace varnik::flash
