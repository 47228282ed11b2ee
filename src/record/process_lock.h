// SPDX-License-Identifier: MIT
// The process lock: an exclusive fcntl write lock over the whole of
// "/var/lockfile" that start-up and every burn take.
//
// A record lock belongs to the process: it cannot keep two threads of one
// process apart, and closing any descriptor of the file, by any thread, ends
// it. The kernel does not queue its waiters either, so a process whose
// threads burn one after another could keep it for as long as they have
// work. So a take goes, in this order, through
//
//   1. the process's own hold: one thread of the process at a time (a
//      semaphore with an owner, so that a signal ends the wait as it ends a
//      lock request's, and so that fork never waits for it);
//   2. the turn (byte 1 of "/var/lockfile.hwid", a description lock): held
//      only while waiting for the hold;
//   3. the hold (byte 2, a description lock): held until the release;
//   4. the record lock on "/var/lockfile", for every other user of it. Its
//      descriptor is opened only now and closed before the hold goes, so no
//      thread of the process has "/var/lockfile" open while another one
//      holds the lock.
//
// The turn is taken before the hold is waited for and let go once it is
// granted, so a waiter that holds the turn is the next to get the hold: a
// process waiting for a busy lock gets it after the burn in progress, not
// after every burn another process's threads have queued.
//
// Where "/var/lockfile.hwid" cannot be used (not root, a read-only or full
// /var, something else at its path, no descriptor left), steps 2 and 3 are
// left out: the process lock is the record lock alone, as every peer takes
// it, behind the process's own hold. One line says so, once per process.
//
// A nested take by the thread that holds the lock (start-up's migration
// burn) joins at once, and any release ends the hold, as a record lock's
// would: the outer holder's release then finds nothing to release and
// succeeds. A signal during any of the waits fails the take ("Lock error!"),
// unless the take is one that retries. No mutex is held while waiting, so
// the host's fork never waits for a burn.
#pragma once

#include "common/tool_api.h"
#include "platform/lock_file.h"

namespace varnik::record {

// Unit name and line numbers of one user's "Can't build", "Lock error!" and
// "unLock error!" lines. A null unit takes and releases the lock silently.
struct LockLines {
    const char* unit;
    int cant_build;
    int lock_error;
    int unlock_error;
};

class VARNIK_TOOL_API ProcessLock {
public:
    // Takes the lock, waiting for other threads and processes; logs and
    // stays unheld on failure. With OnSignal::retry a signal does not end
    // the wait (the block guard's take).
    explicit ProcessLock(const LockLines& lines, platform::OnSignal on_signal = platform::OnSignal::fail);
    ~ProcessLock();
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

    bool held() const { return held_; }
    // Releases now (ending the thread's hold, nested or not); false when the
    // unlock request failed (logged). The work done under the lock stands
    // either way.
    bool release();

private:
    LockLines lines_;
    bool held_ = false;
    unsigned hold_ = 0;  // which of the process's holds this take joined
};

// Whether the calling thread holds the process lock.
bool process_lock_held_here();

// Says, once per process, that "/var/lockfile.hwid" cannot be used (errno
// `err`) and the identity block is guarded by the process lock instead.
void note_library_lock_file_unusable(int err);

// Whether "/var/lockfile.hwid" can be opened now; when it cannot, the line
// above is written.
bool library_lock_file_usable();

inline constexpr const char* kLockFile = "/var/lockfile";
// The library's own locks: byte 0 guards the identity block (see
// flash/slot_writer.h) and byte 4 is its turn, bytes 1 and 2 are the process
// lock's turn and hold, byte 3 serialises the OEM file's read-modify-write.
inline constexpr const char* kLibraryLockFile = "/var/lockfile.hwid";
inline constexpr off_t kBlockGuardByte = 0;
inline constexpr off_t kTurnByte = 1;
inline constexpr off_t kHoldByte = 2;
inline constexpr off_t kOemFileByte = 3;
inline constexpr off_t kBlockTurnByte = 4;
inline constexpr off_t kNoTurn = -1;

// A description lock on one byte of "/var/lockfile.hwid" for as long as it
// lives, retried through signals (its holders hold it briefly). With a turn
// byte, the take queues on the turn first, as the process lock does, so
// that a busy lock cannot be kept by the threads that keep coming back for
// it. Silent; unheld when the file cannot be opened or locked, with the
// reason in error(): the user decides what then (the block guard falls back
// to the process lock).
class ByteGuard {
public:
    ByteGuard(off_t byte, short type, off_t turn = kNoTurn);
    bool held() const { return held_; }
    int error() const { return error_; }

private:
    platform::LockFile file_;
    bool held_ = false;
    int error_ = 0;
};

}  // namespace varnik::record
