// SPDX-License-Identifier: MIT
// Rewrites of the identity area's erase block never overlap: a burn of the
// record image and an extended-slot write started together, in two threads
// or two processes, both survive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <filesystem>
#include <thread>

#include "flash/area_guard.h"
#include "flash/slot_writer.h"
#include "record/process_lock.h"
#include "record/state.h"
#include "sandbox/sim_board.h"
#include "support/flash_helpers.h"
#include "support/host.h"
#include "varnik/varnik.h"

using namespace varnik::sandbox;
using varnik::testing::pattern_record;

namespace {

constexpr int kRounds = 30;

std::vector<uint8_t> payload(int round) {
    std::vector<uint8_t> v(892);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(size_t{3} * round + i);
    return v;
}

// A burn's write: the record image under the crypto mutex.
int burn(int round) {
    auto rec = pattern_record(static_cast<uint8_t>(round));
    pthread_mutex_lock(&Crypto_Mutex);
    int rc = SetHWIDToKQmtd(rec.data(), 128);
    pthread_mutex_unlock(&Crypto_Mutex);
    return rc;
}

int ext_write(int round) {
    auto p = payload(round);
    return SetHWIDExDateToFlash(p.data(), 892);
}

// Both slots hold what the round wrote.
void expect_round(int round) {
    std::vector<uint8_t> image(1024);
    ASSERT_EQ(GetHWIDFromKQmtd(0, image.data(), 1024), 0) << "record image lost in round " << round;
    auto rec = pattern_record(static_cast<uint8_t>(round));
    EXPECT_EQ(std::memcmp(g_hwid.bytes, rec.data(), 128), 0) << "record image undone in round " << round;
    std::vector<uint8_t> ext(892);
    ASSERT_EQ(GetHWIDExDateFromFlash(ext.data(), 892), 0) << "extended slot lost in round " << round;
    EXPECT_EQ(ext, payload(round)) << "extended slot undone in round " << round;
}

class FlashConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        // The log lines of every write would only hide a failure.
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override { ::testing::internal::GetCapturedStderr(); }
};

}  // namespace

TEST_F(FlashConcurrency, BurnAndExtendedWriteInTwoThreads) {
    auto b = BoardBuilder(Medium::nor).ext_gate().protection().build();
    for (int round = 0; round < kRounds; ++round) {
        std::barrier start(2);
        int rc_burn = -2, rc_ext = -2;
        std::thread t1([&] {
            start.arrive_and_wait();
            rc_burn = burn(round);
        });
        std::thread t2([&] {
            start.arrive_and_wait();
            rc_ext = ext_write(round);
        });
        t1.join();
        t2.join();
        ASSERT_EQ(rc_burn, 0) << round;
        ASSERT_EQ(rc_ext, 0) << round;
        expect_round(round);
        if (HasFailure()) break;
    }
}

