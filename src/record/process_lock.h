// The process lock: an exclusive fcntl write lock over the whole of
// "/var/lockfile" that start-up and every burn take.
//
// A record lock belongs to the process, so a plain per-call lock would let
// the first of two burning threads drop the process's hold while the other
// is still writing. The holders inside the process are therefore counted:
// the first take opens the file and locks it, later takes (another thread,
// or start-up's nested migration burn) join at once, and the last release
// unlocks and closes the one descriptor.
#pragma once

namespace varnik::record {

// Unit name and line numbers of one user's "Can't build", "Lock error!" and
// "unLock error!" lines. A null unit takes and releases the lock silently.
struct LockLines {
    const char* unit;
    int cant_build;
    int lock_error;
    int unlock_error;
};

class ProcessLock {
public:
    // Takes the lock, waiting for other processes; logs and stays unheld on
    // failure.
    explicit ProcessLock(const LockLines& lines);
    ~ProcessLock();
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

    bool held() const { return held_; }
    // Releases now; false when the unlock request failed (logged). The work
    // done under the lock stands either way.
    bool release();

private:
    LockLines lines_;
    bool held_ = false;
};

inline constexpr const char* kLockFile = "/var/lockfile";

}  // namespace varnik::record
