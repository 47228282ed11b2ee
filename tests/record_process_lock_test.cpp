// SPDX-License-Identifier: MIT
// The process lock on "/var/lockfile", seen from another process: an
// exclusive write lock over the whole file (start 0, length 0), held from the
// take to the first release, the descriptor closed afterwards, and the
// user's own "Can't build" line when the file cannot be opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "record/process_lock.h"
#include "support/temp_root.h"

namespace {

using varnik::record::LockLines;
using varnik::record::ProcessLock;

constexpr LockLines kLines{"crypto", 1702, 1713, 1725};

class ProcessLockTest : public ::testing::Test {
protected:
    std::string lock_path() const { return board_.root() + "/var/lockfile"; }

    // What another process learns about a write lock over [start, start+len)
    // of the lock file: F_UNLCK when it could take one, else the holder's
    // lock as F_GETLK describes it.
    struct flock probe(off_t start = 0, off_t len = 0) const {
        int pipefd[2];
        EXPECT_EQ(::pipe(pipefd), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = start;
            fl.l_len = len;
            const int fd = ::open(lock_path().c_str(), O_RDWR);
            if (fd < 0 || ::fcntl(fd, F_GETLK, &fl) != 0) fl.l_type = -1;
            _exit(::write(pipefd[1], &fl, sizeof fl) == static_cast<ssize_t>(sizeof fl) ? 0 : 1);
        }
        ::close(pipefd[1]);
        struct flock fl {};
        fl.l_type = -1;
        EXPECT_EQ(::read(pipefd[0], &fl, sizeof fl), static_cast<ssize_t>(sizeof fl));
        ::close(pipefd[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return fl;
    }

    // Descriptors of this process that refer to the lock file.
    int open_descriptors() const {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec) == lock_path()) ++n;
        }
        return n;
    }

    varnik::testing::TempRootBoard board_;
};

TEST_F(ProcessLockTest, ExclusiveWriteLockOverTheWholeFile) {
    std::filesystem::remove(lock_path());
    ProcessLock lock(kLines);
    ASSERT_TRUE(lock.held());
    EXPECT_TRUE(std::filesystem::is_regular_file(lock_path()));  // created when absent

    const struct flock whole = probe();
    EXPECT_EQ(whole.l_type, F_WRLCK);
    EXPECT_EQ(whole.l_whence, SEEK_SET);
    EXPECT_EQ(whole.l_start, 0);
    EXPECT_EQ(whole.l_len, 0);  // to the end of the file, however long it grows
    EXPECT_EQ(whole.l_pid, ::getpid());
    EXPECT_EQ(probe(LLONG_MAX / 2, 1).l_type, F_WRLCK);  // far past the end as well
    EXPECT_EQ(open_descriptors(), 1);

    EXPECT_TRUE(lock.release());
    EXPECT_EQ(probe().l_type, F_UNLCK);
    EXPECT_EQ(open_descriptors(), 0);
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(lock.release());  // a second release has nothing left to do
}

TEST_F(ProcessLockTest, NestedTakeJoinsAndItsReleaseEndsTheHold) {
    ProcessLock outer(kLines);
    ASSERT_TRUE(outer.held());
    {
        ProcessLock inner(kLines);  // must not wait for this very thread
        EXPECT_TRUE(inner.held());
        EXPECT_EQ(open_descriptors(), 1);
    }
    // As with a record lock, any release by the holder ends the hold.
    EXPECT_EQ(probe().l_type, F_UNLCK);
    EXPECT_EQ(open_descriptors(), 0);
    ProcessLock next(kLines);
    ASSERT_TRUE(next.held());
    EXPECT_TRUE(outer.release());  // finds nothing to release, and ends no later hold
    EXPECT_EQ(probe().l_type, F_WRLCK);
}