namespace {

// A burn here and extended-slot writes in another process, round by round.
void burn_and_write_in_two_processes(SimBoard& b) {
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(go[1]);
        close(done[0]);
        auto child = SimBoard::open(b.dir());
        if (!child) _exit(2);
        child->install();
        char c;
        for (int round = 0; round < kRounds; ++round) {
            if (read(go[0], &c, 1) != 1) _exit(3);
            char rc = static_cast<char>(ext_write(round) == 0 ? 'y' : 'n');
            if (write(done[1], &rc, 1) != 1) _exit(4);
        }
        child->uninstall();
        _exit(0);
    }
    close(go[0]);
    close(done[1]);
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(write(go[1], "g", 1), 1);
        int rc = burn(round);
        char child_rc = 0;
        ASSERT_EQ(read(done[0], &child_rc, 1), 1);
        ASSERT_EQ(rc, 0) << round;
        ASSERT_EQ(child_rc, 'y') << round;
        expect_round(round);
        if (::testing::Test::HasFailure()) break;
    }
    close(go[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace

TEST_F(FlashConcurrency, BurnAndExtendedWriteInTwoProcesses) {
    auto b = BoardBuilder(Medium::nand).ext_gate().protection().build();
    burn_and_write_in_two_processes(*b);
}

// Without the library's lock file (here a directory in its place) the
// process lock guards every rewrite: the two processes still never overlap.
TEST_F(FlashConcurrency, WithoutTheLibraryLockFileTheProcessLockGuardsTheBlock) {
    auto b = BoardBuilder(Medium::nand).ext_gate().protection().build();
    ASSERT_TRUE(std::filesystem::create_directory(b->path(varnik::record::kLibraryLockFile)));
    burn_and_write_in_two_processes(*b);
}

// The guard without the library's lock file: a thread that holds the process
// lock is guarded already; another process waits for it; with neither lock
// to be had nothing is guarded.
TEST_F(FlashConcurrency, GuardWithoutTheLibraryLockFile) {
    using varnik::flash::AreaGuard;
    auto b = BoardBuilder(Medium::nor).ext_gate().build();
    ASSERT_TRUE(std::filesystem::create_directory(b->path(varnik::record::kLibraryLockFile)));
    const varnik::record::LockLines quiet{nullptr, 0, 0, 0};
    {
        varnik::record::ProcessLock held(quiet);
        ASSERT_TRUE(held.held());
        AreaGuard joined(AreaGuard::Access::rewrite);  // must not wait for this very thread
        EXPECT_TRUE(joined.held());
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        pid_t pid = fork();
        if (pid == 0) {
            auto child = SimBoard::open(b->dir());
            child->install();
            char rc = static_cast<char>(ext_write(9) == 0 ? 'y' : 'n');
            _exit(write(done[1], &rc, 1) == 1 ? 0 : 1);
        }
        close(done[1]);
        pollfd p{done[0], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 300), 0) << "the write went on beside the process lock's holder";
        held.release();
        char rc = 0;
        EXPECT_EQ(read(done[0], &rc, 1), 1);
        EXPECT_EQ(rc, 'y');
        close(done[0]);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    std::filesystem::remove(b->path(varnik::record::kLockFile));
    ASSERT_TRUE(std::filesystem::create_directory(b->path(varnik::record::kLockFile)));
    for (auto access : {AreaGuard::Access::read, AreaGuard::Access::rewrite}) {
        AreaGuard none(access);
        EXPECT_FALSE(none.held());
    }
    EXPECT_EQ(ext_write(10), -1);
}

// Extended-slot calls take no process lock: another process's write goes
// through while a burn's lock is held, and only a rewrite of the block in
// progress keeps it waiting.
TEST_F(FlashConcurrency, ExtendedSlotWritesWaitOnlyForARewriteInProgress) {
    auto b = BoardBuilder(Medium::nor).ext_gate().build();
    ASSERT_EQ(ext_write(0), 0);
    const varnik::record::LockLines lines{"crypto", 1, 2, 3};
    auto child_writes = [&](int seed) {
        int done[2];
        EXPECT_EQ(pipe(done), 0);
        pid_t pid = fork();
        if (pid == 0) {
            auto child = SimBoard::open(b->dir());
            child->install();
            char rc = static_cast<char>(ext_write(seed) == 0 ? 'y' : 'n');
            _exit(write(done[1], &rc, 1) == 1 ? 0 : 1);
        }
        close(done[1]);
        return std::pair{pid, done[0]};
    };
    auto finish = [](std::pair<pid_t, int> c) {
        char rc = 0;
        EXPECT_EQ(read(c.second, &rc, 1), 1);
        EXPECT_EQ(rc, 'y');
        close(c.second);
        int status = 0;
        waitpid(c.first, &status, 0);
    };
    {
        varnik::record::ProcessLock held(lines);  // as a burn or a start-up's repair holds it
        ASSERT_TRUE(held.held());
        auto c = child_writes(1);
        pollfd p{c.second, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 20000), 1) << "the write waited for the process lock";
        finish(c);
    }
    std::pair<pid_t, int> c;
    {
        varnik::flash::AreaGuard rewriting(varnik::flash::AreaGuard::Access::rewrite);
        c = child_writes(2);
        pollfd p{c.second, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 300), 0) << "the write met a rewrite in progress";
        // This thread is inside the guard: its own write joins it.
        ASSERT_EQ(burn(5), 0);
    }
    finish(c);
    std::vector<uint8_t> image(1024);
    ASSERT_EQ(GetHWIDFromKQmtd(0, image.data(), 1024), 0);
    auto rec = pattern_record(5);
    EXPECT_EQ(std::memcmp(g_hwid.bytes, rec.data(), 128), 0);
    std::vector<uint8_t> ext(892);
    ASSERT_EQ(GetHWIDExDateFromFlash(ext.data(), 892), 0);
    EXPECT_EQ(ext, payload(2));
}

// Without the library's lock file, reads of the record (Crypto_Mutex, then
// the block's guard) and burns (the process lock, then Crypto_Mutex) in two
// threads of one process take the locks in one order: neither waits for ever.
TEST_F(FlashConcurrency, WithoutTheLibraryLockFileReadsAndBurnsDoNotDeadlock) {
    auto b = BoardBuilder(Medium::nor).build();
    ASSERT_TRUE(std::filesystem::create_directory(b->path(varnik::record::kLibraryLockFile)));
    const auto rec = varnik::testing::sample_record(5);
    std::vector<uint8_t> image(1024);
    ASSERT_EQ(CryptoEncryptFlashData(rec.data(), image.data()), 0);
    b->raw_write("/dev/mtd0", varnik::testing::kImageSlot, image);
    const auto day = varnik::testing::run_host_within(30, [] {
        dvr_info_init();
        std::atomic<int> failures{0};
        std::thread burner([&] {
            for (int i = 0; i < 40; ++i) {
                const unsigned char v[2] = {0, static_cast<unsigned char>(i)};
                if (CryptoBurnHWID(3, v, 2) != 0) ++failures;
            }
        });
        std::thread reader([&] {
            unsigned char out[128];
            for (int i = 0; i < 40; ++i)
                if (CryptoReadHWID(0, out, 128, 0) != 0) ++failures;
        });
        burner.join();
        reader.join();
        return failures == 0 ? 0 : 1;
    });
    EXPECT_FALSE(day.hung) << day.result.err;
    EXPECT_EQ(day.result.exit_code, 0) << day.result.err;
}
