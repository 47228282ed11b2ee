// SPDX-License-Identifier: MIT
// A lock file whose next waiting take by this process fails.
//
// A helper process holds the lock file and waits for a second file that this
// process holds. The kernel then refuses this process's waiting request on
// the lock file (EDEADLK) instead of letting both wait for ever, which is the
// one way a real board's lock take fails while the file itself opens fine.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace varnik::testing {

class DeadlockedLockFile {
public:
    // lock_path: real path of "/var/lockfile"; side_path: any other file.
    DeadlockedLockFile(const std::string& lock_path, const std::string& side_path) {
        side_fd_ = ::open(side_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (side_fd_ < 0 || !lock(side_fd_, F_SETLK)) return;
        int ready[2];
        if (::pipe(ready) != 0) return;
        helper_ = ::fork();
        if (helper_ == 0) {
            ::close(ready[0]);
            int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
            char ok = fd >= 0 && lock(fd, F_SETLK) ? 'y' : 'n';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
            int side = ::open(side_path.c_str(), O_RDWR);
            lock(side, F_SETLKW);  // waits until the test lets go of the side file
            ::_exit(0);
        }
        ::close(ready[1]);
        char ok = 'n';
        if (helper_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y') armed_ = wait_until_helper_blocks();
        ::close(ready[0]);
    }
    ~DeadlockedLockFile() {
        if (side_fd_ >= 0) ::close(side_fd_);  // lets the helper through
        if (helper_ > 0) {
            int status = 0;
            ::waitpid(helper_, &status, 0);
        }
    }
    DeadlockedLockFile(const DeadlockedLockFile&) = delete;
    DeadlockedLockFile& operator=(const DeadlockedLockFile&) = delete;

    // True once the helper holds the lock file and waits for the side file.
    bool armed() const { return armed_; }

private:
    static bool lock(int fd, int cmd) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        return ::fcntl(fd, cmd, &fl) == 0;
    }
    // A waiting request shows in /proc/locks with "->" before it.
    bool wait_until_helper_blocks() const {
        // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on the
        // insert that "literal" + std::string inlines.
        std::string pid(" ");
        pid += std::to_string(helper_);
        pid += ' ';
        for (int i = 0; i < 500; ++i) {
            std::ifstream locks("/proc/locks");
            for (std::string line; std::getline(locks, line);)
                if (line.find("->") != std::string::npos && line.find(pid) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    int side_fd_ = -1;
    pid_t helper_ = -1;
    bool armed_ = false;
};

}  // namespace varnik::testing