TEST_F(ProcessLockTest, OtherProcessWaitsForTheHolder) {
    auto held = std::make_unique<ProcessLock>(kLines);
    ASSERT_TRUE(held->held());
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A child of the holder holds nothing: its take waits like anyone's.
        ProcessLock child(kLines);
        const char c = child.held() ? 'y' : 'n';
        _exit(::write(done[1], &c, 1) == 1 ? 0 : 1);
    }
    ::close(done[1]);
    pollfd p{done[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "the other process took a held lock";
    held.reset();
    char c = 0;
    EXPECT_EQ(::read(done[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(done[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ProcessLockTest, FileThatCannotBeOpenedIsTheUsersCantBuildLine) {
    std::filesystem::remove(lock_path());
    std::filesystem::create_directories(lock_path() + "/x");  // open for writing fails on a directory
    ::testing::internal::CaptureStderr();
    {
        ProcessLock lock(kLines);
        EXPECT_FALSE(lock.held());
        EXPECT_TRUE(lock.release());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "LibVarnik : FILE -> crypto, LINE -> 1702: Can't build /var/lockfile\n");

    ::testing::internal::CaptureStderr();
    {
        ProcessLock quiet(LockLines{nullptr, 0, 0, 0});
        EXPECT_FALSE(quiet.held());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // The failed take left no holder behind: the next one locks for real.
    std::filesystem::remove_all(lock_path());
    ProcessLock lock(kLines);
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(probe().l_type, F_WRLCK);
}

}  // namespace

namespace {

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

}  // namespace

// A lock file the library creates is the owner's alone; one that is there
// already keeps its mode, so a peer that could use it still can.
TEST_F(ProcessLockTest, NewLockFilesAre0600AndExistingOnesKeepTheirMode) {
    const std::string hwid = board_.root() + varnik::record::kLibraryLockFile;
    struct Case {
        const char* what;
        bool exists;
        mode_t before;
        mode_t after;
    } cases[] = {{"absent", false, 0, 0600}, {"0666", true, 0666, 0666}, {"0644", true, 0644, 0644}};
    const mode_t old_mask = ::umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& f : {lock_path(), hwid}) {
            std::filesystem::remove(f);
            if (c.exists) {
                const int fd = ::open(f.c_str(), O_RDWR | O_CREAT, c.before);
                ASSERT_GE(fd, 0);
                ::close(fd);
                ASSERT_EQ(::chmod(f.c_str(), c.before), 0);
            }
        }
        {
            ProcessLock lock(kLines);
            ASSERT_TRUE(lock.held());
        }
        EXPECT_EQ(mode_of(lock_path()), c.after);
        EXPECT_EQ(mode_of(hwid), c.after);
    }
    ::umask(old_mask);
}

// Without "/var/lockfile.hwid" the process lock is the record lock alone:
// another process sees it as before, the threads of this one still take it
// one at a time, and one line, once, says why.
TEST_F(ProcessLockTest, WithoutTheLibraryLockFileTheRecordLockAloneAndThreadsStillQueue) {
    const std::string hwid = board_.root() + varnik::record::kLibraryLockFile;
    std::filesystem::remove(hwid);
    std::filesystem::create_directories(hwid);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A fresh process, so that its first fallback is the one logged.
        ::testing::internal::CaptureStderr();
        bool ok = true;
        {
            ProcessLock outer(kLines);
            ok = ok && outer.held() && probe().l_type == F_WRLCK;
            ProcessLock nested(kLines);  // joins at once
            ok = ok && nested.held();
        }
        ok = ok && probe().l_type == F_UNLCK && open_descriptors() == 0;
        std::atomic<bool> second_holds{false};
        auto first = std::make_unique<ProcessLock>(kLines);
        std::thread second([&] {
            ProcessLock lock(kLines);
            second_holds = lock.held();
        });
        ::usleep(200000);
        ok = ok && !second_holds;  // the record lock alone would have let it in
        first.reset();
        second.join();
        ok = ok && second_holds;
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string line =
            "LibVarnik : FILE -> ver, LINE -> 672: /var/lockfile.hwid unusable (Is a directory), taking the "
            "process lock for the identity block\n";
        ok = ok && err == line;
        if (!ok) (void)std::fputs(err.c_str(), stdout);
        _exit(ok ? 0 : 1);
    }
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
