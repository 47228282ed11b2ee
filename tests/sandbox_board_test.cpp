// The simulated board's own rules: what the library is tested against must
// itself behave like the hardware.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "sandbox/sim_board.h"

using namespace varnik::sandbox;
using varnik::platform::board;

static_assert(kMemErase64 == MEMERASE64);
static_assert(kMemGetBadBlock == MEMGETBADBLOCK);
static_assert(kMemGetInfo == MEMGETINFO);
static_assert(kLockGetVersion == _IOW('M', 160, uint64_t));
static_assert(kLockSetPasswd == _IOW('M', 161, uint32_t));
static_assert(kLockCheckPasswd == _IOW('M', 162, uint32_t));
static_assert(kLockLock == _IOW('M', 165, erase_info_user64));
static_assert(kLockUnlock == _IOW('M', 166, erase_info_user64));

namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

int erase(int fd, uint64_t start, uint64_t len) {
    erase_info_user64 e{start, len};
    return board().dev_ioctl(fd, MEMERASE64, &e);
}

ssize_t write_at(int fd, uint64_t off, const std::vector<uint8_t>& v) {
    if (board().dev_lseek(fd, static_cast<off_t>(off), SEEK_SET) != static_cast<off_t>(off)) return -2;
    return board().dev_write(fd, v.data(), v.size());
}

std::vector<uint8_t> read_at(int fd, uint64_t off, size_t n) {
    std::vector<uint8_t> v(n);
    board().dev_lseek(fd, static_cast<off_t>(off), SEEK_SET);
    ssize_t got = board().dev_read(fd, v.data(), n);
    v.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return v;
}

}  // namespace

TEST(SandboxBoard, BuilderWritesBoardFilesInKernelFormat) {
    auto b = BoardBuilder(Medium::nor)
                 .partition("boot", 0x40000, 0x10000)
                 .partition("kernel", 0x300000, 0x10000)
                 .ext_gate()
                 .build();
    EXPECT_EQ(b->read_file("/proc/mtd"),
              "dev:    size   erasesize  name\n"
              "mtd0: 00040000 00010000 \"boot\"\n"
              "mtd1: 00300000 00010000 \"kernel\"\n");
    EXPECT_EQ(board().path("/proc/mtd"), b->dir() + "/proc/mtd");
    EXPECT_FALSE(b->exists("/sbin/envext"));
    EXPECT_TRUE(b->exists("/sbin/envexDate"));
    std::string nor = b->read_file("/proc/cmdline");
    EXPECT_EQ(nor.find("nand"), std::string::npos);
    EXPECT_EQ(nor.find("blkdevparts"), std::string::npos);

    auto n = BoardBuilder(Medium::nand).build();
    EXPECT_NE(n->read_file("/proc/cmdline").find("nand"), std::string::npos);
    auto e = BoardBuilder(Medium::emmc).area_end("0x20800").build();
    EXPECT_NE(e->read_file("/proc/cmdline").find("blkdevparts"), std::string::npos);
    EXPECT_EQ(e->read_file("/sbin/envext"), "0x20800");
    EXPECT_EQ(e->device_size("/dev/mmcblk0p1"), 0x100000u);
}

