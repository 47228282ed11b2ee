// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// The host firmware exports SystemReboot; a host without it still loads us.
extern "C" int SystemReboot(void) __attribute__((weak));

namespace varnik::platform {

// The other calls that take a board path resolve it through this virtual, so overriding it alone
// redirects them all.
std::string Board::path(const char* board_path) const { return board_path; }

// No mode argument is passed on, so flags must not contain O_CREAT.
int Board::dev_open(const char* board_path, int flags) {
    return ::open(path(board_path).c_str(), flags | O_CLOEXEC);
}
// One system call each: short counts and EINTR reach the caller, unlike write_all, which loops.
ssize_t Board::dev_read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }
ssize_t Board::dev_write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }
off_t Board::dev_lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int Board::dev_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int Board::dev_fsync(int fd) { return ::fsync(fd); }
int Board::dev_close(int fd) { return ::close(fd); }

void Board::reboot() {
    // An undefined weak function has a null address, so this test must come before the call.
    if (SystemReboot != nullptr) {
        SystemReboot();
    } else {
        (void)std::fprintf(stderr, "LibVarnik : SystemReboot not provided by the host, no reboot\n");
    }
}

// sleep() returns the seconds left unslept: 10 interrupted after 4 gives 6, and the loop sleeps
// those; 0 returns at once.
void Board::sleep_seconds(unsigned seconds) {
    // A signal to the host ends sleep() early; the wait is for the time asked.
    while (seconds > 0) seconds = ::sleep(seconds);
}

void Board::wait_for_restart() {
    for (;;) ::sleep(1);
}

unsigned Board::alarm(unsigned seconds) { return ::alarm(seconds); }
uint64_t Board::alarm_second_ns() const { return kNanosecondsPerSecond; }
int Board::get_interval_timer(struct itimerval* out) { return ::getitimer(ITIMER_REAL, out); }
int Board::set_interval_timer(const struct itimerval* value) {
    return ::setitimer(ITIMER_REAL, value, nullptr);
}

namespace {
Board production;
// Null stands for production, so board() has an answer before any install.
std::atomic<Board*> installed{nullptr};
}  // namespace

Board& board() {
    Board* b = installed.load(std::memory_order_acquire);
    return b != nullptr ? *b : production;
}

// Release pairs with the acquire in board(): a thread that sees the pointer also sees the finished
// object. The pointer is not owned, so the board must outlive its use.
void install_board(Board* b) { installed.store(b, std::memory_order_release); }

}  // namespace varnik::platform
