// SPDX-License-Identifier: MIT
// Hostile board states: a FIFO, a directory, a link or a device at every
// board path the library reads or writes, and lock files deleted, replaced,
// made links, opened by other users, or waited on while signals arrive and
// the host forks. Nothing may hang (each host runs under a bound of its own,
// which is not a timed assertion: a host that hangs never ends), nothing
// outside the library's own files may be written, and no call may report
// success for data that was not stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "record/process_lock.h"
#include "record/state.h"
#include "sandbox/sim_board.h"
#include "support/host.h"

namespace {

using namespace varnik;
using varnik::testing::contains;
using varnik::testing::identity_transport;
using varnik::testing::Record;
using varnik::testing::run_host;
using varnik::testing::run_host_within;
using varnik::testing::sample_record;
namespace fs = std::filesystem;

constexpr unsigned kBound = 30;  // seconds before a host counts as hung

std::vector<uint8_t> payload(int seed) {
    std::vector<uint8_t> v(892);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(size_t{5} * seed + i);
    return v;
}

// A host's day: start-up, queries, an OEM burn, a field burn, an extended
// slot write. Exit 2, 3 or 4 when a call reported success for data that is
// not there; else 1 when the field burn stored its value, 0 when it failed.
int host_day() {
    dvr_info_init();
    unsigned char answer[16] = {};  // the MAC is six bytes
    get_dvr_hwinfo(66, answer);
    get_dvr_hwinfo(5, answer);
    unsigned char dev[128];
    CryptoGetDevInfo(dev);
    const unsigned char oem[4] = {0x12, 0x34, 0, 0};
    if (CryptoBurnOEMInfo(2, oem, 4) == 0) {
        if (CryptoGetDevInfo(dev) != 0 || dev[122] != 0x34 || dev[123] != 0x12) return 2;
    }
    const unsigned char id[2] = {0x56, 0x78};
    const bool burned = CryptoBurnHWID(3, id, 2) == 0;
    if (burned) {
        if (CryptoCreate() != 0 || g_hwid.bytes[120] != 0x78 || g_hwid.bytes[121] != 0x56) return 3;
    }
    const auto ex = payload(7);
    if (SetHWIDExDateToFlash(ex.data(), 892) == 0) {
        std::vector<uint8_t> back(892);
        if (GetHWIDExDateFromFlash(back.data(), 892) != 0 || back != ex) return 4;
    }
    return burned ? 1 : 0;
}

enum class Plant { fifo, directory, link_to_file, link_to_nothing, device };

const char* plant_name(Plant p) {
    switch (p) {
        case Plant::fifo:
            return "FIFO";
        case Plant::directory:
            return "directory";
        case Plant::link_to_file:
            return "link to a file outside";
        case Plant::link_to_nothing:
            return "link to a missing file outside";
        case Plant::device:
            return "character device";
    }
    return "?";
}

class HostileBoard : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = sandbox::BoardBuilder(sandbox::Medium::nor).ext_gate().build();
        outside_ = board_->dir() + ".outside";
        fs::create_directories(outside_);
        const Record r = sample_record(41);
        const auto transport = identity_transport(r);
        ASSERT_EQ(
            run_host([&] { return CryptoBurnHWIDActivation(transport.data(), 2176) == 0 ? 0 : 1; }).exit_code,
            0);
        ASSERT_EQ(run_host([] { return dvr_info_init(); }).exit_code, 0);  // makes the backup
    }
    void TearDown() override { fs::remove_all(outside_); }

    // Puts the thing at the board path; false when this machine cannot make it.
    bool plant(const char* board_path, Plant p) {
        const std::string real = board_->path(board_path);
        fs::remove_all(real);
        fs::remove_all(outside_);
        fs::create_directories(outside_);
        fs::create_directories(fs::path(real).parent_path());
        switch (p) {
            case Plant::fifo:
                return ::mkfifo(real.c_str(), 0666) == 0;
            case Plant::directory:
                return fs::create_directory(real);
            case Plant::link_to_file:
                write(outside_ + "/target", "outside\n");
                return ::symlink((outside_ + "/target").c_str(), real.c_str()) == 0;
            case Plant::link_to_nothing:
                return ::symlink((outside_ + "/missing").c_str(), real.c_str()) == 0;
            case Plant::device:
                return ::mknod(real.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;  // as /dev/zero
        }
        return false;
    }
    static void write(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        EXPECT_EQ(std::fclose(f), 0);
    }
    std::string read_outside(const std::string& name) const {
        return fs::exists(outside_ + "/" + name) ? varnik::testing::slurp(outside_ + "/" + name) : "(none)";
    }

    std::unique_ptr<sandbox::SimBoard> board_;
    std::string outside_;
};

}  // namespace