TEST(SandboxBoard, NorEraseSetsBlocksAndWritesOnlyClearBits) {
    auto b = BoardBuilder(Medium::nor).build();
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_at(fd, 0x10000, 4), bytes(4, 0xFF));  // fresh flash reads erased

    EXPECT_EQ(write_at(fd, 0x10000, {0xF0, 0x0F, 0x55, 0xAA}), 4);
    EXPECT_EQ(write_at(fd, 0x10000, {0x3C, 0x3C, 0xFF, 0x00}), 4);  // without erase: AND
    EXPECT_EQ(read_at(fd, 0x10000, 4), (std::vector<uint8_t>{0x30, 0x0C, 0x55, 0x00}));

    errno = 0;
    EXPECT_EQ(erase(fd, 0x10800, 0x10000), -1);  // misaligned start
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(erase(fd, 0x10000, 0x800), -1);  // misaligned length
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(erase(fd, 0x30000, 0x20000), -1);  // past the end
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_at(fd, 0x10000, 1), bytes(1, 0x30));

    b->raw_fill("/dev/mtd0", 0x20000, 4, 0x00);
    EXPECT_EQ(erase(fd, 0x10000, 0x10000), 0);
    EXPECT_EQ(read_at(fd, 0x10000, 0x10000), bytes(0x10000, 0xFF));
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0x20000, 4), bytes(4, 0x00));  // next block untouched

    EXPECT_EQ(board().dev_lseek(fd, 0x40000, SEEK_SET), 0x40000);  // the end itself is a position
    EXPECT_EQ(board().dev_lseek(fd, 0x40001, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(board().dev_lseek(fd, static_cast<off_t>(0xFFFFFC00u), SEEK_SET), -1);  // a wrapped position
    EXPECT_EQ(read_at(fd, 0x3FFFE, 16).size(), 2u);                                   // reads stop at the end
    EXPECT_EQ(board().dev_close(fd), 0);

    int ro = board().dev_open("/dev/mtd0", O_RDONLY);
    EXPECT_EQ(write_at(ro, 0, {0}), -1);
    EXPECT_EQ(errno, EBADF);
    board().dev_close(ro);
    EXPECT_EQ(board().dev_open("/dev/mtd9", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SandboxBoard, NandBadBlocksAndPageRule) {
    auto b = BoardBuilder(Medium::nand).bad_block("priv", 1).build();
    int fd = board().dev_open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    struct Case {
        long long offset;
        int result;
        int err;
    } cases[] = {
        {0, 0, 0},       {0x20000, 1, 0}, {0x20800, 1, 0},  // the block holding the offset
        {0x1FFFF, 0, 0}, {0x40000, 0, 0}, {0xE0000, 0, 0}, {0x100000, -1, EINVAL}, {-0x20000, -1, EINVAL}};
    for (const Case& c : cases) {
        errno = 0;
        long long ofs = c.offset;
        EXPECT_EQ(board().dev_ioctl(fd, MEMGETBADBLOCK, &ofs), c.result) << c.offset;
        if (c.result < 0) {
            EXPECT_EQ(errno, c.err) << c.offset;
        }
    }
    EXPECT_EQ(erase(fd, 0x20000, 0x20000), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(erase(fd, 0, 0x40000), -1);  // a region holding a bad block
    EXPECT_EQ(errno, EIO);
    // Reading and programming a bad block work, as on the kernel's NAND
    // simulator: only its erase fails.
    b->raw_write("/dev/mtd1", 0x20000, bytes(2048, 0x12));
    EXPECT_EQ(write_at(fd, 0x20000 + 0x800, bytes(2048, 0x34)), 2048);
    EXPECT_EQ(read_at(fd, 0x20000, 4096), [] {
        auto v = bytes(2048, 0x12);
        auto w = bytes(2048, 0x34);
        v.insert(v.end(), w.begin(), w.end());
        return v;
    }());

    EXPECT_EQ(write_at(fd, 0x40100, bytes(2048, 0)), -1);  // offset off the page
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(write_at(fd, 0x40000, bytes(1000, 0)), -1);  // length off the page
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(write_at(fd, 0x40000, bytes(4096, 0x0F)), 4096);
    EXPECT_EQ(write_at(fd, 0x40000, bytes(2048, 0xF3)), 2048);
    EXPECT_EQ(read_at(fd, 0x40000, 1), bytes(1, 0x03));

    b->set_badblock_query_error(EOPNOTSUPP);
    long long ofs = 0;
    EXPECT_EQ(board().dev_ioctl(fd, MEMGETBADBLOCK, &ofs), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    board().dev_close(fd);
}

TEST(SandboxBoard, EmmcIsAPlainBlockDevice) {
    auto b = BoardBuilder(Medium::emmc).protection().build();
    int fd = board().dev_open("/dev/mmcblk0p1", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_at(fd, 0x10001, {0x00, 0x11}), 2);
    EXPECT_EQ(write_at(fd, 0x10001, {0xA5, 0xFF}), 2);  // overwrites, any alignment
    EXPECT_EQ(read_at(fd, 0x10001, 2), (std::vector<uint8_t>{0xA5, 0xFF}));
    for (unsigned long req : {kMemErase64, kMemGetBadBlock, kLockGetVersion, kLockUnlock}) {
        uint64_t arg[2] = {0x10000, 0x10000};
        errno = 0;
        EXPECT_EQ(board().dev_ioctl(fd, req, arg), -1) << std::hex << req;
        EXPECT_EQ(errno, EINVAL);  // as the kernel's eMMC block driver answers
    }
    board().dev_close(fd);
}

TEST(SandboxBoard, LockDriverGuardsEraseAndWrite) {
    auto b = BoardBuilder(Medium::nor).protection().lock_version(0x103).build();
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t version = 0;
    EXPECT_EQ(board().dev_ioctl(fd, kLockGetVersion, &version), 0);
    EXPECT_EQ(version, 0x103u);

    EXPECT_EQ(erase(fd, 0x20000, 0x10000), -1);  // a writer that skips the unlock
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(write_at(fd, 0x20000, {0}), -1);
    EXPECT_EQ(errno, EPERM);

    uint64_t region[2] = {0x20000, 0x10000};
    EXPECT_EQ(board().dev_ioctl(fd, kLockUnlock, region), -1);  // no session yet
    EXPECT_EQ(errno, EACCES);
    uint32_t pw = 0x1234567, wrong = 0x99;
    EXPECT_EQ(board().dev_ioctl(fd, kLockSetPasswd, &pw), 0);
    EXPECT_EQ(board().dev_ioctl(fd, kLockCheckPasswd, &wrong), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(board().dev_ioctl(fd, kLockCheckPasswd, &pw), 0);
    EXPECT_EQ(board().dev_ioctl(fd, kLockUnlock, region), 0);
    EXPECT_EQ(b->unlocked_regions("/dev/mtd0"), (std::vector<Region>{{0x20000, 0x10000}}));

    EXPECT_EQ(erase(fd, 0x20000, 0x10000), 0);
    EXPECT_EQ(write_at(fd, 0x2FC00, bytes(1024, 0x42)), 1024);
    EXPECT_EQ(erase(fd, 0x10000, 0x20000), -1);  // reaches outside the unlocked block
    EXPECT_EQ(errno, EPERM);

    EXPECT_EQ(board().dev_ioctl(fd, kLockLock, region), 0);
    uint32_t zero = 0;
    EXPECT_EQ(board().dev_ioctl(fd, kLockCheckPasswd, &zero), 0);  // closes the session
    EXPECT_EQ(write_at(fd, 0x2FC00, {0}), -1);
    EXPECT_EQ(errno, EPERM);

    // Requests and regions are recorded byte for byte.
    auto io = b->ioctls();
    ASSERT_GE(io.size(), 9u);
    EXPECT_EQ(io[0].request, kLockGetVersion);
    EXPECT_TRUE(io[0].arg.empty());
    EXPECT_EQ(io[1].request, kMemErase64);
    EXPECT_EQ(io[1].arg, region_bytes(0x20000, 0x10000));
    EXPECT_EQ(io[1].err, EPERM);
    EXPECT_EQ(io[3].request, kLockSetPasswd);
    EXPECT_EQ(io[3].arg, (std::vector<uint8_t>{0x67, 0x45, 0x23, 0x01}));
    EXPECT_EQ(io.back().request, kLockCheckPasswd);
    EXPECT_EQ(io.back().word(), 0u);
    board().dev_close(fd);

    // A restart locks everything again.
    b->set_protection(true);
    int fd2 = board().dev_open("/dev/mtd0", O_RDWR);
    board().dev_ioctl(fd2, kLockCheckPasswd, &pw);
    board().dev_ioctl(fd2, kLockUnlock, region);
    b->restart();
    EXPECT_TRUE(b->unlocked_regions("/dev/mtd0").empty());
    board().dev_close(fd2);

    // Without protection the driver does not answer and nothing is guarded.
    auto plain = BoardBuilder(Medium::nor).build();
    int pfd = board().dev_open("/dev/mtd0", O_RDWR);
    EXPECT_EQ(board().dev_ioctl(pfd, kLockGetVersion, &version), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(erase(pfd, 0x20000, 0x10000), 0);
    board().dev_close(pfd);
}

TEST(SandboxBoard, OneShotFaults) {
    auto b = BoardBuilder(Medium::nor).build();
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    std::vector<uint8_t> buf(64);

    b->fail_next(Op::read, EIO);
    EXPECT_EQ(board().dev_read(fd, buf.data(), 64), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(board().dev_read(fd, buf.data(), 64), 64);

    b->fail_next(Op::erase, EROFS, 2);
    EXPECT_EQ(erase(fd, 0, 0x10000), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(erase(fd, 0, 0x10000), -1);
    EXPECT_EQ(erase(fd, 0, 0x10000), 0);

    b->fail_next(Op::write);
    EXPECT_EQ(write_at(fd, 0, bytes(8, 0)), -1);
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0, 8), bytes(8, 0xFF));

    b->short_next(Op::write, 3);
    EXPECT_EQ(write_at(fd, 0, bytes(8, 0)), 3);
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0, 4), (std::vector<uint8_t>{0, 0, 0, 0xFF}));
    b->short_next(Op::read, 5);
    EXPECT_EQ(read_at(fd, 0, 64).size(), 5u);
    EXPECT_EQ(read_at(fd, 0, 64).size(), 64u);

    b->fail_next(Op::seek, ESPIPE, 1, 1);  // the second seek from now fails
    EXPECT_EQ(board().dev_lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(board().dev_lseek(fd, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_EQ(board().dev_lseek(fd, 0, SEEK_SET), 0);

    b->fail_next(Op::open, EBUSY);
    EXPECT_EQ(board().dev_open("/dev/mtd0", O_RDONLY), -1);
    EXPECT_EQ(errno, EBUSY);
    board().dev_close(fd);
}

TEST(SandboxBoard, FlippedBitsOnReadOnWriteAndStored) {
    auto b = BoardBuilder(Medium::nor).build();
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    b->raw_fill("/dev/mtd0", 0x100, 16, 0x00);
    b->flip_bits(FlipMode::on_read, "/dev/mtd0", 0x104, 2, 0x80);
    auto r = read_at(fd, 0x100, 8);
    EXPECT_EQ(r, (std::vector<uint8_t>{0, 0, 0, 0, 0x80, 0x80, 0, 0}));
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0x104, 1), bytes(1, 0x00));  // stored bytes intact
    b->clear_flips();

    b->flip_bits(FlipMode::on_write, "/dev/mtd0", 0x201, 1, 0x01);
    EXPECT_EQ(write_at(fd, 0x200, bytes(4, 0x10)), 4);
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0x200, 4), (std::vector<uint8_t>{0x10, 0x11, 0x10, 0x10}));
    b->clear_flips();
    EXPECT_EQ(read_at(fd, 0x200, 4), (std::vector<uint8_t>{0x10, 0x11, 0x10, 0x10}));  // stored, not read

    b->flip_stored("/dev/mtd0", 0x100, 1, 0x21);
    EXPECT_EQ(read_at(fd, 0x100, 1), bytes(1, 0x21));
    board().dev_close(fd);
}

TEST(SandboxBoard, PowerCutAfterBytesKeepsThePrefixAndStopsTheBoard) {
    auto b = BoardBuilder(Medium::nor).build();
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    b->cut_power_after_bytes(100);
    EXPECT_EQ(write_at(fd, 0, bytes(60, 0)), 60);
    EXPECT_EQ(write_at(fd, 60, bytes(60, 0)), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(b->powered());
    EXPECT_EQ(board().dev_lseek(fd, 0, SEEK_SET), -1);
    EXPECT_EQ(board().dev_open("/dev/mtd0", O_RDONLY), -1);
    EXPECT_EQ(b->raw_read("/dev/mtd0", 99, 2), (std::vector<uint8_t>{0x00, 0xFF}));

    // Reopened from its directory and restarted, the board works again with
    // what had reached the flash; old descriptors are dead.
    auto again = SimBoard::open(b->dir());
    ASSERT_NE(again, nullptr);
    again->install();
    again->restart();
    uint8_t one;
    EXPECT_EQ(b->dev_read(fd, &one, 1), -1);
    EXPECT_EQ(errno, EIO);
    int fd2 = board().dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(read_at(fd2, 98, 3), (std::vector<uint8_t>{0, 0, 0xFF}));
    board().dev_close(fd2);
    b->dev_close(fd);
}

TEST(SandboxBoard, PowerCutAfterOperationsBetweenEraseAndWrite) {
    auto b = BoardBuilder(Medium::nor).build();
    b->raw_fill("/dev/mtd0", 0x10000, 16, 0x5A);
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    b->cut_power_after_ops(1);
    EXPECT_EQ(erase(fd, 0x10000, 0x10000), 0);
    EXPECT_FALSE(b->powered());
    EXPECT_EQ(write_at(fd, 0x10000, bytes(16, 0)), -2);
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0x10000, 16), bytes(16, 0xFF));
    b->restart();
    EXPECT_TRUE(b->powered());
    board().dev_close(fd);
}

TEST(SandboxBoard, StateIsSharedWithOtherProcesses) {
    auto b = BoardBuilder(Medium::nand).build();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto child = SimBoard::open(b->dir());
        if (!child) _exit(2);
        child->install();
        int fd = board().dev_open("/dev/mtd1", O_RDWR);
        std::vector<uint8_t> page(2048, 0x3C);
        bool ok = fd >= 0 && board().dev_write(fd, page.data(), page.size()) == 2048;
        child->mark_bad("/dev/mtd1", 0x40000);
        board().reboot();
        child->uninstall();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(b->raw_read("/dev/mtd1", 2046, 3), (std::vector<uint8_t>{0x3C, 0x3C, 0xFF}));
    EXPECT_EQ(b->reboot_count(), 1u);
    int fd = board().dev_open("/dev/mtd1", O_RDONLY);
    long long ofs = 0x40000;
    EXPECT_EQ(board().dev_ioctl(fd, MEMGETBADBLOCK, &ofs), 1);
    board().dev_close(fd);
    EXPECT_TRUE(b->exists("/proc/mtd"));  // the child's exit left the directory alone
}

TEST(SandboxBoard, ConcurrentWritersSeeWholeOperations) {
    // Four processes program disjoint bytes of one block; the AND rule makes
    // every program visible only if no write works on a stale copy.
    auto b = BoardBuilder(Medium::nor).build();
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            auto child = SimBoard::open(b->dir());
            int fd = child->dev_open("/dev/mtd0", O_RDWR);
            for (int i = 0; i < 64; ++i) {
                uint8_t z = 0;
                child->dev_lseek(fd, k * 64 + i, SEEK_SET);
                if (child->dev_write(fd, &z, 1) != 1) _exit(1);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0, 257), [] {
        auto v = bytes(256, 0);
        v.push_back(0xFF);
        return v;
    }());
}

namespace {
volatile sig_atomic_t g_alarms = 0;
void on_alarm(int) { g_alarms = g_alarms + 1; }
}  // namespace

TEST(SandboxBoard, AlarmIsScaledAndAnswersLikeAlarm) {
    auto b = BoardBuilder(Medium::nor).alarm_unit_ms(20).build();
    auto old = std::signal(SIGALRM, on_alarm);
    g_alarms = 0;
    EXPECT_EQ(board().alarm(120), 0u);
    EXPECT_EQ(board().alarm(3), 120u);  // 2.4 s left, answered in units
    auto start = std::chrono::steady_clock::now();
    while (g_alarms == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(g_alarms, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(board().alarm(5), 0u);
    EXPECT_EQ(board().alarm(0), 5u);  // cancelled
    std::signal(SIGALRM, old);

    board().sleep_seconds(3600);  // returns at once
    EXPECT_EQ(b->reboot_count(), 0u);
    board().reboot();
    EXPECT_EQ(b->reboot_count(), 1u);
}
