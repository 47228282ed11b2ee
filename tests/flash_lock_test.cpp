// SPDX-License-Identifier: MIT
// The flash write lock: the five driver requests, their arguments byte for
// byte, and what each call does without driver support.
#include "flash/flash_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/platform.h"
#include "sandbox/sim_board.h"
#include "support/flash_helpers.h"
#include "varnik/varnik.h"

using namespace varnik::sandbox;
using varnik::platform::board;
using varnik::testing::captured;
using varnik::testing::stderr_line;

namespace {

// Splits a word into bytes, least significant first, to match how the board records an ioctl
// argument: 0x103 becomes 03 01 00 00.
std::vector<uint8_t> word_bytes(uint32_t w) {
    return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
}

// (request, argument bytes) of every ioctl the board saw.
std::vector<std::pair<unsigned long, std::vector<uint8_t>>> requests(const SimBoard& b) {
    // Keeps only the request and its argument, in the order sent. Descriptors are compared
    // separately where they matter.
    std::vector<std::pair<unsigned long, std::vector<uint8_t>>> v;
    for (auto& e : b.ioctls()) v.emplace_back(e.request, e.arg);
    return v;
}

using Requests = std::vector<std::pair<unsigned long, std::vector<uint8_t>>>;

}  // namespace

TEST(FlashLock, DriverPresentUnlockAndLockARegion) {
    auto b = BoardBuilder(Medium::nor).protection().lock_version(0x103).build();
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    uint32_t version = 0;
    // The version query has to come first: it also sets the support flag that Flash_UnLock and
    // Flash_Lock go by. Without a successful query they send nothing.
    auto o = captured([&] { version = Flash_GetLockVersionV2(fd); });
    EXPECT_EQ(version, 0x103u);
    EXPECT_EQ(o.err, "LibVarnik : at Flash_getLockVersion() version:0x103!\n");
    EXPECT_EQ(varnik::flash::lock_supported(), 1);

    int rc = -2;
    // A result of 1 means the region was unlocked, 0 that there was nothing to do, and -1 that the
    // driver rejected the request.
    o = captured([&] { rc = Flash_UnLock(fd, 0x20000, 0x10000); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(o.err, "");
    // The password is drawn inside Flash_UnLock, so it can only be read back afterwards and then
    // compared with what the board received.
    const uint32_t pw = static_cast<uint32_t>(varnik::flash::lock_password());
    EXPECT_EQ(varnik::flash::lock_password(), uint64_t{pw});  // a 32-bit value, zero-extended
    EXPECT_EQ(b->unlocked_regions("/dev/mtd0"), (std::vector<Region>{{0x20000, 0x10000}}));
    EXPECT_EQ(b->lock_password("/dev/mtd0"), pw);

    o = captured([&] { rc = Flash_Lock(fd, 0x20000, 0x10000); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(b->unlocked_regions("/dev/mtd0").empty());

    // The order is part of the contract. After the version query, unlocking sets the password,
    // checks it and then names the region. Locking names the region first and ends with a check
    // that carries 0 instead of the password.
    EXPECT_EQ(requests(*b), (Requests{
                                {0x40084DA0, {}},
                                {0x40044DA1, word_bytes(pw)},
                                {0x40044DA2, word_bytes(pw)},
                                {0x40104DA6, region_bytes(0x20000, 0x10000)},
                                {0x40104DA5, region_bytes(0x20000, 0x10000)},
                                {0x40044DA2, word_bytes(0)},
                            }));
    for (auto& e : b->ioctls()) EXPECT_EQ(e.fd, fd);

    // Nothing to do for an empty region.
    b->clear_journal();
    // Length 0 returns 0 even though the driver is present, and no password request goes out
    // either.
    EXPECT_EQ(Flash_UnLock(fd, 0x20000, 0), 0);
    EXPECT_EQ(Flash_Lock(fd, 0x20000, 0), 0);
    EXPECT_TRUE(b->ioctls().empty());
    board().dev_close(fd);
}

TEST(FlashLock, DriverAbsentMakesLockAndUnlockNoOps) {
    for (Medium m : {Medium::nor, Medium::emmc}) {
        auto b = BoardBuilder(m).build();
        int fd = board().dev_open(m == Medium::emmc ? "/dev/mmcblk0p1" : "/dev/mtd0", O_RDWR);
        ASSERT_GE(fd, 0);
        // Starting from 1 shows that the 0 below was really returned by the failed query.
        uint32_t version = 1;
        auto o = captured([&] { version = Flash_GetLockVersionV2(fd); });
        EXPECT_EQ(version, 0u);
        EXPECT_EQ(o.err,
                  stderr_line("flashLock", 45, "at Flash_setPasswdByFd() KQMTD_GETLOCKVERSION Failed"));
        EXPECT_EQ(varnik::flash::lock_supported(), 0);
        // The failed version query is itself an ioctl, so it is cleared before checking that the
        // next two calls send none.
        b->clear_journal();
        int u = -2, l = -2;
        o = captured([&] {
            u = Flash_UnLock(fd, 0, 0x10000);
            l = Flash_Lock(fd, 0, 0x10000);
        });
        // With no driver support the result is 0, not -1, so a caller can tell a board without the
        // lock from one whose driver rejected a request.
        EXPECT_EQ(u, 0);
        EXPECT_EQ(l, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(b->ioctls().empty());
        board().dev_close(fd);
    }
}

TEST(FlashLock, UnlockWithDescriptorZeroReusesThePreviousPassword) {
    auto b = BoardBuilder(Medium::nor).protection().build();
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    Flash_GetLockVersionV2(fd);
    // This successful unlock leaves a password behind, which the call on descriptor 0 is expected
    // to send again.
    ASSERT_EQ(Flash_UnLock(fd, 0, 0x10000), 1);
    const uint32_t previous = static_cast<uint32_t>(varnik::flash::lock_password());
    b->clear_journal();

    int rc = -2;
    auto o = captured([&] { rc = Flash_UnLock(0, 0x10000, 0x10000); });
    // Descriptor 0 is no flash device here, so both requests sent on it fail.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(o.err, stderr_line("flashLock", 63, "at Flash_setPasswdByFd() Failed fd:0 <=0!") +
                         stderr_line("flashLock", 89, "at Flash_checkPasswd() KQ_MTDCHECKPASSWD Failed") +
                         stderr_line("flashLock", 108, "at FlashLock_t() ioctl Flash_UnLock Failed!"));
    // Two requests go out instead of three: the set-password step refuses a descriptor of 0 or
    // less before its ioctl, so no new password is drawn, and the check carries the old one.
    EXPECT_EQ(requests(*b),
              (Requests{{0x40044DA2, word_bytes(previous)}, {0x40104DA6, region_bytes(0x10000, 0x10000)}}));
    for (auto& e : b->ioctls()) EXPECT_EQ(e.fd, 0);
    EXPECT_EQ(varnik::flash::lock_password(), uint64_t{previous});

    // A negative descriptor meets the same guard. Only the first line is compared, since that is
    // the one the guard writes.
    o = captured([&] { rc = Flash_UnLock(-3, 0x10000, 0x10000); });
    EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1),
              stderr_line("flashLock", 63, "at Flash_setPasswdByFd() Failed fd:-3 <=0!"));
    board().dev_close(fd);
}

TEST(FlashLock, RejectedRequestsAreLoggedAndOnlyLockAndUnlockDecide) {
    auto b = BoardBuilder(Medium::nor).protection().build();
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    Flash_GetLockVersionV2(fd);

    // A rejected set-password is only logged: check and unlock still go out.
    b->fail_next_request(0x40044DA1, EACCES);
    b->clear_journal();
    int rc = -2;
    auto o = captured([&] { rc = Flash_UnLock(fd, 0, 0x10000); });
    // Only the first log line is compared here; the request count below shows that the remaining
    // steps still ran.
    EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1),
              stderr_line("flashLock", 77, "at Flash_setPasswdByFd() KQ_MTDSETPASSWD Failed"));
    ASSERT_EQ(b->ioctls().size(), 3u);
    EXPECT_EQ(b->ioctls()[2].request, 0x40104DA6u);

    // A rejected check does not stop the unlock request, whose answer decides.
    b->fail_next_request(0x40044DA2, EACCES);
    b->clear_journal();
    // The injected failure hits the check alone, yet the unlock fails as well: the board does not
    // unlock after a check it rejected. The -1 comes from that second answer, not from the check.
    o = captured([&] { rc = Flash_UnLock(fd, 0, 0x10000); });
    EXPECT_EQ(o.err, stderr_line("flashLock", 89, "at Flash_checkPasswd() KQ_MTDCHECKPASSWD Failed") +
                         stderr_line("flashLock", 108, "at FlashLock_t() ioctl Flash_UnLock Failed!"));
    EXPECT_EQ(rc, -1);
    ASSERT_EQ(b->ioctls().size(), 3u);
    EXPECT_EQ(b->ioctls()[2].request, 0x40104DA6u);

    // The injected failure was used up by one request, so this unlock succeeds and gives the lock
    // calls below an open region to close.
    ASSERT_EQ(Flash_UnLock(fd, 0, 0x10000), 1);
    b->fail_next_request(0x40044DA2, EACCES);
    // Flash_Lock sends its region request before the check, so a rejected check comes too late to
    // change the result of 1.
    o = captured([&] { rc = Flash_Lock(fd, 0, 0x10000); });
    EXPECT_EQ(rc, 1);  // locked; the closing check only logs
    EXPECT_EQ(o.err, stderr_line("flashLock", 89, "at Flash_checkPasswd() KQ_MTDCHECKPASSWD Failed"));

    // This time the region request itself is rejected, and that turns the result into -1.
    b->fail_next_request(0x40104DA5, EIO);
    o = captured([&] { rc = Flash_Lock(fd, 0, 0x10000); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(o.err, stderr_line("flashLock", 127, "at FlashLock_t() ioctl Flash_Lock Failed!"));
    board().dev_close(fd);
}

TEST(FlashLock, PasswordIsTheTimeSeededDraw) {
    auto b = BoardBuilder(Medium::nor).protection().build();
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    Flash_GetLockVersionV2(fd);
    for (int attempt = 0; attempt < 5; ++attempt) {
        b->clear_journal();
        // The seed is the current second. Reading the clock before and after both unlocks shows
        // whether they ran within the same one.
        time_t before = std::time(nullptr);
        Flash_UnLock(fd, 0, 0x10000);
        Flash_UnLock(fd, 0, 0x10000);
        time_t after = std::time(nullptr);
        if (before != after) continue;  // the second changed in between: try again
        // Seeding the same generator with the same second repeats the draw, so the first rand()
        // value is the expected password. This comes after the unlocks so that it cannot influence
        // them.
        std::srand(static_cast<unsigned>(before));
        const uint32_t expected = static_cast<uint32_t>(std::rand());
        auto io = b->ioctls();
        // Each unlock sends three requests, which puts the two set-password requests at indexes 0
        // and 3.
        ASSERT_EQ(io.size(), 6u);
        EXPECT_EQ(io[0].request, 0x40044DA1u);
        EXPECT_EQ(io[3].request, 0x40044DA1u);
        EXPECT_EQ(io[0].word(), expected);
        EXPECT_EQ(io[3].word(), expected);  // two unlocks within one second draw the same
        break;
    }
    board().dev_close(fd);
}
