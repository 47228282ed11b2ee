// SPDX-License-Identifier: MIT
// Lock files: "/var/lockfile", the process lock, and "/var/lockfile.hwid",
// the library's own locks beside it.
//
// A stray link or a file removed under a running process could otherwise
// turn a lock against the board, so every lock file is opened the same way:
// read-write, never through a symbolic link, non-blocking (a FIFO never
// hangs the opener) and refused unless it is a regular file. A file the
// library creates gets mode 0600; a file that is there already keeps its
// mode, since a peer of another user may rely on it (narrowing it would shut
// that peer out of the lock after one start-up).
// A lock granted on a file that is no longer the one at the path (deleted
// or replaced while the caller waited) is dropped and taken again on the
// file that is there now.
//
// Two kinds of lock. A record lock (fcntl F_SETLKW) belongs to the process:
// a second take by the process succeeds at once, and closing any descriptor
// of the file ends all of the process's locks on it. An open-file-description
// lock (F_OFD_SETLKW) belongs to one open of the file: two threads that each
// open the file exclude each other, and closing one descriptor ends only its
// own locks. Every descriptor here is close-on-exec, and a child of fork
// closes the ones its parent had open (see lock_file.cpp), so no child keeps
// a description lock alive behind its parent's back.
#pragma once

#include <sys/types.h>

namespace varnik::platform {

enum class LockKind { record, description };

// The waits a signal may end: a waiting take that is interrupted fails with
// EINTR (the caller's "Lock error!"); a short guard retries instead.
enum class OnSignal { fail, retry };

class LockFile {
public:
    LockFile() = default;
    ~LockFile() { release(); }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Opens the file (as described above): false with errno when it cannot
    // be opened or created, or is not a regular file.
    bool open(const char* board_path);
    // Takes a lock of `type` (F_WRLCK or F_RDLCK) over [start, start + len)
    // (len 0: to the end of the file), waiting. False with errno when the
    // request failed (EINTR when a signal ended the wait and on_signal says
    // fail). Taken again, after reopening, while the locked file is not the
    // one at the path.
    bool lock(short type, off_t start, off_t len, LockKind kind, OnSignal on_signal);
    // Drops the lock with a non-waiting unlock request of the same shape:
    // false when that request failed. The descriptor stays open.
    bool unlock();
    // Unlocks (when locked) and closes: false when the unlock request or the
    // close failed (the lock ends with the close either way).
    bool release();
    // Forgets the descriptor without a request or a close: for a child of
    // fork, whose copies lock_file.cpp has closed already.
    void abandon();

    bool is_open() const { return fd_ >= 0; }

private:
    bool current() const;
    int request(int cmd, short type) const;

    const char* path_ = nullptr;
    int fd_ = -1;
    bool locked_ = false;
    short type_ = 0;
    off_t start_ = 0;
    off_t len_ = 0;
    LockKind kind_ = LockKind::record;
};

}  // namespace varnik::platform
