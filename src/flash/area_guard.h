// SPDX-License-Identifier: MIT
// The identity block's guard.
//
// Two rewrites of the block must never overlap, or the later one restores
// the earlier one's old bytes from its own copy, and a read must never meet
// a rewrite half done (an erased or torn block). Burns, the health check and
// extended-slot writes hold different locks, so the block has a guard of its
// own: the block guard byte of "/var/lockfile.hwid", innermost, so nothing
// else is taken while it is held.
//
// Where that file cannot be used, the guard is the process lock, the one
// lock every peer knows: a thread that holds it is guarded already, any
// other takes it for the access. The process lock ranks before the mutexes,
// so a caller that holds one of them (the extended slot under Ver_Mutex)
// takes the process lock itself first, and marks the stretch with
// UnderMutex: a guard there that finds no lock held does not wait for it.
#pragma once

#include <optional>

#include "common/tool_api.h"
#include "record/process_lock.h"

namespace varnik::flash {

// Held around every access to the identity area's erase block: a write lock
// for each rewrite, a read lock for each slot read, on the block guard byte
// of the library's lock file (a description lock, so threads and processes
// alike). Readers wait only while a rewrite is in progress, never behind the
// process lock. A thread already inside the guard joins it. Silent apart
// from the process's one line about the library's lock file.
class VARNIK_TOOL_API AreaGuard {
public:
    enum class Access { read, rewrite };
    explicit AreaGuard(Access access);
    ~AreaGuard();
    AreaGuard(const AreaGuard&) = delete;
    AreaGuard& operator=(const AreaGuard&) = delete;

    // Whether the access is guarded: by the guard byte, by the process lock
    // (taken here or held by the thread), or by the outer guard it joined.
    // A rewrite that is not must not touch the block.
    bool held() const { return held_; }

    // While alive, the calling thread holds a mutex that ranks after the
    // process lock: a guard that falls back does not wait for it.
    class UnderMutex {
    public:
        UnderMutex();
        ~UnderMutex();
        UnderMutex(const UnderMutex&) = delete;
        UnderMutex& operator=(const UnderMutex&) = delete;
    };

private:
    bool held_ = false;
    std::optional<record::ByteGuard> guard_;
    std::optional<record::ProcessLock> process_;
};

}  // namespace varnik::flash
