// SPDX-License-Identifier: MIT
#include "platform/lock_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/platform.h"

namespace varnik::platform {

namespace {

// Every lock descriptor open in the process. A child of fork shares its
// parent's open file descriptions, so a description lock would outlive the
// parent's release for as long as the child kept its copy: the child closes
// them all at once. No mutex: fork must never wait for a lock holder.
constexpr int kSlots = 64;
std::atomic<int> g_open[kSlots];

void remember(int fd) {
    for (auto& slot : g_open) {
        int empty = 0;
        if (slot.compare_exchange_strong(empty, fd + 1)) return;
    }
}

void forget(int fd) {
    for (auto& slot : g_open) {
        int mine = fd + 1;
        if (slot.compare_exchange_strong(mine, 0)) return;
    }
}

void close_in_child() {
    for (auto& slot : g_open) {
        const int v = slot.exchange(0);
        if (v > 0) ::close(v - 1);
    }
}
[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, close_in_child);

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool LockFile::open(const char* board_path) {
    release();
    path_ = board_path;
    // A new file is the owner's alone; an existing one keeps its mode, so a
    // peer that was let in by the board's set-up is not shut out later.
    const int fd = open_regular(real_path(board_path), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    fd_ = fd;
    remember(fd);
    return true;
}

bool LockFile::current() const {
    struct stat held {
    }, now{};
    return ::fstat(fd_, &held) == 0 && ::lstat(real_path(path_).c_str(), &now) == 0 && same_file(held, now);
}

int LockFile::request(int cmd, short type) const {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start_;
    fl.l_len = len_;
    fl.l_pid = 0;  // description locks require 0
    return ::fcntl(fd_, cmd, &fl);
}

bool LockFile::lock(short type, off_t start, off_t len, LockKind kind, OnSignal on_signal) {
    type_ = type;
    start_ = start;
    len_ = len;
    kind_ = kind;
    const int cmd = kind == LockKind::record ? F_SETLKW : F_OFD_SETLKW;
    // A file removed or replaced while we waited guards nobody: the others
    // lock the one at the path. Bounded, so a path that keeps changing
    // fails the take instead of spinning.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (fd_ < 0) {
            errno = EBADF;
            return false;
        }
        int rc;
        do {
            rc = request(cmd, type);
        } while (rc == -1 && errno == EINTR && on_signal == OnSignal::retry);
        if (rc == -1) return false;
        locked_ = true;
        if (current()) return true;
        const char* path = path_;
        release();  // the old file's lock guards nobody: its result does not matter
        if (!open(path)) return false;
    }
    errno = ESTALE;
    return false;
}

bool LockFile::unlock() {
    if (!locked_) return true;
    locked_ = false;
    return request(kind_ == LockKind::record ? F_SETLK : F_OFD_SETLK, F_UNLCK) == 0;
}

bool LockFile::release() {
    if (fd_ < 0) return true;
    const bool unlocked = unlock();
    forget(fd_);
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return unlocked && closed;
}

void LockFile::abandon() {
    fd_ = -1;
    locked_ = false;
}

}  // namespace varnik::platform
