// SPDX-License-Identifier: MIT
// The board's files: reading, the one atomic writer, the creation of a new
// file, removal, the sweep of cut replaces' temporary files. Apart from
// platform.cpp, which is built with type information for the tool's boards:
// these calls reach the (simulated) board's virtual functions, and a
// sanitizer build checks such calls only in code with type information,
// which the boards lack.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace varnik::platform {

namespace {

std::atomic<unsigned> g_temp_serial{0};

// A replace's temporary is the file's name and ".<pid>.<clock ns, hex>.<serial>.tmp":
// at most 45 bytes with the terminating zero.
constexpr size_t kTempSuffixSize = 48;
// A new file is created for its owner alone; fchmod then gives it its mode,
// whatever the process's umask.
constexpr mode_t kCreateMode = 0600;
constexpr mode_t kFileMode = 0644;
// A temporary of a writer that is alive counts as in use while younger than this.
constexpr time_t kTempInUseSeconds = 60;

// The directory part of a path ("." for a bare name).
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    errno = err;
    return rc;
}

int open_regular(const std::string& real, int flags, mode_t mode) {
    const int fd = ::open(real.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool write_all(int fd, const void* data, size_t len) {
    auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::FILE* open_board_file(const char* board_path) {
    const int fd = open_regular(real_path(board_path), O_RDONLY | O_NOCTTY);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) ::close(fd);
    return f;
}

ssize_t Board::file_read(const char* board_path, void* buf, size_t cap, Links links) {
    const int nofollow = links == Links::refuse ? O_NOFOLLOW : 0;
    const int fd = open_regular(path(board_path), O_RDONLY | O_NOCTTY | nofollow);
    if (fd < 0) return -1;
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < cap) {
        const ssize_t n = ::read(fd, p + got, cap - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return static_cast<ssize_t>(got);
}

int Board::file_replace(const char* board_path, const void* data, size_t len) {
    const std::string real = path(board_path);
    // A unique name that nobody can have planted: O_EXCL refuses an existing
    // file or link, and a clash only means another try.
    std::string temp;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[kTempSuffixSize];
        struct timespec now {};
        (void)::clock_gettime(CLOCK_MONOTONIC, &now);
        (void)std::snprintf(suffix, sizeof suffix, ".%d.%lx.%u.tmp", static_cast<int>(::getpid()),
                            static_cast<unsigned long>(now.tv_nsec), g_temp_serial.fetch_add(1) + attempt);
        temp = real + suffix;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreateMode);
        if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;
    bool ok = ::fchmod(fd, kFileMode) == 0 && write_all(fd, static_cast<const uint8_t*>(data), len) &&
              ::fsync(fd) == 0;
    int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), real.c_str()) == 0) {
        // The new name is in place; only its durability is left to ask for.
        return sync_directory(directory_of(real)) == 0 ? 0 : -1;
    }
    if (ok) err = errno;
    ::unlink(temp.c_str());
    errno = err;
    return -1;
}

int Board::file_create(const char* board_path, const void* data, size_t len) {
    const std::string real = path(board_path);
    const int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreateMode);
    if (fd < 0) return -1;
    bool ok = ::fchmod(fd, kFileMode) == 0 && write_all(fd, static_cast<const uint8_t*>(data), len) &&
              ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) {
        if (sync_directory(directory_of(real)) == 0) return 0;
        err = errno;
    }
    // Not whole or not durable: the file goes again, and for good, so that
    // no copy of it comes back after a cut to be taken for one that counts.
    ::unlink(real.c_str());
    sync_directory(directory_of(real));
    errno = err;
    return -1;
}

void sweep_temporaries(const char* const* board_paths, size_t n, bool* present) {
    std::vector<std::string> reals(n), dirs(n), names(n);
    for (size_t i = 0; i < n; ++i) {
        reals[i] = real_path(board_paths[i]);
        dirs[i] = directory_of(reals[i]);
        names[i] = reals[i].substr(reals[i].rfind('/') + 1);
        present[i] = true;  // until its directory says otherwise
    }
    const time_t now = ::time(nullptr);
    for (size_t i = 0; i < n; ++i) {
        bool first = true;  // the first of the files in this directory
        for (size_t j = 0; j < i; ++j) first = first && dirs[j] != dirs[i];
        if (!first) continue;
        DIR* d = ::opendir(dirs[i].c_str());
        if (d == nullptr) continue;
        for (size_t j = i; j < n; ++j)
            if (dirs[j] == dirs[i]) present[j] = false;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            for (size_t j = i; j < n; ++j) {
                if (dirs[j] != dirs[i]) continue;
                if (name == names[j]) present[j] = true;
                const std::string prefix = names[j] + ".";
                if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
                    name.compare(name.size() - 4, 4, ".tmp") != 0)
                    continue;
                const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
                const std::string path = dirs[i] + "/" + name;
                struct stat st {};
                if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                const bool writer_alive =
                    pid > 0 && (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0);
                if (writer_alive && now - st.st_mtime < kTempInUseSeconds) continue;
                ::unlink(path.c_str());
            }
        }
        ::closedir(d);
    }
}

FileKind Board::file_kind(const char* board_path, Links links) {
    const std::string real = path(board_path);
    struct stat st {};
    const int rc = links == Links::refuse ? ::lstat(real.c_str(), &st) : ::stat(real.c_str(), &st);
    if (rc != 0) return errno == ENOENT || errno == ENOTDIR ? FileKind::absent : FileKind::error;
    if (S_ISREG(st.st_mode)) return FileKind::regular;
    if (S_ISDIR(st.st_mode)) return FileKind::directory;
    if (S_ISLNK(st.st_mode)) return FileKind::link;
    return FileKind::other;
}

int Board::file_remove(const char* board_path, RemoveSync sync) {
    const std::string real = path(board_path);
    if (::unlink(real.c_str()) != 0) return -1;
    return sync == RemoveSync::now ? sync_directory(directory_of(real)) : 0;
}

}  // namespace varnik::platform