TEST_F(HostileBoard, NothingAtAnyBoardPathHangsWritesOutsideOrFakesSuccess) {
    const char* paths[] = {"/proc/cmdline",
                           "/proc/mtd",
                           "/proc/mounts",
                           "/sbin/envext",
                           "/mnt/mtd/Config/_infoSpecial",
                           "/mnt/mtd/Config/__tempinfo",
                           "/mnt/mtd/Config/DevDesc",
                           "/mnt/mtd/Config/__hwidredo",
                           record::kLockFile,
                           record::kLibraryLockFile};
    const Record r = sample_record(41);
    for (const char* path : paths) {
        const bool existed = board_->exists(path);
        const std::string good = existed ? board_->read_file(path) : "";
        for (Plant p :
             {Plant::fifo, Plant::directory, Plant::link_to_file, Plant::link_to_nothing, Plant::device}) {
            SCOPED_TRACE(std::string(path) + ": " + plant_name(p));
            if (!plant(path, p)) {
                if (p == Plant::device) continue;  // mknod needs root
                ADD_FAILURE() << "cannot plant";
                continue;
            }
            const auto day = run_host_within(kBound, host_day);
            ASSERT_FALSE(day.hung) << day.result.err;
            EXPECT_TRUE(day.result.exit_code == 0 || day.result.exit_code == 1)
                << "a call reported success for data not stored (" << day.result.exit_code << ")\n"
                << day.result.err;
            EXPECT_EQ(read_outside("target"), p == Plant::link_to_file ? "outside\n" : "(none)");
            EXPECT_EQ(read_outside("missing"), "(none)");
            if (std::string(path) == record::kLockFile) {
                // No lock, no burn: and the log says which file it could not use.
                EXPECT_EQ(day.result.exit_code, 0);
                EXPECT_TRUE(contains(day.result.err, std::string("Can't build ") + path)) << day.result.err;
            } else if (std::string(path) == record::kLibraryLockFile) {
                // The record lock alone stands in for the library's own locks.
                EXPECT_EQ(day.result.exit_code, 1);
                EXPECT_TRUE(contains(day.result.err, std::string(path) + " unusable")) << day.result.err;
            }

            // With the file back, the board holds its record (with the field
            // the day burned, if it said so).
            fs::remove_all(board_->path(path));
            if (existed) board_->write_file(path, good);
            Record want = r;
            if (day.result.exit_code == 1) want[120] = 0x78, want[121] = 0x56;
            auto after = run_host_within(kBound, [&] {
                dvr_info_init();
                if (g_cryptotype != 2) return 5;
                Record now = varnik::testing::to_record(g_hwid);
                if (now == want) return 0;
                // The day's burn went in and the OEM override 213 lies over
                // the working copy: compare what is stored.
                unsigned char image[1024];
                if (GetHWIDFromKQmtd(0, image, sizeof image) != 0) return 6;
                return varnik::testing::to_record(g_hwid) == want ? 0 : 7;
            });
            ASSERT_FALSE(after.hung);
            EXPECT_EQ(after.result.exit_code, 0) << after.result.out << after.result.err;
            // Put the board as it was for the next case.
            const unsigned char undo[2] = {static_cast<unsigned char>(r[121]),
                                           static_cast<unsigned char>(r[120])};
            ASSERT_EQ(run_host([&] {
                          dvr_info_init();
                          return CryptoBurnHWID(3, undo, 2) == 0 ? 0 : 1;
                      }).exit_code,
                      0);
            fs::remove_all(board_->path("/mnt/mtd/Config/_infoSpecial"));
        }
    }
}

