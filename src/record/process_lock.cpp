// SPDX-License-Identifier: MIT
#include "record/process_lock.h"

#include <fcntl.h>
#include <pthread.h>

#include <cerrno>

#include "common/log.h"

namespace varnik::record {

namespace {

using platform::LockFile;
using platform::LockKind;
using platform::OnSignal;

// The calling thread's hold. `hold` counts the holds the thread has had, so
// that a take that joined a hold ended by a nested release does not end a
// later one.
struct ThreadHold {
    int depth = 0;
    unsigned hold = 0;
    LockFile record;  // "/var/lockfile"
    LockFile mine;    // the hold byte of the library's lock file
};
thread_local ThreadHold t_hold;

// A child of fork holds none of its parent's locks (lock_file.cpp closes
// the descriptors).
void forget_in_child() { t_hold.depth = 0; }
[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, forget_in_child);

void end_hold() {
    t_hold.mine.release();
    t_hold.record.release();
    t_hold.depth = 0;
    ++t_hold.hold;
}

}  // namespace

ProcessLock::ProcessLock(const LockLines& lines) : lines_(lines) {
    ThreadHold& t = t_hold;
    if (t.depth > 0) {
        ++t.depth;
        held_ = true;
        hold_ = t.hold;
        return;
    }
    LockFile turn;
    const bool record_open = t.record.open(kLockFile);
    if (!record_open || !turn.open(kLibraryLockFile) || !t.mine.open(kLibraryLockFile)) {
        if (lines_.unit != nullptr)
            log::error(lines_.unit, lines_.cant_build, "Can't build %s\n",
                       record_open ? kLibraryLockFile : kLockFile);
        t.record.release();
        t.mine.release();
        return;
    }
    const bool taken = turn.lock(F_WRLCK, kTurnByte, 1, LockKind::description, OnSignal::fail) &&
                       t.mine.lock(F_WRLCK, kHoldByte, 1, LockKind::description, OnSignal::fail);
    turn.release();
    if (!taken || !t.record.lock(F_WRLCK, 0, 0, LockKind::record, OnSignal::fail)) {
        if (lines_.unit != nullptr) log::error(lines_.unit, lines_.lock_error, "Lock error!\n");
        t.record.release();
        t.mine.release();
        return;
    }
    t.depth = 1;
    held_ = true;
    hold_ = t.hold;
}

bool ProcessLock::release() {
    if (!held_) return true;
    held_ = false;
    ThreadHold& t = t_hold;
    // A nested release has ended the hold already: nothing left to release.
    if (t.depth == 0 || hold_ != t.hold) return true;
    const bool ok = t.record.unlock();
    if (!ok && lines_.unit != nullptr) log::error(lines_.unit, lines_.unlock_error, "unLock error!\n");
    end_hold();
    return ok;
}

ProcessLock::~ProcessLock() { release(); }

ByteGuard::ByteGuard(off_t byte, short type, off_t turn) {
    if (!file_.open(kLibraryLockFile)) return;
    LockFile queue;
    if (turn != kNoTurn && queue.open(kLibraryLockFile))
        queue.lock(F_WRLCK, turn, 1, LockKind::description, OnSignal::retry);
    held_ = file_.lock(type, byte, 1, LockKind::description, OnSignal::retry);
}

}  // namespace varnik::record
