#include "record/process_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.h"
#include "platform/platform.h"

namespace varnik::record {

namespace {

pthread_mutex_t g_lock_mutex = PTHREAD_MUTEX_INITIALIZER;
int g_holders = 0;
int g_fd = -1;

// A child of fork holds no record lock of its parent.
void atfork_prepare() { pthread_mutex_lock(&g_lock_mutex); }
void atfork_parent() { pthread_mutex_unlock(&g_lock_mutex); }
void atfork_child() {
    if (g_fd >= 0) ::close(g_fd);
    g_fd = -1;
    g_holders = 0;
    pthread_mutex_unlock(&g_lock_mutex);
}
[[maybe_unused]] const int g_atfork = pthread_atfork(atfork_prepare, atfork_parent, atfork_child);

struct flock whole_file(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

}  // namespace

ProcessLock::ProcessLock(const LockLines& lines) : lines_(lines) {
    pthread_mutex_lock(&g_lock_mutex);
    if (g_holders > 0) {
        ++g_holders;
        held_ = true;
        pthread_mutex_unlock(&g_lock_mutex);
        return;
    }
    int fd = ::open(platform::real_path(kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (lines_.unit != nullptr) log::error(lines_.unit, lines_.cant_build, "Can't build %s\n", kLockFile);
        pthread_mutex_unlock(&g_lock_mutex);
        return;
    }
    struct flock fl = whole_file(F_WRLCK);
    int rc;
    do {
        rc = ::fcntl(fd, F_SETLKW, &fl);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) {
        if (lines_.unit != nullptr) log::error(lines_.unit, lines_.lock_error, "Lock error!\n");
        ::close(fd);
        pthread_mutex_unlock(&g_lock_mutex);
        return;
    }
    g_fd = fd;
    g_holders = 1;
    held_ = true;
    pthread_mutex_unlock(&g_lock_mutex);
}

bool ProcessLock::release() {
    if (!held_) return true;
    held_ = false;
    bool ok = true;
    pthread_mutex_lock(&g_lock_mutex);
    if (--g_holders == 0) {
        struct flock fl = whole_file(F_UNLCK);
        if (::fcntl(g_fd, F_SETLK, &fl) == -1) {
            if (lines_.unit != nullptr) log::error(lines_.unit, lines_.unlock_error, "unLock error!\n");
            ok = false;
        }
        ::close(g_fd);
        g_fd = -1;
    }
    pthread_mutex_unlock(&g_lock_mutex);
    return ok;
}

ProcessLock::~ProcessLock() { release(); }

}  // namespace varnik::record