// Without a configuration filesystem nothing can be saved beside the
// record (backup, redo copy, OEM file): every such call fails as such, the
// burns go on without the redo copy, and nothing hangs.
TEST_F(HostileBoard, MissingConfigurationFilesystem) {
    fs::remove_all(board_->path("/mnt/mtd/Config"));
    const auto day = run_host_within(kBound, host_day);
    ASSERT_FALSE(day.hung);
    EXPECT_EQ(day.result.exit_code, 1) << day.result.err;  // the field burn stored its value
    EXPECT_TRUE(contains(day.result.err, "LINE -> 2017: fopen fail")) << day.result.err;
    EXPECT_TRUE(contains(day.result.err, "redo copy not saved")) << day.result.err;
}

// ---- The lock file

namespace {

constexpr record::LockLines kLines{"crypto", 1702, 1713, 1725};

// A child that takes the process lock and reports through a pipe: 't' once
// it holds the lock, then it waits for a byte on `go` before it releases.
struct Taker {
    pid_t pid = -1;
    int report = -1;
    int go = -1;
};

Taker start_taker(const std::string& dir) {
    int report[2], go[2];
    EXPECT_EQ(::pipe(report), 0);
    EXPECT_EQ(::pipe(go), 0);
    Taker t;
    t.pid = ::fork();
    if (t.pid == 0) {
        auto b = sandbox::SimBoard::open(dir);
        b->install();
        ::close(report[0]);
        ::close(go[1]);
        record::ProcessLock lock(kLines);
        const char c = lock.held() ? 't' : 'f';
        if (::write(report[1], &c, 1) != 1) _exit(1);
        char x;
        if (::read(go[0], &x, 1) < 0) _exit(1);
        _exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    t.report = report[0];
    t.go = go[1];
    return t;
}

// Whether the taker reported within ms milliseconds, and what.
char taker_state(const Taker& t, int ms) {
    pollfd p{t.report, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return 0;
    char c = 0;
    return ::read(t.report, &c, 1) == 1 ? c : 'x';
}

void finish(Taker& t) {
    const char c = 'g';
    EXPECT_EQ(::write(t.go, &c, 1), 1);
    int status = 0;
    ::waitpid(t.pid, &status, 0);
    ::close(t.report);
    ::close(t.go);
}

}  // namespace

// A lock file deleted or replaced under a waiting process: the waiter that
// is granted the old file takes the lock again on the file at the path, so
// it never holds the lock together with one that took the new file.
TEST_F(HostileBoard, LockFileDeletedOrReplacedWhileWaitedFor) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "deleted");
        auto holder = std::make_unique<record::ProcessLock>(kLines);
        ASSERT_TRUE(holder->held());
        Taker waiter = start_taker(board_->dir());
        EXPECT_EQ(taker_state(waiter, 200), 0);  // waits for the holder
        for (const char* f : {record::kLockFile, record::kLibraryLockFile}) {
            const std::string real = board_->path(f);
            if (replace) {
                write(real + ".new", "");
                ASSERT_EQ(::rename((real + ".new").c_str(), real.c_str()), 0);
            } else {
                ::unlink(real.c_str());
            }
        }
        // A newcomer takes the new files at once (the holder's are gone).
        Taker newcomer = start_taker(board_->dir());
        EXPECT_EQ(taker_state(newcomer, 10000), 't');
        holder.reset();
        EXPECT_EQ(taker_state(waiter, 300), 0) << "two processes hold the lock at once";
        finish(newcomer);
        EXPECT_EQ(taker_state(waiter, 10000), 't');
        finish(waiter);
    }
}

