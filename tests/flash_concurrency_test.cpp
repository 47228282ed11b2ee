// Rewrites of the identity area's erase block never overlap: a burn of the
// record image and an extended-slot write started together, in two threads
// or two processes, both survive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstring>
#include <thread>

#include "record/process_lock.h"
#include "record/state.h"
#include "sandbox/sim_board.h"
#include "support/flash_helpers.h"
#include "varnik/varnik.h"

using namespace varnik::sandbox;
using varnik::testing::sample_record;

namespace {

constexpr int kRounds = 30;

std::vector<uint8_t> payload(int round) {
    std::vector<uint8_t> v(892);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(round * 3 + i);
    return v;
}

// A burn's write: the record image under the crypto mutex.
int burn(int round) {
    auto rec = sample_record(static_cast<uint8_t>(round));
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
    auto rec = sample_record(static_cast<uint8_t>(round));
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

TEST_F(FlashConcurrency, BurnAndExtendedWriteInTwoProcesses) {
    auto b = BoardBuilder(Medium::nand).ext_gate().protection().build();
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(go[1]);
        close(done[0]);
        auto child = SimBoard::open(b->dir());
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
        if (HasFailure()) break;
    }
    close(go[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(FlashConcurrency, HeldProcessLockKeepsOtherProcessesWritesOut) {
    auto b = BoardBuilder(Medium::nor).ext_gate().build();
    ASSERT_EQ(ext_write(0), 0);
    const varnik::record::LockLines lines{"crypto", 1, 2, 3};
    auto held = std::make_unique<varnik::record::ProcessLock>(lines);  // as a burn holds it
    ASSERT_TRUE(held->held());
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto child = SimBoard::open(b->dir());
        child->install();
        char rc = static_cast<char>(ext_write(1) == 0 ? 'y' : 'n');
        _exit(write(done[1], &rc, 1) == 1 ? 0 : 1);
    }
    // The other process's write waits for the lock.
    pollfd p{done[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0);
    // This process's own writes join the hold at once.
    ASSERT_EQ(burn(5), 0);
    held.reset();
    char child_rc = 0;
    ASSERT_EQ(read(done[0], &child_rc, 1), 1);
    EXPECT_EQ(child_rc, 'y');
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<uint8_t> image(1024);
    ASSERT_EQ(GetHWIDFromKQmtd(0, image.data(), 1024), 0);
    auto rec = sample_record(5);
    EXPECT_EQ(std::memcmp(g_hwid.bytes, rec.data(), 128), 0);
    std::vector<uint8_t> ext(892);
    ASSERT_EQ(GetHWIDExDateFromFlash(ext.data(), 892), 0);
    EXPECT_EQ(ext, payload(1));
}
