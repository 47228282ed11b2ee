// SPDX-License-Identifier: MIT
#include "record/process_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/log.h"

namespace varnik::record {

namespace {

using platform::LockFile;
using platform::LockKind;
using platform::OnSignal;

// The process's hold. Only the thread that has taken `free` touches the
// descriptors, the depth and the generation. `generation` counts the holds
// the process has had, so that a take that joined a hold ended by a nested
// release does not end a later one.
struct Hold {
    Hold() { ::sem_init(&free, 0, 1); }
    sem_t free;  // 1 while no thread of the process holds or takes the lock
    std::atomic<const void*> owner{nullptr};
    int depth = 0;
    unsigned generation = 0;
    LockFile record;  // "/var/lockfile", open only while held
    LockFile mine;    // the hold byte of the library's lock file
};

Hold& hold() {
    static Hold h;
    return h;
}

// A thread is known by the address of its own copy of this.
thread_local char t_me;
const void* me() { return &t_me; }

// A child of fork holds none of its parent's locks: its copies of the
// descriptors are closed already (lock_file.cpp), and no other thread is
// left to post the semaphore.
void forget_in_child() {
    Hold& h = hold();
    h.record.abandon();
    h.mine.abandon();
    h.owner.store(nullptr);
    h.depth = 0;
    ++h.generation;
    ::sem_init(&h.free, 0, 1);
}
[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, forget_in_child);

std::atomic<bool> g_fallback_noted{false};
constexpr int kLockFileUnusableLine = 672;

// Called with `free` taken: the library's bytes (when the file can be used)
// and then the record lock. False, with the user's line, when the lock
// cannot be had; nothing is held then.
bool take_files(Hold& h, const LockLines& lines, OnSignal on_signal) {
    LockFile turn;
    bool library = turn.open(kLibraryLockFile) && h.mine.open(kLibraryLockFile);
    int err = errno;
    if (library) {
        const bool taken = turn.lock(F_WRLCK, kTurnByte, 1, LockKind::description, on_signal) &&
                           h.mine.lock(F_WRLCK, kHoldByte, 1, LockKind::description, on_signal);
        err = errno;
        turn.release();  // only queued the hold: its result changes nothing
        if (!taken) {
            h.mine.release();
            if (err == EINTR) {
                if (lines.unit != nullptr) log::error(lines.unit, lines.lock_error, "Lock error!\n");
                return false;
            }
            library = false;  // a file system without description locks, say
        }
    } else {
        turn.release();
        h.mine.release();
    }
    if (!library) note_library_lock_file_unusable(err);
    // Opened only now: a descriptor of "/var/lockfile" that a waiting thread
    // closed would end the lock of the thread that holds it.
    if (!h.record.open(kLockFile)) {
        if (lines.unit != nullptr) log::error(lines.unit, lines.cant_build, "Can't build %s\n", kLockFile);
        h.mine.release();
        return false;
    }
    if (!h.record.lock(F_WRLCK, 0, 0, LockKind::record, on_signal)) {
        if (lines.unit != nullptr) log::error(lines.unit, lines.lock_error, "Lock error!\n");
        h.record.release();
        h.mine.release();
        return false;
    }
    return true;
}

}  // namespace

ProcessLock::ProcessLock(const LockLines& lines, OnSignal on_signal) : lines_(lines) {
    Hold& h = hold();
    if (h.owner.load(std::memory_order_acquire) == me()) {
        ++h.depth;
        held_ = true;
        hold_ = h.generation;
        return;
    }
    while (::sem_wait(&h.free) != 0) {
        if (errno == EINTR && on_signal == OnSignal::retry) continue;
        if (lines_.unit != nullptr) log::error(lines_.unit, lines_.lock_error, "Lock error!\n");
        return;
    }
    if (!take_files(h, lines_, on_signal)) {
        ::sem_post(&h.free);
        return;
    }
    h.depth = 1;
    h.owner.store(me(), std::memory_order_release);
    held_ = true;
    hold_ = h.generation;
}

bool ProcessLock::release() {
    if (!held_) return true;
    held_ = false;
    Hold& h = hold();
    // A nested release has ended the hold already: nothing left to release.
    if (h.owner.load(std::memory_order_acquire) != me() || hold_ != h.generation) return true;
    // The record lock goes first, and its descriptor with it, so that no
    // successor's fresh lock can be ended by this close.
    const bool unlocked = h.record.unlock();
    const bool closed = h.record.release();
    const bool hold_released = h.mine.release();
    const bool ok = unlocked && closed && hold_released;
    if (!ok && lines_.unit != nullptr) log::error(lines_.unit, lines_.unlock_error, "unLock error!\n");
    h.depth = 0;
    ++h.generation;
    h.owner.store(nullptr, std::memory_order_release);
    ::sem_post(&h.free);
    return ok;
}

ProcessLock::~ProcessLock() { release(); }

bool process_lock_held_here() { return hold().owner.load(std::memory_order_acquire) == me(); }

void note_library_lock_file_unusable(int err) {
    if (g_fallback_noted.exchange(true)) return;
    log::error(log::kVersionUnit, kLockFileUnusableLine,
               "%s unusable (%s), taking the process lock for the identity block\n", kLibraryLockFile,
               std::strerror(err));
}

bool library_lock_file_usable() {
    LockFile probe;
    if (probe.open(kLibraryLockFile)) return true;
    note_library_lock_file_unusable(errno);
    return false;
}

ByteGuard::ByteGuard(off_t byte, short type, off_t turn) {
    if (!file_.open(kLibraryLockFile)) {
        error_ = errno;
        return;
    }
    LockFile queue;
    // The turn only orders the takers: a take without it is exclusive all
    // the same, so a turn that cannot be had does not stop the take.
    if (turn != kNoTurn && queue.open(kLibraryLockFile) &&
        !queue.lock(F_WRLCK, turn, 1, LockKind::description, OnSignal::retry))
        queue.release();
    held_ = file_.lock(type, byte, 1, LockKind::description, OnSignal::retry);
    if (!held_) error_ = errno;
}

}  // namespace varnik::record
