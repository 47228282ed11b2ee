// SPDX-License-Identifier: MIT
// The only way the library reaches the board: file paths, flash devices,
// the host's reboot, sleeping and the repair's alarm. Production answers with
// the real system; the simulated board (tests/sandbox) installs its own.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/tool_api.h"

namespace varnik::platform {

inline constexpr uint64_t kNanosecondsPerSecond = 1000000000u;

// Whether a file call follows a symbolic link at the path's last component.
enum class Links { follow, refuse };
// Whether a removal syncs its directory before it returns (later: the name
// may come back after a power cut, for a file whose return is harmless).
enum class RemoveSync { now, later };
// What stands at a board path: error when the look itself failed (errno
// set), which says nothing about what is there.
enum class FileKind { absent, regular, directory, link, other, error };

class VARNIK_TOOL_API Board {
public:
    virtual ~Board() = default;

    // Real location of a board path such as "/proc/mtd". Production answers
    // the path as written.
    virtual std::string path(const char* board_path) const;

    // Flash devices ("/dev/mtdN", "/dev/mtd/mtd0", "/dev/mmcblk0p1"). Same
    // contract as the POSIX calls: -1 with errno set on failure. Descriptors
    // are close-on-exec.
    virtual int dev_open(const char* board_path, int flags);
    virtual ssize_t dev_read(int fd, void* buf, size_t len);
    virtual ssize_t dev_write(int fd, const void* buf, size_t len);
    virtual off_t dev_lseek(int fd, off_t offset, int whence);
    virtual int dev_ioctl(int fd, unsigned long request, void* arg);
    virtual int dev_fsync(int fd);
    virtual int dev_close(int fd);

    // Files of the configuration filesystem and the board ("/mnt/mtd/Config/...").
    //
    // Reads at most cap bytes of a regular file from its start; answers the
    // bytes read, or -1 with errno (ENOENT missing, EINVAL not a regular
    // file). Opened read-only and non-blocking, so a FIFO or a device at the
    // path never hangs the caller. Links::refuse opens with O_NOFOLLOW: a
    // symbolic link at the path is not read through (-1, errno ELOOP), for a
    // file whose contents must be the one written at that name.
    virtual ssize_t file_read(const char* board_path, void* buf, size_t cap, Links links = Links::follow);
    // Replaces the file with len bytes, atomically: a unique temporary name in
    // the same directory (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0644 whatever the
    // umask), the whole write, fsync, rename over the file, fsync of the
    // directory. 0 once all of it is durable; -1 with errno otherwise, the
    // previous file standing and no temporary file left behind.
    virtual int file_replace(const char* board_path, const void* data, size_t len);
    // Creates the file with len bytes under its own name, which must be free:
    // O_CREAT|O_EXCL|O_NOFOLLOW (EEXIST when anything stands there, a link
    // included, left as it is), mode 0644 whatever the umask, the whole
    // write, fsync, fsync of the directory. 0 once all of it is durable; -1
    // with errno otherwise, the file removed again and the removal synced.
    // Not atomic: a cut before it returns may leave any part of the bytes
    // at the name, so it is for files whose reader tells a part from the
    // whole, and only where no file of the name has to survive a failure.
    virtual int file_create(const char* board_path, const void* data, size_t len);
    // Removes the file and (RemoveSync::now) syncs its directory: 0, or -1
    // with errno (ENOENT when there was no file).
    virtual int file_remove(const char* board_path, RemoveSync sync = RemoveSync::now);
    // What stands at the path, looked at without opening it. Links::follow
    // answers for what a symbolic link at the last component names (a link
    // to nothing is absent); Links::refuse answers link for the link itself.
    // absent only when nothing is there (ENOENT, or ENOTDIR for a file where
    // a directory of the path should be); any other failure is error, with
    // errno: a caller must not take it for absent where that would lose or
    // hide data.
    virtual FileKind file_kind(const char* board_path, Links links = Links::follow);

    // The host firmware's SystemReboot.
    virtual void reboot();
    // Sleeps; the simulated board returns at once.
    virtual void sleep_seconds(unsigned seconds);
    // After a reboot request that must not return: production sleeps in steps
    // of one second until the board restarts; the simulated board ends the
    // process there, as a restart would.
    [[noreturn]] virtual void wait_for_restart();
    // Arms (seconds > 0) or cancels (0) the process alarm that bounds the
    // repair; answers the seconds that were left of the previous alarm.
    virtual unsigned alarm(unsigned seconds);
    // Nanoseconds in one second of alarm(): the repair's deadline on the
    // monotonic clock lasts as long as its alarm (the simulated board's
    // seconds are shorter).
    virtual uint64_t alarm_second_ns() const;
    // The process's real-time interval timer (ITIMER_REAL, which alarm()
    // shares): read before the repair arms its alarm, set again after.
    virtual int get_interval_timer(struct itimerval* out);
    virtual int set_interval_timer(const struct itimerval* value);
};

// The board in use: production unless a simulated board is installed.
VARNIK_TOOL_API Board& board();

// Installs a simulated board (nullptr goes back to production). Internal to
// the static library; the shared library exports nothing of it.
VARNIK_TOOL_API void install_board(Board* board);

// Board path mapped to its real location, as a C string kept by the caller.
inline std::string real_path(const char* board_path) { return board().path(board_path); }

// Removes the temporary files that replaces of the n files cut short left
// beside them ("<file>.<pid>.<...>.tmp"): those of a process that is gone,
// or older than a minute. Another live process's replace in flight keeps its
// own. One look at each directory: present[i] says whether the file itself
// is there (true when its directory could not be read).
void sweep_temporaries(const char* const* board_paths, size_t n, bool* present);

// Makes renames and removals in a (real) directory durable: 0, or -1 with
// errno.
VARNIK_TOOL_API int sync_directory(const std::string& dir);

// Writes all len bytes (retrying short writes and EINTR): false with errno.
VARNIK_TOOL_API bool write_all(int fd, const void* data, size_t len);

// Opens a real path with open(2) flags and mode, O_NONBLOCK and O_CLOEXEC
// added, and keeps the descriptor only for a regular file: -1 with errno
// (EINVAL for anything else, so a FIFO or a device never hangs or answers).
int open_regular(const std::string& real, int flags, mode_t mode = 0);

// Opens a board file that is only read ("/proc/mtd", "/sbin/envext", the
// device description file, ...) for reading with stdio: read-only and
// non-blocking, so a FIFO or a device at the path never hangs the caller,
// and refused (nullptr, errno EINVAL) unless it is a regular file. nullptr
// with errno when it cannot be opened.
std::FILE* open_board_file(const char* board_path);

}  // namespace varnik::platform