// A process waiting for the lock gets it after the hold in progress, not
// after the holder's other threads: they queue behind it.
TEST_F(HostileBoard, WaitingProcessGoesBeforeTheHoldersOtherThreads) {
    auto holder = std::make_unique<record::ProcessLock>(kLines);
    ASSERT_TRUE(holder->held());
    Taker other = start_taker(board_->dir());
    EXPECT_EQ(taker_state(other, 200), 0);  // queued
    std::atomic<bool> second_thread_holds{false};
    std::thread second([&] {
        record::ProcessLock lock(kLines);
        second_thread_holds = lock.held();
    });
    ::usleep(200000);  // the second thread is queued as well
    EXPECT_FALSE(second_thread_holds);
    holder.reset();
    EXPECT_EQ(taker_state(other, 10000), 't');
    EXPECT_FALSE(second_thread_holds) << "the holder's thread went before the waiting process";
    finish(other);
    second.join();
    EXPECT_TRUE(second_thread_holds);
}

// Lock files the library creates are 0600 whatever the umask, so another
// user cannot hold a lock on them; a file that was there keeps its mode, so
// a peer that could lock it before still can.
TEST_F(HostileBoard, OtherUsersCannotOpenTheLockFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string real = board_->path(record::kLockFile);
    ::unlink(real.c_str());
    write(real, "");
    ::chmod(real.c_str(), 0666);
    ::umask(0);
    {
        record::ProcessLock lock(kLines);
        ASSERT_TRUE(lock.held());
    }
    struct stat kept {};
    ASSERT_EQ(::stat(real.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 0777, 0666u);
    ::unlink(real.c_str());
    ::unlink(board_->path(record::kLibraryLockFile).c_str());
    {
        record::ProcessLock lock(kLines);
        ASSERT_TRUE(lock.held());
    }
    ::umask(022);
    for (const char* f : {record::kLockFile, record::kLibraryLockFile}) {
        struct stat st {};
        ASSERT_EQ(::stat(board_->path(f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        const int fd = ::open(real.c_str(), O_RDONLY);
        _exit(fd < 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user opened the lock file";
}

namespace {

volatile sig_atomic_t g_signals = 0;
void count_signal(int) { g_signals = g_signals + 1; }

}  // namespace

// A signal (its handler installed without SA_RESTART) during the wait for
// the process lock fails the take: "Lock error!", -1, nothing burned. Both
// when another process holds the lock and when another thread of this one
// does.
TEST_F(HostileBoard, SignalDuringTheLockWaitFailsTheBurn) {
    for (bool other_process : {true, false}) {
        SCOPED_TRACE(other_process ? "held by another process" : "held by another thread");
        Taker holder_process;
        if (other_process) {
            holder_process = start_taker(board_->dir());
            ASSERT_EQ(taker_state(holder_process, 10000), 't');
        }
        auto r = run_host_within(kBound, [&] {
            struct sigaction sa {};
            sa.sa_handler = count_signal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = 0;
            sigaction(SIGUSR1, &sa, nullptr);
            std::atomic<bool> release{false};
            std::thread holder;
            if (!other_process) {
                std::atomic<bool> held{false};
                holder = std::thread([&] {
                    record::ProcessLock lock(kLines);
                    held = lock.held();
                    while (!release) ::usleep(1000);
                });
                while (!held) ::usleep(1000);
            }
            const pthread_t me = pthread_self();
            std::thread signaller([me] {
                ::usleep(200000);
                pthread_kill(me, SIGUSR1);
            });
            const unsigned char id[2] = {0x01, 0x02};
            const int rc = CryptoBurnHWID(3, id, 2);
            signaller.join();
            release = true;
            if (holder.joinable()) holder.join();
            return rc == -1 && g_signals == 1 ? 0 : 1;
        });
        if (other_process) finish(holder_process);
        ASSERT_FALSE(r.hung) << "the wait went on after the signal";
        EXPECT_EQ(r.result.exit_code, 0);
        EXPECT_TRUE(contains(r.result.err, "LINE -> 1875: Lock error!")) << r.result.err;
        auto stored = run_host([] {
            dvr_info_init();
            return g_hwid.bytes[120] == 0x02 && g_hwid.bytes[121] == 0x01 ? 1 : 0;
        });
        EXPECT_EQ(stored.exit_code, 0) << "the interrupted burn was stored";
    }
}

// The host forks while one of its threads waits for the lock: fork does not
// wait for the lock, and the child can take the lock itself once it is free.
TEST_F(HostileBoard, ForkDuringALockWaitDoesNotWait) {
    Taker holder = start_taker(board_->dir());
    ASSERT_EQ(taker_state(holder, 10000), 't');
    auto r = run_host_within(kBound, [&] {
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            record::ProcessLock lock(kLines);
            done = true;
        });
        ::usleep(200000);  // the waiter is inside its wait now
        const pid_t child = ::fork();
        if (child == 0) _exit(done ? 3 : 0);
        int status = 0;
        ::waitpid(child, &status, 0);
        const bool forked = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ::_exit(forked ? 0 : 1);  // the waiter stays blocked; the process ends
        return 1;
    });
    finish(holder);
    ASSERT_FALSE(r.hung) << "fork waited for the lock";
    EXPECT_EQ(r.result.exit_code, 0);
}

// A host's periodic timer survives a repair: interval to the microsecond,
// the value no longer than it was.
TEST_F(HostileBoard, HostIntervalTimerComesBackAfterARepair) {
    auto r = run_host_within(kBound, [] {
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGALRM, &sa, nullptr);
        itimerval host{};
        host.it_interval.tv_sec = 7;
        host.it_interval.tv_usec = 123456;
        host.it_value.tv_sec = 5;
        host.it_value.tv_usec = 654321;
        setitimer(ITIMER_REAL, &host, nullptr);
        // A damaged image: one data-copy byte of each quarter changed.
        Record rec = sample_record(42);
        unsigned char image[1024], out[128], flags[16] = {};
        CryptoEncryptFlashData(rec.data(), image);
        for (int q = 0; q < 4; ++q) image[q * 256 + 10] ^= 0x21;
        CryptoDirectGetFlashData(image, out, flags);
        itimerval now{};
        getitimer(ITIMER_REAL, &now);
        const bool interval = now.it_interval.tv_sec == 7 && now.it_interval.tv_usec == 123456;
        const long long value_us = now.it_value.tv_sec * 1000000LL + now.it_value.tv_usec;
        return interval && value_us > 0 && value_us <= 5654321 ? 0 : 1;
    });
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.result.exit_code, 0);
}

// Erase sizes that no flash has are refused before anything is allocated.
TEST(HostileEraseSize, IsRefusedWithItsLine) {
    struct Case {
        const char* what;
        const char* erase;
        const char* shown;
    } cases[] = {
        {"not a power of two", "00030000", "30000"},
        {"larger than any flash block", "80000000", "80000000"},
        {"larger than its partition", "00080000", "80000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mtd = std::string("dev:    size   erasesize  name\n") + "mtd0: 00040000 " +
                                c.erase + " \"boot\"\nmtd1: 00300000 00010000 \"kernel\"\n";
        auto board = sandbox::BoardBuilder(sandbox::Medium::nor).proc_mtd(mtd).build();
        auto r = run_host_within(kBound, [] {
            const Record rec = sample_record(43);
            unsigned char image[1024];
            return SetHWIDToKQmtd(rec.data(), 128) == -1 && GetHWIDFromKQmtd(0, image, sizeof image) == -1
                       ? 0
                       : 1;
        });
        ASSERT_FALSE(r.hung);
        EXPECT_EQ(r.result.exit_code, 0);
        EXPECT_TRUE(contains(r.result.err,
                             std::string("LINE -> 1133: erase size 0x") + c.shown + " of /dev/mtd0 refused"))
            << r.result.err;
    }
}
