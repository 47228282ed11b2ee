// SPDX-License-Identifier: MIT
// The simulated board's own rules: what the library is tested against must
// itself behave like the hardware.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "platform/platform.h"
#include "sandbox/sim_board.h"

using namespace varnik::sandbox;
using varnik::platform::board;
using varnik::platform::Links;

// Builds simulated boards with BoardBuilder and checks that flash, page cache, lock driver, file
// calls, faults and power cuts follow the rules of the hardware and kernel. Data goes in through
// board(), which answers for the board built or installed last; the SimBoard object then shows
// what was stored, counted or logged without using a descriptor. Faults and cuts are armed just
// before the calls they should hit, because their counts start there. After a cut, restart() has
// to come before further device calls, and old descriptors stay dead. Forked children attach to
// the same directory and report through their exit status.
static_assert(kMemErase64 == MEMERASE64);
static_assert(kMemGetBadBlock == MEMGETBADBLOCK);
static_assert(kMemGetInfo == MEMGETINFO);
// _IOW packs the argument's size into the request number, so the type named here is part of the
// value: uint32_t in place of uint64_t would give a different request.
static_assert(kLockGetVersion == _IOW('M', 160, uint64_t));
static_assert(kLockSetPasswd == _IOW('M', 161, uint32_t));
static_assert(kLockCheckPasswd == _IOW('M', 162, uint32_t));
// Lock and unlock take a start and a length of 64 bits each, the same 16 bytes as MEMERASE64. That
// is why a plain uint64_t[2] serves as the region further down.
static_assert(kLockLock == _IOW('M', 165, erase_info_user64));
static_assert(kLockUnlock == _IOW('M', 166, erase_info_user64));

namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// Hands back the driver's result and leaves errno as the call set it, so a caller has to look at
// errno before making another call.
int erase(int fd, uint64_t start, uint64_t len) {
    erase_info_user64 e{start, len};
    return board().dev_ioctl(fd, MEMERASE64, &e);
}

// A refused seek gives -2 and a refused write gives -1, so a caller can tell which of the two
// failed. After a power cut, for example, the seek already fails and the answer is -2.
ssize_t write_at(int fd, uint64_t off, const std::vector<uint8_t>& v) {
    if (board().dev_lseek(fd, static_cast<off_t>(off), SEEK_SET) != static_cast<off_t>(off)) return -2;
    return board().dev_write(fd, v.data(), v.size());
}

// The result is cut to the count that was read and is empty when the read fails, so one comparison
// with the expected bytes checks length and content together.
std::vector<uint8_t> read_at(int fd, uint64_t off, size_t n) {
    std::vector<uint8_t> v(n);
    board().dev_lseek(fd, static_cast<off_t>(off), SEEK_SET);
    ssize_t got = board().dev_read(fd, v.data(), n);
    // The sign is tested before the cast: -1 turned into size_t would ask resize for an enormous
    // vector.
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
    // Sizes appear as eight hex digits without a prefix, so 0x40000 becomes 00040000, and the mtd
    // numbers follow the order of the partition() calls.
    EXPECT_EQ(b->read_file("/proc/mtd"),
              "dev:    size   erasesize  name\n"
              "mtd0: 00040000 00010000 \"boot\"\n"
              "mtd1: 00300000 00010000 \"kernel\"\n");
    // build() has already made the new board current: board() maps a board path to a file under
    // that board's own directory.
    EXPECT_EQ(board().path("/proc/mtd"), b->dir() + "/proc/mtd");
    // ext_gate() alone creates only /sbin/envexDate. The other file, /sbin/envext, shows up on the
    // eMMC board below, where area_end() stores its text in it unchanged.
    EXPECT_FALSE(b->exists("/sbin/envext"));
    EXPECT_TRUE(b->exists("/sbin/envexDate"));
    std::string nor = b->read_file("/proc/cmdline");
    EXPECT_EQ(nor.find("nand"), std::string::npos);
    EXPECT_EQ(nor.find("blkdevparts"), std::string::npos);

    auto n = BoardBuilder(Medium::nand).build();
    EXPECT_NE(n->read_file("/proc/cmdline").find("nand"), std::string::npos);
    // Building another board redirects board(), but the earlier objects still answer for their own
    // directories, so the checks from here on go through n and e directly.
    auto e = BoardBuilder(Medium::emmc).area_end("0x20800").build();
    EXPECT_NE(e->read_file("/proc/cmdline").find("blkdevparts"), std::string::npos);
    EXPECT_EQ(e->read_file("/sbin/envext"), "0x20800");
    EXPECT_EQ(e->device_size("/dev/mmcblk0p1"), 0x100000u);
}

// The default NOR device used here is 0x40000 bytes long with erase blocks of 0x10000, which gives
// four blocks. The limits tested below follow from those two sizes.
TEST(SandboxBoard, NorEraseSetsBlocksAndWritesOnlyClearBits) {
    auto b = BoardBuilder(Medium::nor).build();
    b->allow_overprogram();  // the AND rule itself is under test
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_at(fd, 0x10000, 4), bytes(4, 0xFF));  // fresh flash reads erased

    EXPECT_EQ(write_at(fd, 0x10000, {0xF0, 0x0F, 0x55, 0xAA}), 4);
    // Programming can turn a 1 into a 0 but not back: 0xF0 & 0x3C = 0x30, 0x0F & 0x3C = 0x0C, 0x55
    // & 0xFF = 0x55 and 0xAA & 0x00 = 0x00.
    EXPECT_EQ(write_at(fd, 0x10000, {0x3C, 0x3C, 0xFF, 0x00}), 4);  // without erase: AND
    EXPECT_EQ(read_at(fd, 0x10000, 4), (std::vector<uint8_t>{0x30, 0x0C, 0x55, 0x00}));

    // Successful calls need not reset errno, so it is cleared here to keep an older value from
    // passing for the driver's answer.
    errno = 0;
    EXPECT_EQ(erase(fd, 0x10800, 0x10000), -1);  // misaligned start
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(erase(fd, 0x10000, 0x800), -1);  // misaligned length
    EXPECT_EQ(errno, EINVAL);
    // Start and length are both aligned, but 0x30000 + 0x20000 = 0x50000 lies beyond the 0x40000
    // bytes of the device. The erase is refused whole and not shortened to the last block.
    EXPECT_EQ(erase(fd, 0x30000, 0x20000), -1);  // past the end
    EXPECT_EQ(errno, EINVAL);
    // The first byte still holds the 0x30 from the AND above, so none of the three refused erases
    // touched the block.
    EXPECT_EQ(read_at(fd, 0x10000, 1), bytes(1, 0x30));

    // Puts zeros at the start of the following block, where an erase running past its length would
    // show as 0xFF. raw_fill changes the stored bytes without a descriptor.
    b->raw_fill("/dev/mtd0", 0x20000, 4, 0x00);
    EXPECT_EQ(erase(fd, 0x10000, 0x10000), 0);
    EXPECT_EQ(read_at(fd, 0x10000, 0x10000), bytes(0x10000, 0xFF));
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0x20000, 4), bytes(4, 0x00));  // next block untouched

    EXPECT_EQ(board().dev_lseek(fd, 0x40000, SEEK_SET), 0x40000);  // the end itself is a position
    EXPECT_EQ(board().dev_lseek(fd, 0x40001, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    // With a 64-bit off_t this is 4294966272, far past the end; with a 32-bit one it is -1024.
    // Either way the seek has to fail.
    EXPECT_EQ(board().dev_lseek(fd, static_cast<off_t>(0xFFFFFC00u), SEEK_SET), -1);  // a wrapped position
    // From 0x3FFFE only 0x40000 - 0x3FFFE = 2 bytes remain, so a request for 16 gives a short read
    // and no error.
    EXPECT_EQ(read_at(fd, 0x3FFFE, 16).size(), 2u);                                   // reads stop at the end
    EXPECT_EQ(board().dev_close(fd), 0);

    int ro = board().dev_open("/dev/mtd0", O_RDONLY);
    // The answer is -1 and not -2, so the seek on the read-only descriptor worked and it was the
    // write that was refused.
    EXPECT_EQ(write_at(ro, 0, {0}), -1);
    EXPECT_EQ(errno, EBADF);
    board().dev_close(ro);
    EXPECT_EQ(board().dev_open("/dev/mtd9", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SandboxBoard, NandBadBlocksAndPageRule) {
    // Bad block 1 of the partition "priv" is the range 0x20000 to 0x3FFFF of /dev/mtd1, as an
    // erase block is 0x20000 bytes here.
    auto b = BoardBuilder(Medium::nand).bad_block("priv", 1).build();
    b->allow_overprogram();  // programs over programmed pages show the AND rule
    int fd = board().dev_open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    // The offsets sit on both sides of each border: 0x1FFFF is the last byte of good block 0,
    // 0x40000 the first of good block 2, 0xE0000 starts the last block and 0x100000 is the end of
    // the device. A negative offset is refused like one past the end.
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
        // A result of 0 or 1 is an answer (good or bad block), not an error, so errno is looked at
        // only for -1.
        if (c.result < 0) {
            EXPECT_EQ(errno, c.err) << c.offset;
        }
    }
    EXPECT_EQ(erase(fd, 0x20000, 0x20000), -1);
    EXPECT_EQ(errno, EIO);
    // The range covers good block 0 and bad block 1. One bad block is enough to fail the whole
    // request with EIO.
    EXPECT_EQ(erase(fd, 0, 0x40000), -1);  // a region holding a bad block
    EXPECT_EQ(errno, EIO);
    // Reading and programming a bad block work, as on the kernel's NAND
    // simulator: only its erase fails.
    b->raw_write("/dev/mtd1", 0x20000, bytes(2048, 0x12));
    // 0x20000 + 0x800 is the second page of the bad block. The first page was filled raw, so the
    // read below joins bytes from both ways of writing.
    EXPECT_EQ(write_at(fd, 0x20000 + 0x800, bytes(2048, 0x34)), 2048);
    // The expected 4096 bytes are one page of 0x12 followed by one page of 0x34.
    EXPECT_EQ(read_at(fd, 0x20000, 4096), [] {
        auto v = bytes(2048, 0x12);
        auto w = bytes(2048, 0x34);
        v.insert(v.end(), w.begin(), w.end());
        return v;
    }());

    // NAND is programmed in whole pages of 2048 bytes, and 0x40100 lies 0x100 bytes into one.
    // Start and length are checked separately: the next write starts on a page but is 1000 bytes
    // long.
    EXPECT_EQ(write_at(fd, 0x40100, bytes(2048, 0)), -1);  // offset off the page
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(write_at(fd, 0x40000, bytes(1000, 0)), -1);  // length off the page
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(write_at(fd, 0x40000, bytes(4096, 0x0F)), 4096);
    // The second program covers just the first of the two pages written before, and 0x0F & 0xF3
    // leaves 0x03.
    EXPECT_EQ(write_at(fd, 0x40000, bytes(2048, 0xF3)), 2048);
    EXPECT_EQ(read_at(fd, 0x40000, 1), bytes(1, 0x03));

    // Offset 0 is in a good block and answered 0 above. With the error set, the query itself
    // fails, whatever the state of the block.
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
    // The offset is odd and the length is two bytes, which the NAND page rule would refuse.
    EXPECT_EQ(write_at(fd, 0x10001, {0x00, 0x11}), 2);
    // Under the AND rule of flash 0x00 would stay 0x00 and 0x11 would stay 0x11. Here the second
    // write simply replaces both bytes.
    EXPECT_EQ(write_at(fd, 0x10001, {0xA5, 0xFF}), 2);  // overwrites, any alignment
    EXPECT_EQ(read_at(fd, 0x10001, 2), (std::vector<uint8_t>{0xA5, 0xFF}));
    // The board is built with protection(), yet the lock requests fail like the MTD ones: the lock
    // driver does not answer on the eMMC device.
    for (unsigned long req : {kMemErase64, kMemGetBadBlock, kLockGetVersion, kLockUnlock}) {
        // Sixteen bytes are enough for the largest of these arguments, a start and length pair, so
        // one buffer serves all four requests.
        uint64_t arg[2] = {0x10000, 0x10000};
        errno = 0;
        EXPECT_EQ(board().dev_ioctl(fd, req, arg), -1) << std::hex << req;
        EXPECT_EQ(errno, EINVAL);  // as the kernel's eMMC block driver answers
    }
    board().dev_close(fd);
}

// Follows a writer through the lock driver in the order it requires: set a password, open a
// session with it, unlock a region, erase and write, lock again, close the session. Steps taken
// out of order are refused and must leave their error in the log.
TEST(SandboxBoard, LockDriverGuardsEraseAndWrite) {
    auto b = BoardBuilder(Medium::nor).protection().lock_version(0x103).build();
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t version = 0;
    EXPECT_EQ(board().dev_ioctl(fd, kLockGetVersion, &version), 0);
    EXPECT_EQ(version, 0x103u);

    EXPECT_EQ(erase(fd, 0x20000, 0x10000), -1);  // a writer that skips the unlock
    // Work on a locked region fails with EPERM, while an unlock without a session or with a wrong
    // password fails with EACCES, so errno tells the two refusals apart.
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(write_at(fd, 0x20000, {0}), -1);
    EXPECT_EQ(errno, EPERM);

    uint64_t region[2] = {0x20000, 0x10000};
    EXPECT_EQ(board().dev_ioctl(fd, kLockUnlock, region), -1);  // no session yet
    EXPECT_EQ(errno, EACCES);
    uint32_t pw = 0x1234567, wrong = 0x99;
    EXPECT_EQ(board().dev_ioctl(fd, kLockSetPasswd, &pw), 0);
    // A failed check does not block the next try: the right password is accepted straight after
    // it.
    EXPECT_EQ(board().dev_ioctl(fd, kLockCheckPasswd, &wrong), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(board().dev_ioctl(fd, kLockCheckPasswd, &pw), 0);
    EXPECT_EQ(board().dev_ioctl(fd, kLockUnlock, region), 0);
    // The driver keeps the region exactly as requested, and the unlock is visible from the board
    // object without a descriptor.
    EXPECT_EQ(b->unlocked_regions("/dev/mtd0"), (std::vector<Region>{{0x20000, 0x10000}}));

    EXPECT_EQ(erase(fd, 0x20000, 0x10000), 0);
    // 0x2FC00 + 1024 = 0x30000, so the write ends exactly at the end of the unlocked region. An
    // end check that is off by one would refuse it.
    EXPECT_EQ(write_at(fd, 0x2FC00, bytes(1024, 0x42)), 1024);
    // The erase would cover 0x10000 to 0x2FFFF, of which only the second half is unlocked. Being
    // partly unlocked is not enough.
    EXPECT_EQ(erase(fd, 0x10000, 0x20000), -1);  // reaches outside the unlocked block
    EXPECT_EQ(errno, EPERM);

    // The region is locked first and the session closed after it, the reverse of the order in
    // which they were opened. The write that worked at this offset before is refused again.
    EXPECT_EQ(board().dev_ioctl(fd, kLockLock, region), 0);
    uint32_t zero = 0;
    EXPECT_EQ(board().dev_ioctl(fd, kLockCheckPasswd, &zero), 0);  // closes the session
    EXPECT_EQ(write_at(fd, 0x2FC00, {0}), -1);
    EXPECT_EQ(errno, EPERM);

    // Requests and regions are recorded byte for byte.
    auto io = b->ioctls();
    // Guards the indexing below. Erases are ioctls and are logged, writes and seeks are not, so
    // the first four entries are the version query, the refused erase, the refused unlock and the
    // password.
    ASSERT_GE(io.size(), 9u);
    EXPECT_EQ(io[0].request, kLockGetVersion);
    // The version is something the driver fills in, so this entry has no argument bytes to
    // compare.
    EXPECT_TRUE(io[0].arg.empty());
    EXPECT_EQ(io[1].request, kMemErase64);
    EXPECT_EQ(io[1].arg, region_bytes(0x20000, 0x10000));
    // A refused request is logged too, together with the errno it was answered with.
    EXPECT_EQ(io[1].err, EPERM);
    EXPECT_EQ(io[3].request, kLockSetPasswd);
    // 0x01234567 is stored with its lowest byte first, as a little-endian machine holds it in
    // memory: 67, 45, 23, 01.
    EXPECT_EQ(io[3].arg, (std::vector<uint8_t>{0x67, 0x45, 0x23, 0x01}));
    EXPECT_EQ(io.back().request, kLockCheckPasswd);
    EXPECT_EQ(io.back().word(), 0u);
    board().dev_close(fd);

    // A restart locks everything again.
    b->set_protection(true);
    int fd2 = board().dev_open("/dev/mtd0", O_RDWR);
    board().dev_ioctl(fd2, kLockCheckPasswd, &pw);
    board().dev_ioctl(fd2, kLockUnlock, region);
    // The region was unlocked through fd2 with no lock request after it, so it is the restart that
    // has to empty the list.
    b->restart();
    EXPECT_TRUE(b->unlocked_regions("/dev/mtd0").empty());
    board().dev_close(fd2);

    // Without protection the driver does not answer and nothing is guarded.
    auto plain = BoardBuilder(Medium::nor).build();
    int pfd = board().dev_open("/dev/mtd0", O_RDWR);
    // An MTD device without the lock driver answers ENOTTY, whereas the eMMC device answers EINVAL
    // to the same request. Both mean there is no lock driver, and the erase below then needs no
    // unlock.
    EXPECT_EQ(board().dev_ioctl(pfd, kLockGetVersion, &version), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(erase(pfd, 0x20000, 0x10000), 0);
    board().dev_close(pfd);
}

// fail_next() takes the operation, the errno, how many calls fail and how many pass before the
// first failure; short_next() limits one transfer to a number of bytes. The call after each armed
// fault shows that it has been used up.
TEST(SandboxBoard, OneShotFaults) {
    auto b = BoardBuilder(Medium::nor).build();
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    std::vector<uint8_t> buf(64);

    b->fail_next(Op::read, EIO);
    EXPECT_EQ(board().dev_read(fd, buf.data(), 64), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(board().dev_read(fd, buf.data(), 64), 64);

    // A count of 2 fails two erases in a row, and the third goes through.
    b->fail_next(Op::erase, EROFS, 2);
    EXPECT_EQ(erase(fd, 0, 0x10000), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(erase(fd, 0, 0x10000), -1);
    EXPECT_EQ(erase(fd, 0, 0x10000), 0);

    b->fail_next(Op::write);
    EXPECT_EQ(write_at(fd, 0, bytes(8, 0)), -1);
    // A write that fails this way stores nothing, so the eight bytes are still erased.
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0, 8), bytes(8, 0xFF));

    // Three of eight bytes are programmed and the call returns 3: the bytes 0 to 2 read 0x00 and
    // byte 3 is still 0xFF.
    b->short_next(Op::write, 3);
    EXPECT_EQ(write_at(fd, 0, bytes(8, 0)), 3);
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0, 4), (std::vector<uint8_t>{0, 0, 0, 0xFF}));
    b->short_next(Op::read, 5);
    EXPECT_EQ(read_at(fd, 0, 64).size(), 5u);
    EXPECT_EQ(read_at(fd, 0, 64).size(), 64u);

    // The seeks are called directly here because read_at and write_at make one of their own, which
    // would count as well.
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
    // The mask is applied to two bytes from 0x104, which are the bytes 4 and 5 of a read that
    // starts at 0x100. The stored 0x00 therefore reads as 0x80 there.
    b->flip_bits(FlipMode::on_read, "/dev/mtd0", 0x104, 2, 0x80);
    auto r = read_at(fd, 0x100, 8);
    EXPECT_EQ(r, (std::vector<uint8_t>{0, 0, 0, 0, 0x80, 0x80, 0, 0}));
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0x104, 1), bytes(1, 0x00));  // stored bytes intact
    b->clear_flips();

    // Only the second byte of the write is hit: 0x10 with bit 0x01 flipped is stored as 0x11.
    b->flip_bits(FlipMode::on_write, "/dev/mtd0", 0x201, 1, 0x01);
    EXPECT_EQ(write_at(fd, 0x200, bytes(4, 0x10)), 4);
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0x200, 4), (std::vector<uint8_t>{0x10, 0x11, 0x10, 0x10}));
    b->clear_flips();
    EXPECT_EQ(read_at(fd, 0x200, 4), (std::vector<uint8_t>{0x10, 0x11, 0x10, 0x10}));  // stored, not read

    // Changes the stored byte itself, 0x00 ^ 0x21 = 0x21. This sets bits that programming could
    // not set, and no flip rule is active during the read that sees it.
    b->flip_stored("/dev/mtd0", 0x100, 1, 0x21);
    EXPECT_EQ(read_at(fd, 0x100, 1), bytes(1, 0x21));
    board().dev_close(fd);
}

TEST(SandboxBoard, PowerCutAfterBytesKeepsThePrefixAndStopsTheBoard) {
    // The cut falls on a page start (1024): the bytes before it are whole,
    // the cut page is unstable (see below) up to the end of the write.
    auto b = BoardBuilder(Medium::nor).build();
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    b->cut_power_after_bytes(1024);
    EXPECT_EQ(write_at(fd, 0, bytes(600, 0)), 600);
    // 600 bytes of the 1024 are used up, so this write stores its first 424 whole. The 176 bytes
    // from 1024 to 1199 are the unstable part, and the call as a whole reports failure.
    EXPECT_EQ(write_at(fd, 600, bytes(600, 0)), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(b->powered());
    // Without power even calls that move no data fail. raw_read below still works, since it looks
    // at the stored bytes and not at a running device.
    EXPECT_EQ(board().dev_lseek(fd, 0, SEEK_SET), -1);
    EXPECT_EQ(board().dev_open("/dev/mtd0", O_RDONLY), -1);
    EXPECT_EQ(b->raw_read("/dev/mtd0", 1022, 2), bytes(2, 0x00));
    EXPECT_EQ(b->raw_read("/dev/mtd0", 1200, 1), bytes(1, 0xFF));  // past the write

    // Reopened from its directory and restarted, the board works again with
    // what had reached the flash; old descriptors are dead.
    auto again = SimBoard::open(b->dir());
    ASSERT_NE(again, nullptr);
    again->install();
    again->restart();
    uint8_t one;
    // Goes through b and not board(), because the descriptor belongs to the object that opened it.
    // The same holds for the close at the end.
    EXPECT_EQ(b->dev_read(fd, &one, 1), -1);
    EXPECT_EQ(errno, EIO);
    int fd2 = board().dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(read_at(fd2, 1022, 2), bytes(2, 0x00));
    board().dev_close(fd2);
    b->dev_close(fd);
}

TEST(SandboxBoard, PowerCutAfterOperationsBetweenEraseAndWrite) {
    auto b = BoardBuilder(Medium::nor).build();
    b->raw_fill("/dev/mtd0", 0x10000, 16, 0x5A);
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    // One more operation completes and the power goes right after it, so the erase still returns
    // 0. This is the moment when old data is gone and new data is not yet written.
    b->cut_power_after_ops(1);
    EXPECT_EQ(erase(fd, 0x10000, 0x10000), 0);
    EXPECT_FALSE(b->powered());
    // -2 says that the seek already failed, so not a byte of the write reached the device.
    EXPECT_EQ(write_at(fd, 0x10000, bytes(16, 0)), -2);
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0x10000, 16), bytes(16, 0xFF));
    b->restart();
    EXPECT_TRUE(b->powered());
    board().dev_close(fd);
}

namespace {

// What a power cut leaves unstable, from the chips' documentation: NOR's
// program buffer and eMMC's sector (NAND: its page).
constexpr uint64_t kNorPage = 512;
constexpr uint64_t kEmmcSector = 512;

// With an odd multiplier, each run of 256 bytes takes every value once, so neighbouring bytes
// differ and a byte from the wrong place stands out. pattern(3, 13, 7) gives 7, 20, 33.
std::vector<uint8_t> pattern(size_t n, unsigned mul, unsigned add) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * mul + add);
    return v;
}

}  // namespace

TEST(SandboxBoard, InterruptedEraseLeavesPagesErasedOldOrRandom) {
    // One block is split into 0x10000 / 512 = 128 pages on NOR and 0x20000 / 2048 = 64 on NAND,
    // enough for each of the three outcomes to turn up.
    struct Case {
        Medium medium;
        const char* device;
        uint64_t block;  // the erase block cut
        uint64_t erase_size;
        uint64_t page;
    } cases[] = {{Medium::nor, "/dev/mtd0", 0x10000, 0x10000, kNorPage},
                 {Medium::nand, "/dev/mtd1", 0x40000, 0x20000, 2048}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        // Repeats the whole scenario on a fresh board, so two results can differ only through the
        // seed.
        auto cut_erase = [&](uint32_t seed) {
            auto b = BoardBuilder(c.medium).build();
            // Old content is all 0x00 and erased content all 0xFF, so an untouched, an erased and
            // a scrambled page cannot be confused.
            b->raw_fill(c.device, 0, 4 * c.erase_size, 0x00);
            int fd = board().dev_open(c.device, O_RDWR);
            // The 1 lets one erase finish, and the one after it is cut. The first goes two blocks
            // further on, away from the block being examined and its neighbours.
            b->cut_power_in_erase(1, seed);
            EXPECT_EQ(erase(fd, c.block + 2 * c.erase_size, c.erase_size), 0);  // one more erase completes
            EXPECT_TRUE(b->powered());
            errno = 0;
            EXPECT_EQ(erase(fd, c.block, c.erase_size), -1);
            EXPECT_EQ(errno, EIO);
            EXPECT_FALSE(b->powered());
            EXPECT_EQ(b->raw_read(c.device, c.block - 1, 1), bytes(1, 0x00));  // neighbours untouched
            EXPECT_EQ(b->raw_read(c.device, c.block + c.erase_size, 1), bytes(1, 0x00));
            // Taken before the restart, so it is the state the cut itself left behind.
            auto left = b->raw_read(c.device, c.block, c.erase_size);
            b->restart();
            EXPECT_EQ(erase(fd, c.block, c.erase_size), -1);  // the old descriptor died with the power
            board().dev_close(fd);
            return left;
        };
        const auto left = cut_erase(7);
        size_t erased = 0, old = 0, random = 0;
        for (uint64_t at = 0; at < c.erase_size; at += c.page) {
            const auto from = left.begin() + static_cast<std::ptrdiff_t>(at);
            const std::vector<uint8_t> page(from, from + static_cast<std::ptrdiff_t>(c.page));
            if (page == bytes(c.page, 0xFF)) {
                ++erased;
            } else if (page == bytes(c.page, 0x00)) {
                ++old;
            } else {
                ++random;
                // Random throughout, not partly erased or partly old.
                EXPECT_LT(std::count(page.begin(), page.end(), 0xFF), static_cast<long>(c.page / 16)) << at;
                // A random page of 512 bytes holds about 2 bytes of any one value, against a limit
                // of 512 / 16 = 32. For a NAND page it is about 8 against 128, so only a page that
                // is partly old or partly erased would fail.
                EXPECT_LT(std::count(page.begin(), page.end(), 0x00), static_cast<long>(c.page / 16)) << at;
            }
        }
        EXPECT_GT(erased, 0u);
        EXPECT_GT(old, 0u);
        EXPECT_GT(random, 0u);
        EXPECT_EQ(cut_erase(7), left);  // the seed decides it
        EXPECT_NE(cut_erase(8), left);
    }
}

TEST(SandboxBoard, CutProgramLeavesUnstableBitsOnlyInTheCutPage) {
    // budget counts bytes from where programming starts. In the first case the cut falls at
    // 0x10100 + 0x380 = 0x10480, inside the page from 0x10400 to 0x105FF, and the write would have
    // run on to 0x10700. For NAND it is 0x40000 + 3048 = 0x40BE8, in the page at 0x40800.
    struct Case {
        Medium medium;
        const char* device;
        uint64_t start;
        uint64_t length;
        uint64_t budget;      // bytes the write may program before the cut
        uint64_t page_start;  // the page holding the cut point
        uint64_t page;
    } cases[] = {
        // The cut page starts before the cut point and inside the write.
        {Medium::nor, "/dev/mtd0", 0x10100, 0x600, 0x380, 0x10400, kNorPage},
        {Medium::nand, "/dev/mtd1", 0x40000, uint64_t{3} * 2048, 2048 + 1000, 0x40800, 2048},
        // eMMC programs at the fsync, whole sectors from the first dirty one
        // (0x10000): the budget runs out in the second.
        {Medium::emmc, "/dev/mmcblk0p1", 0x10100, 0x600, 0x380, 0x10200, kEmmcSector},
        // The write ends inside the cut page.
        {Medium::nor, "/dev/mtd0", 0x10000, 0x300, 0x280, 0x10200, kNorPage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " budget " + std::to_string(c.budget));
        const bool flash = c.medium != Medium::emmc;
        const uint64_t span = 0x2000;  // around the write
        // Starts 0x100 bytes before the write, so old bytes in front of it and behind it are
        // checked as well.
        const uint64_t base = c.start - 0x100;
        const auto old = pattern(span, 29, 0x5F);
        const auto data = pattern(c.length, 13, 7);
        auto cut_write = [&] {
            auto b = BoardBuilder(c.medium).build();
            b->allow_overprogram();  // the cut page's bits are ANDed into old bytes
            b->raw_write(c.device, base, old);
            int fd = board().dev_open(c.device, O_RDWR);
            b->cut_power_after_bytes(c.budget);
            errno = 0;
            if (flash) {
                // Flash is programmed during the write, so the write reports the cut. On eMMC the
                // write only fills the cache and succeeds, and the failure comes from the fsync.
                EXPECT_EQ(write_at(fd, c.start, data), -1);
            } else {
                EXPECT_EQ(write_at(fd, c.start, data), static_cast<ssize_t>(c.length));  // into the cache
                EXPECT_TRUE(b->powered());
                EXPECT_EQ(board().dev_fsync(fd), -1);
            }
            EXPECT_EQ(errno, EIO);
            EXPECT_FALSE(b->powered());
            board().dev_close(fd);
            return b->raw_read(c.device, base, span);
        };
        const auto after = cut_write();
        // The unstable range stops at the end of the write if that comes before the end of the
        // page. In the last case the page ends at 0x10400 but the write at 0x10300, so 0x10300 is
        // taken.
        const uint64_t page_end = std::min(c.page_start + c.page, c.start + c.length);
        size_t unstable = 0, changed = 0;
        for (uint64_t at = base; at < base + span; ++at) {
            const uint8_t o = old[at - base], got = after[at - base];
            // n is the byte the write wants at this place, or the old byte where the write does
            // not reach. ANDing the old byte with itself changes nothing, so the next line needs
            // no special case.
            const uint8_t n = at >= c.start && at < c.start + c.length ? data[at - c.start] : o;
            const uint8_t programmed = flash ? static_cast<uint8_t>(o & n) : n;
            if (at < c.page_start || at >= page_end) {
                // Before the cut page the write is complete, and from page_end on nothing has
                // changed. There is no tolerance outside the cut page.
                ASSERT_EQ(got, at < c.page_start ? programmed : o) << std::hex << at;
            } else if (flash) {
                // Only bits the program clears may be left either way.
                ASSERT_EQ(got & ~o, 0) << std::hex << at;
                // Together with the line above, this keeps each byte between old and fully
                // programmed. For an old 0x5F and a new 0x07 the programmed byte is 0x07, so only
                // the bits in 0x58 may be left either way.
                ASSERT_EQ(got & programmed, programmed) << std::hex << at;
                unstable += got != programmed;
                changed += got != o;
            } else {
                // An eMMC sector is overwritten and not ANDed, so a byte in the cut sector is
                // entirely old or entirely new, never a mix of bits.
                ASSERT_TRUE(got == o || got == n) << std::hex << at;
                unstable += got != n;
                changed += got != o;
            }
        }
        // unstable counts bytes that are not as programmed and changed counts bytes that are no
        // longer old. Both must occur, or a simulation that finishes or skips the cut page would
        // pass.
        EXPECT_GT(unstable, 0u);  // neither programmed nor left whole
        EXPECT_GT(changed, 0u);
        EXPECT_EQ(cut_write(), after);  // the same cut, the same bits
    }
}

namespace {

constexpr const char* kEmmc = "/dev/mmcblk0p1";

// What a fresh descriptor opened with these flags reads (through a 4096-aligned
// buffer, as the library's); empty when the read fails.
std::vector<uint8_t> read_through(int flags, uint64_t off, size_t n) {
    // A new descriptor on each call lets O_DIRECT choose between the medium and the page cache.
    const int fd = board().dev_open(kEmmc, flags);
    if (fd < 0) return {};
    // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 512
    // gives 4096 and 4097 gives 8192.
    auto* buf = static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096));
    std::vector<uint8_t> out;
    // A short read counts as failure too. The result is either the full n bytes or empty, and an
    // empty one cannot equal the contents the callers expect.
    if (board().dev_lseek(fd, static_cast<off_t>(off), SEEK_SET) == static_cast<off_t>(off) &&
        board().dev_read(fd, buf, n) == static_cast<ssize_t>(n))
        out.assign(buf, buf + n);
    std::free(buf);
    board().dev_close(fd);
    return out;
}

int fsync_on_new_descriptor() {
    const int fd = board().dev_open(kEmmc, O_RDONLY);
    const int rc = board().dev_fsync(fd);
    // Saved before dev_close, which may change errno, and put back so that the caller sees the
    // fsync's own error.
    const int err = errno;
    board().dev_close(fd);
    errno = err;
    return rc;
}

}  // namespace

TEST(SandboxBoard, EmmcWriteIsStoredOnlyByAnFsyncThatWorks) {
    // The write covers two sectors in part: what they keep of their old bytes
    // goes to the medium with it.
    const uint64_t span_start = 0x20000, span = 0x800, at = 0x20100;
    const auto old = pattern(span, 29, 0x5F);
    const auto data = pattern(0x480, 13, 7);
    // The expected image is the old 0x800 bytes with the new data laid over 0x100 to 0x57F.
    // Comparing the whole span also catches old bytes lost from sectors the write only partly
    // covers.
    auto written = old;
    std::copy(data.begin(), data.end(), written.begin() + (at - span_start));
    // cached and stored are separate because they can disagree: after a failed fsync the cache
    // still answers the new bytes, while the medium keeps the old ones.
    struct Case {
        const char* what;
        std::function<void(SimBoard&, int fd)> then;  // after the buffered write
        bool cached;                                  // a buffered read answers the new bytes
        bool stored;                                  // the medium holds them
    } cases[] = {
        {"nothing more", [](SimBoard&, int) {}, true, false},
        {"fsync", [](SimBoard&, int fd) { EXPECT_EQ(board().dev_fsync(fd), 0); }, true, true},
        // The kernel syncs the whole device, whichever descriptor asks.
        {"fsync of another descriptor", [](SimBoard&, int) { EXPECT_EQ(fsync_on_new_descriptor(), 0); }, true,
         true},
        {"power cut before the fsync",
         [](SimBoard& b, int) {
             // A count of 0 cuts the power at once, with no operation completed first. The restart
             // is needed so that the reads after it have a running board.
             b.cut_power_after_ops(0);
             b.restart();
         },
         false, false},
        {"restart before the fsync", [](SimBoard& b, int) { b.restart(); }, false, false},
        {"failed fsync",
         [](SimBoard& b, int fd) {
             b.fail_next(Op::sync, EIO);
             EXPECT_EQ(board().dev_fsync(fd), -1);
             EXPECT_EQ(errno, EIO);
             EXPECT_EQ(board().dev_fsync(fd), 0);  // nothing left to write: the pages are clean
         },
         true, false},
        {"failed fsync, then a power cut",
         [](SimBoard& b, int fd) {
             b.fail_next(Op::sync, EIO);
             EXPECT_EQ(board().dev_fsync(fd), -1);
             b.cut_power_after_ops(0);
             b.restart();
         },
         false, false},
        {"fsync, then a power cut",
         [](SimBoard& b, int fd) {
             EXPECT_EQ(board().dev_fsync(fd), 0);
             b.cut_power_after_ops(0);
             b.restart();
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = BoardBuilder(Medium::emmc).build();
        b->raw_write(kEmmc, span_start, old);
        const int fd = board().dev_open(kEmmc, O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write_at(fd, at, data), static_cast<ssize_t>(data.size()));
        c.then(*b, fd);
        // Closing does not write anything back: in the first case the medium still holds the old
        // bytes after this.
        board().dev_close(fd);
        EXPECT_EQ(read_through(O_RDONLY, span_start, span), c.cached ? written : old);
        // The buffered read above goes through the cache, O_DIRECT passes it by, and raw_read
        // skips the device calls altogether. The last two have to agree.
        EXPECT_EQ(read_through(O_RDONLY | O_DIRECT, span_start, span), c.stored ? written : old);
        EXPECT_EQ(b->raw_read(kEmmc, span_start, span), c.stored ? written : old);
        // A power cycle leaves what the medium holds, whatever the cache said.
        b->restart();
        EXPECT_EQ(read_through(O_RDONLY, span_start, span), c.stored ? written : old);
    }
}

TEST(SandboxBoard, EmmcWritebackErrorIsReportedOnceToEachDescriptorOpenThen) {
    auto b = BoardBuilder(Medium::emmc).build();
    const int writer = board().dev_open(kEmmc, O_RDWR);
    // Open while the writeback fails, so this descriptor is owed the error although it wrote
    // nothing itself.
    const int other = board().dev_open(kEmmc, O_RDONLY);
    EXPECT_EQ(write_at(writer, 0x10000, bytes(512, 0x11)), 512);
    b->fail_next(Op::sync, ENOSPC);  // a loop device whose file system is full
    EXPECT_EQ(board().dev_fsync(writer), -1);
    EXPECT_EQ(errno, ENOSPC);
    // Opened after the failure has already been reported to the writer, so its fsync has nothing
    // to report.
    const int later = board().dev_open(kEmmc, O_RDONLY);
    EXPECT_EQ(board().dev_fsync(writer), 0);
    // Each descriptor keeps its own record of the error. The writer's two fsyncs have not used up
    // the report for this one, which gets it once and then 0.
    EXPECT_EQ(board().dev_fsync(other), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(board().dev_fsync(other), 0);
    EXPECT_EQ(board().dev_fsync(later), 0);
    EXPECT_EQ(read_at(writer, 0x10000, 512), bytes(512, 0x11));  // the cache still answers it
    // The failed writeback left the medium erased, and the three successful fsyncs since then did
    // not try those bytes again. Success after an error does not mean the data is stored.
    EXPECT_EQ(b->raw_read(kEmmc, 0x10000, 512), bytes(512, 0xFF));
    // Written again, the bytes are dirty again and the next fsync stores them.
    EXPECT_EQ(write_at(writer, 0x10000, bytes(512, 0x11)), 512);
    // The sync goes through a descriptor that did not write and is read-only, since dirty sectors
    // belong to the device and not to a descriptor.
    EXPECT_EQ(board().dev_fsync(later), 0);
    EXPECT_EQ(b->raw_read(kEmmc, 0x10000, 512), bytes(512, 0x11));
    for (int fd : {writer, other, later}) board().dev_close(fd);
}

TEST(SandboxBoard, EmmcDirectTransfersNeedAlignmentAndGoToTheMedium) {
    // The buffer address, the position and the length each have to be a multiple of 512. The
    // failing cases break them one at a time: address + 1, position 0x10100, and lengths of 100
    // and 0x1100, which is 8.5 sectors.
    struct Case {
        size_t buffer_offset;  // from a 4096-aligned buffer
        uint64_t pos;
        size_t length;
        int err;
    } cases[] = {{0, 0x10000, 0x1000, 0},   {512, 0x10200, 512, 0},    {1, 0x10000, 512, EINVAL},
                 {0, 0x10100, 512, EINVAL}, {0, 0x10000, 100, EINVAL}, {0, 0x10000, 0x1100, EINVAL}};
    auto* buf = static_cast<uint8_t*>(std::aligned_alloc(4096, 0x3000));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.buffer_offset) + " " + std::to_string(c.pos) + " " +
                     std::to_string(c.length));
        auto b = BoardBuilder(Medium::emmc).build();
        b->raw_fill(kEmmc, 0x10000, 0x2000, 0x5A);
        const int rw = board().dev_open(kEmmc, O_RDWR);
        // Now the cache holds 0x22 and the medium 0x5A, so the value a later read returns tells
        // where it came from.
        EXPECT_EQ(write_at(rw, c.pos, bytes(c.length, 0x22)), static_cast<ssize_t>(c.length));  // cached
        const int direct = board().dev_open(kEmmc, O_RDWR | O_DIRECT);
        ASSERT_GE(direct, 0);
        uint8_t* p = buf + c.buffer_offset;
        ASSERT_EQ(board().dev_lseek(direct, static_cast<off_t>(c.pos), SEEK_SET), static_cast<off_t>(c.pos));
        errno = 0;
        // A direct transfer that breaks an alignment rule fails as a whole, so the result is
        // either the full length or -1.
        const ssize_t want = c.err == 0 ? static_cast<ssize_t>(c.length) : -1;
        EXPECT_EQ(board().dev_read(direct, p, c.length), want);
        EXPECT_EQ(errno, c.err);
        if (c.err == 0) {
            EXPECT_EQ(std::vector<uint8_t>(p, p + c.length),
                      bytes(c.length, 0x5A));  // the medium, not the cache
        }
        std::memset(p, 0x33, c.length);
        // The read may have moved the position, so it is set back before writing to the same
        // place.
        board().dev_lseek(direct, static_cast<off_t>(c.pos), SEEK_SET);
        errno = 0;
        EXPECT_EQ(board().dev_write(direct, p, c.length), want);
        EXPECT_EQ(errno, c.err);
        // A direct write is stored at once and replaces the cached sectors:
        // the fsync has no older bytes to bring back.
        EXPECT_EQ(board().dev_fsync(rw), 0);
        // If the direct write worked, its 0x33 is final. If it was refused, the 0x22 still waiting
        // in the cache is what the fsync above stored.
        const uint8_t now = c.err == 0 ? 0x33 : 0x22;
        EXPECT_EQ(b->raw_read(kEmmc, c.pos, c.length), bytes(c.length, now));
        EXPECT_EQ(read_at(rw, c.pos, c.length), bytes(c.length, now));
        board().dev_close(direct);
        board().dev_close(rw);
    }
    std::free(buf);
}

TEST(SandboxBoard, EmmcPageCacheIsSharedByEveryProcessOfTheBoard) {
    auto b = BoardBuilder(Medium::emmc).build();
    const int fd = board().dev_open(kEmmc, O_RDWR);
    EXPECT_EQ(write_at(fd, 0x10000, bytes(512, 0xA1)), 512);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child opens the board by its directory, as an unrelated process would, and does not
        // use the object it inherited through the fork.
        auto child = SimBoard::open(b->dir());
        if (!child) _exit(2);
        child->install();
        // The parent's bytes are visible to a buffered read in the child, while the medium is
        // still erased: the cache is shared without having been written back.
        bool ok = read_through(O_RDONLY, 0x10000, 512) == bytes(512, 0xA1) &&
                  read_through(O_RDONLY | O_DIRECT, 0x10000, 512) == bytes(512, 0xFF);
        const int cfd = board().dev_open(kEmmc, O_RDWR);
        ok = ok && write_at(cfd, 0x10200, bytes(512, 0xB2)) == 512;  // left unsynced
        board().dev_close(cfd);
        child->uninstall();
        // A failed check inside the child would not reach the parent's test result, so the outcome
        // travels in the exit status: 0 for success, 1 for a wrong answer, 2 if the board could
        // not be opened. _exit also skips the cleanup of objects copied by the fork.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // First the parent's sector of 0xA1, then the child's of 0xB2, which fills up the rest of the
    // 1024 bytes.
    auto both = bytes(512, 0xA1);
    both.resize(1024, 0xB2);
    EXPECT_EQ(read_through(O_RDONLY, 0x10000, 1024), both);
    EXPECT_EQ(b->raw_read(kEmmc, 0x10000, 1024), bytes(1024, 0xFF));
    EXPECT_EQ(board().dev_fsync(fd), 0);  // stores the child's sector too
    EXPECT_EQ(b->raw_read(kEmmc, 0x10000, 1024), both);
    board().dev_close(fd);
}

TEST(SandboxBoard, KernelRefusesFsyncOnMtdAndWritersOfReadOnlyPartitions) {
    struct Case {
        Medium medium;
        const char* device;
        int fsync_result;
        int fsync_err;
        int armed_err;   // fsync with a sync fault armed: an MTD device still has no fsync
        int direct_err;  // O_DIRECT open: a character device has no direct I/O
    } cases[] = {{Medium::nor, "/dev/mtd0", -1, EINVAL, EINVAL, EINVAL},
                 {Medium::nand, "/dev/mtd1", -1, EINVAL, EINVAL, EINVAL},
                 {Medium::emmc, "/dev/mmcblk0p1", 0, 0, EIO, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        auto b = BoardBuilder(c.medium).build();
        int fd = board().dev_open(c.device, O_RDWR);
        ASSERT_GE(fd, 0);
        // errno has to start at 0, because the eMMC case expects it still to be 0 after a
        // successful fsync.
        errno = 0;
        EXPECT_EQ(board().dev_fsync(fd), c.fsync_result);
        EXPECT_EQ(errno, c.fsync_err);
        // On MTD the answer stays EINVAL, so the armed EIO does not show there. On eMMC it
        // replaces the success of exactly one call.
        b->fail_next(Op::sync, EIO);
        EXPECT_EQ(board().dev_fsync(fd), -1);
        EXPECT_EQ(errno, c.armed_err);
        errno = 0;
        EXPECT_EQ(board().dev_fsync(fd), c.fsync_result);  // one fault, one eMMC fsync
        EXPECT_EQ(errno, c.fsync_err);
        board().dev_close(fd);
        errno = 0;
        const int direct = board().dev_open(c.device, O_RDONLY | O_DIRECT);
        EXPECT_EQ(errno, c.direct_err);
        EXPECT_EQ(direct >= 0, c.direct_err == 0);
        if (direct >= 0) board().dev_close(direct);

        b->set_read_only(c.device);
        // Both modes that allow writing are refused, while O_RDONLY still opens below. Passing
        // false then lifts the restriction without a restart.
        for (int flags : {O_RDWR, O_WRONLY}) {
            errno = 0;
            EXPECT_EQ(board().dev_open(c.device, flags), -1) << flags;
            EXPECT_EQ(errno, EACCES) << flags;
        }
        int ro = board().dev_open(c.device, O_RDONLY);
        EXPECT_GE(ro, 0);
        board().dev_close(ro);
        b->set_read_only(c.device, false);
        int rw = board().dev_open(c.device, O_RDWR);
        EXPECT_GE(rw, 0);
        board().dev_close(rw);
    }
}

TEST(SandboxBoard, OverprogrammedBytesCountProgramsOverUnerasedFlash) {
    struct Case {
        Medium medium;
        const char* device;
        uint64_t unit;  // bytes per write
        bool counted;
    } cases[] = {{Medium::nor, "/dev/mtd0", 16, true},
                 {Medium::nand, "/dev/mtd1", 2048, true},
                 {Medium::emmc, "/dev/mmcblk0p1", 512, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        auto b = BoardBuilder(c.medium).build();
        if (c.counted) b->allow_overprogram();  // an eMMC overwrite is no fault at all
        int fd = board().dev_open(c.device, O_RDWR);
        // 0x20000 starts an erase block on both kinds of flash, which the erase further down
        // depends on.
        const uint64_t block = 0x20000;
        EXPECT_EQ(write_at(fd, block, bytes(c.unit, 0xA5)), static_cast<ssize_t>(c.unit));
        EXPECT_EQ(b->overprogrammed_bytes(), 0u);  // over erased flash
        EXPECT_EQ(write_at(fd, block, bytes(c.unit, 0xA5)), static_cast<ssize_t>(c.unit));
        // What counts is whether the target byte was still erased, not whether its value changes:
        // writing 0xA5 over 0xA5 adds a full unit.
        EXPECT_EQ(b->overprogrammed_bytes(), c.counted ? c.unit : 0);  // the same bytes again count
        // Half programmed: 0xFF written over it still programs the page.
        auto half = bytes(c.unit, 0xFF);
        std::fill(half.begin(), half.begin() + static_cast<std::ptrdiff_t>(c.unit / 2), 0x00);
        // raw_write prepares the half-programmed unit without adding to the counter.
        b->raw_write(c.device, block + c.unit, half);
        EXPECT_EQ(write_at(fd, block + c.unit, bytes(c.unit, 0xFF)), static_cast<ssize_t>(c.unit));
        // Only the half that was not 0xFF is added, even though 0xFF is what gets written. NOR
        // arrives at 16 + 8 = 24 and NAND at 2048 + 1024 = 3072.
        EXPECT_EQ(b->overprogrammed_bytes(), c.counted ? c.unit + c.unit / 2 : 0);
        if (c.counted) {
            // 0x20000 bytes are two erase blocks on NOR and one on NAND, so the same call is
            // aligned on both.
            EXPECT_EQ(erase(fd, block, 0x20000), 0);
            EXPECT_EQ(write_at(fd, block, bytes(c.unit, 0x00)), static_cast<ssize_t>(c.unit));
            EXPECT_EQ(b->overprogrammed_bytes(), c.unit + c.unit / 2);  // erased first: not counted
        }
        board().dev_close(fd);
    }
}

namespace {

// Forks a process that attaches to the board and writes v at off of
// /dev/mtd0; answers its wait status.
int write_in_child(const std::string& dir, uint64_t off, const std::vector<uint8_t>& v,
                   Overprogram mode = Overprogram::abort) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The mode belongs to this object alone. With Overprogram::abort a program over unerased
        // bytes kills the child, and the caller finds a signal in the wait status and no exit
        // code.
        auto child = SimBoard::open(dir, mode);
        if (!child) _exit(2);
        child->install();
        const int fd = board().dev_open("/dev/mtd0", O_RDWR);
        // Exit code 3 means the write failed or was short, 2 that the board could not be opened,
        // and 0 that the whole vector was written.
        _exit(write_at(fd, off, v) == static_cast<ssize_t>(v.size()) ? 0 : 3);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST(SandboxBoard, ProgramOverUnerasedFlashEndsTheWriterUnlessAllowed) {
    auto b = BoardBuilder(Medium::nor).build();
    int fd = board().dev_open("/dev/mtd0", O_RDWR);
    ASSERT_EQ(write_at(fd, 0x10000, {0xF0, 0x0F, 0x55, 0xAA}), 4);
    // Two of the four bytes are programmed already.
    EXPECT_DEATH(write_at(fd, 0x10002, bytes(4, 0x00)),
                 "2 byte\\(s\\) programmed over unerased flash on /dev/mtd0, the first at offset 0x10002");
    // Does the same in a process that attached by directory, so the rule holds there as well as in
    // a copy of this one.
    const int status = write_in_child(b->dir(), 0x10002, bytes(4, 0x00));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    const std::vector<uint8_t> first{0xF0, 0x0F, 0x55, 0xAA, 0xFF, 0xFF};
    // The abort comes before anything is programmed: even the two bytes at 0x10004 that were still
    // erased remain 0xFF, and the counter does not move.
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0x10000, 6), first);  // nothing stored
    EXPECT_EQ(b->overprogrammed_bytes(), 0u);

    // Allowed on the board: every process only counts, and the bits are ANDed.
    b->allow_overprogram();
    EXPECT_EQ(write_in_child(b->dir(), 0x10002, bytes(4, 0x0F)), 0);
    EXPECT_EQ(b->overprogrammed_bytes(), 2u);
    // The bytes from 0x10002 on are ANDed with 0x0F: 0x55 gives 0x05, 0xAA gives 0x0A, and the two
    // erased ones become 0x0F. Only the first two were programmed before, hence a count of 2.
    const std::vector<uint8_t> anded{0xF0, 0x0F, 0x05, 0x0A, 0x0F, 0x0F};
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0x10000, 6), anded);
    // A board object opened to count only does so in its own process.
    b->allow_overprogram(false);
    EXPECT_EQ(write_in_child(b->dir(), 0x10000, bytes(1, 0x00), Overprogram::count), 0);
    // One more byte, over the 0xF0 at 0x10000. The parent sees the child's count because the
    // counter is part of the shared board state.
    EXPECT_EQ(b->overprogrammed_bytes(), 3u);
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
        // A newly opened descriptor stands at offset 0, so the page lands at the start of the
        // device without a seek.
        bool ok = fd >= 0 && board().dev_write(fd, page.data(), page.size()) == 2048;
        child->mark_bad("/dev/mtd1", 0x40000);
        // The simulated reboot only adds to a counter and returns, so the child goes on to its own
        // exit.
        board().reboot();
        child->uninstall();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The read straddles the page border: 2046 and 2047 are the last bytes the child wrote and
    // 2048 is still erased.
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
            // Calls the child object directly, so no install() is needed and board() is left
            // alone.
            int fd = child->dev_open("/dev/mtd0", O_RDWR);
            for (int i = 0; i < 64; ++i) {
                uint8_t z = 0;
                // Process k owns the bytes k * 64 to k * 64 + 63, for example 128 to 191 for k =
                // 2. One-byte writes give the four processes many chances to interleave within the
                // block.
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
    // All 4 * 64 = 256 bytes must be 0. The extra byte at 256 has to stay 0xFF, which shows that
    // no writer went too far.
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0, 257), [] {
        auto v = bytes(256, 0);
        v.push_back(0xFF);
        return v;
    }());
}

namespace {
// volatile sig_atomic_t is the type the language lets a signal handler write and the interrupted
// code read.
volatile sig_atomic_t g_alarms = 0;
void on_alarm(int) { g_alarms = g_alarms + 1; }
}  // namespace

TEST(SandboxBoard, AlarmIsScaledAndAnswersLikeAlarm) {
    // One alarm unit lasts 20 ms here and not a second, so alarm(120) stands for 2.4 s and
    // alarm(3) for 60 ms.
    auto b = BoardBuilder(Medium::nor).alarm_unit_ms(20).build();
    auto old = std::signal(SIGALRM, on_alarm);
    g_alarms = 0;
    EXPECT_EQ(board().alarm(120), 0u);
    // Replaces the first alarm and returns what was left of it. A little less than 120 units
    // remain by then, and the answer is still 120.
    EXPECT_EQ(board().alarm(3), 120u);  // 2.4 s left, answered in units
    auto start = std::chrono::steady_clock::now();
    // Polls for up to 5 s so that a missing signal fails the test and does not hang it. The limit
    // of 1000 ms below separates the scaled 60 ms from a real 3 s.
    while (g_alarms == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(g_alarms, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // Returns 0 because the previous alarm has already gone off, so there is no time left to
    // report.
    EXPECT_EQ(board().alarm(5), 0u);
    EXPECT_EQ(board().alarm(0), 5u);  // cancelled
    (void)std::signal(SIGALRM, old);

    board().sleep_seconds(3600);  // returns at once
    EXPECT_EQ(b->reboot_count(), 0u);
    board().reboot();
    EXPECT_EQ(b->reboot_count(), 1u);
}

namespace {

constexpr const char* kConfigDir = "/mnt/mtd/Config";
constexpr const char* kFile = "/mnt/mtd/Config/__tempinfo";
constexpr const char* kOther = "/mnt/mtd/Config/_infoSpecial";

std::optional<std::string> content(const SimBoard& b, const char* board_path) {
    // A missing file gives nullopt and an empty file gives "". A power cut can leave either, and
    // they must not be mixed up.
    if (!b.exists(board_path)) return std::nullopt;
    return b.read_file(board_path);
}

// The temporary files beside kFile, by content.
std::vector<std::string> temps(const SimBoard& b) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(b.dir() + kConfigDir)) {
        const std::string name = e.path().filename();
        // rfind with position 0 tests for a prefix. The dot at its end leaves out the file
        // __tempinfo itself.
        if (name.rfind("__tempinfo.", 0) == 0)
            out.push_back(b.read_file(std::string(kConfigDir) + "/" + name));
    }
    return out;
}

}  // namespace

TEST(SandboxBoard, EveryFileStepIsACutPointAndOnlyASyncedDirectoryIsDurable) {
    using Temps = std::vector<std::string>;
    // A replacement takes five steps (create a temporary file, write, fsync, rename, sync the
    // directory) and a removal two (unlink, sync the directory). steps says how many finish before
    // the power goes: with 1 of 5 there is an empty temporary file, with 4 the rename is undone
    // and both old names are back.
    struct Case {
        const char* what;
        bool replace;  // else remove
        bool had_old;
        uint64_t steps;  // steps completed before the cut
        int result;
        std::optional<std::string> after;  // the file once power is gone
        Temps temps;                       // temporary files left
    } cases[] = {
        {"before create", true, true, 0, -1, "old", {}},
        {"before write", true, true, 1, -1, "old", {""}},
        {"before fsync", true, true, 2, -1, "old", {"new!"}},
        {"before rename", true, true, 3, -1, "old", {"new!"}},
        {"renamed, before the directory sync", true, true, 4, -1, "old", {"new!"}},
        {"after the directory sync", true, true, 5, 0, "new!", {}},
        {"new name, before the directory sync", true, false, 4, -1, std::nullopt, {"new!"}},
        {"new name, after the directory sync", true, false, 5, 0, "new!", {}},
        {"remove, before unlink", false, true, 0, -1, "old", {}},
        {"removed, before the directory sync", false, true, 1, -1, "old", {}},
        {"removed, after the directory sync", false, true, 2, 0, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = BoardBuilder(Medium::nor).build();
        if (c.had_old) b->write_file(kFile, "old");
        // Steps are compared with this starting value, as the board keeps a running count from
        // before the call.
        const uint64_t before = b->file_steps();
        b->cut_power_at_file_step(c.steps);
        errno = 0;
        EXPECT_EQ(c.replace ? board().file_replace(kFile, "new!", 4) : board().file_remove(kFile), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, EIO);
        }
        // The step that was cut is not counted, so the difference is exactly the number that
        // completed.
        EXPECT_EQ(b->file_steps() - before, c.steps);
        // With every step done the cut waits for the next one.
        char buf[16];
        errno = 0;
        // A read is a file step too, so it sets off a cut that is still waiting in the cases where
        // the call had succeeded. For the others the power is gone already, and the read just
        // fails.
        EXPECT_EQ(board().file_read(kOther, buf, sizeof buf), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_FALSE(b->powered());
        EXPECT_EQ(board().dev_open("/dev/mtd0", O_RDONLY), -1);
        EXPECT_EQ(board().file_replace(kFile, "more", 4), -1);
        EXPECT_EQ(board().file_remove(kFile), -1);

        EXPECT_EQ(content(*b, kFile), c.after);
        EXPECT_EQ(temps(*b), c.temps);
        b->restart();
        // The cut has already undone what was not durable, so the restart changes nothing more.
        EXPECT_EQ(content(*b, kFile), c.after);
        // A temporary file left over by the cut must not get in the way of the next replacement.
        EXPECT_EQ(board().file_replace(kFile, "next", 4), 0);
        EXPECT_EQ(content(*b, kFile), "next");
    }
}

TEST(SandboxBoard, UndurableRemovalIsUndoneByEveryWayPowerGoes) {
    // Each power function starts with the file unlinked but the directory not synced. back is
    // false only where a later directory sync has made the removal durable.
    struct Case {
        const char* what;
        std::function<void(SimBoard&)> power;
        bool back;  // the removed file is there again
    } cases[] = {
        {"a cut program",
         [](SimBoard& b) {
             int fd = board().dev_open("/dev/mtd0", O_RDWR);
             // The power fails after 8 of the 16 bytes of a flash write, so a cut on a device also
             // takes back file changes that were not durable.
             b.cut_power_after_bytes(8);
             EXPECT_EQ(write_at(fd, 0, bytes(16, 0)), -1);
             board().dev_close(fd);
         },
         true},
        {"a cut after operations", [](SimBoard& b) { b.cut_power_after_ops(0); }, true},
        {"a cut erase",
         [](SimBoard& b) {
             int fd = board().dev_open("/dev/mtd0", O_RDWR);
             b.cut_power_in_erase(0);
             EXPECT_EQ(erase(fd, 0, 0x10000), -1);
             board().dev_close(fd);
         },
         true},
        {"a cut file write",
         [](SimBoard& b) {
             b.cut_power_after_file_bytes(1);
             EXPECT_EQ(board().file_replace(kOther, "yy", 2), -1);
         },
         true},
        {"a restart", [](SimBoard& b) { b.restart(); }, true},
        {"a cut in another process, seen at the next call",
         [](SimBoard& b) {
             // The cut is made by a child through its own board object. The parent holds no notice
             // of it until its next board call looks at the shared state.
             pid_t pid = fork();
             if (pid == 0) {
                 auto child = SimBoard::open(b.dir());
                 if (child) child->cut_power_after_ops(0);
                 _exit(child ? 0 : 1);
             }
             int status = 0;
             waitpid(pid, &status, 0);
             EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
             EXPECT_FALSE(b.exists(kFile));  // this process has not looked yet
             char buf[4];
             EXPECT_EQ(board().file_read(kOther, buf, sizeof buf), -1);
         },
         true},
        {"a cut after a later directory sync",
         [](SimBoard& b) {
             // Replacing another file syncs the same directory. That sync covers the earlier
             // unlink as well, so the cut after it can no longer undo the removal.
             EXPECT_EQ(board().file_replace(kOther, "yy", 2), 0);
             b.cut_power_after_ops(0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = BoardBuilder(Medium::nor).build();
        b->write_file(kFile, "old");
        // The unlink itself is not a sync, so it goes through, and the first sync to come is the
        // one for the directory.
        b->fail_next_file(FileOp::sync);  // the directory sync after the unlink
        errno = 0;
        EXPECT_EQ(board().file_remove(kFile), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_FALSE(b->exists(kFile));  // gone, but not for good
        c.power(*b);
        // Checked before and after the restart: the file returns when the power is lost, not when
        // it comes back.
        EXPECT_EQ(content(*b, kFile), c.back ? std::optional<std::string>("old") : std::nullopt);
        b->restart();
        EXPECT_EQ(content(*b, kFile), c.back ? std::optional<std::string>("old") : std::nullopt);
    }
}

TEST(SandboxBoard, CutFileWriteKeepsItsFirstBytes) {
    // budget counts bytes written to files. With 3, "new!" leaves "new" in the temporary file, and
    // the file itself keeps "old" because the rename was not reached.
    struct Case {
        uint64_t budget;
        int result;
        std::vector<std::string> temps;
        const char* after;
        uint64_t written;
    } cases[] = {
        {3, -1, {"new"}, "old", 3},   // the crossing write stores its first part
        {4, -1, {"new!"}, "old", 4},  // the budget met: power goes right after the write
        {100, 0, {}, "new!", 4},      // not reached
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget);
        auto b = BoardBuilder(Medium::emmc).build();
        b->write_file(kFile, "old");
        b->cut_power_after_file_bytes(c.budget);
        errno = 0;
        EXPECT_EQ(board().file_replace(kFile, "new!", 4), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, EIO);
        }
        // A budget of 100 is not used up by 4 bytes, so the call succeeds with the cut still armed
        // and the power on.
        EXPECT_EQ(b->powered(), c.result == 0);
        EXPECT_EQ(temps(*b), c.temps);
        EXPECT_EQ(b->read_file(kFile), c.after);
        // Counts what was stored and not what was asked for: 3 for the cut write of 4 bytes.
        EXPECT_EQ(b->file_bytes_written(), c.written);
    }
}

TEST(SandboxBoard, FileFaultsFailTheirStepAndKeepThePreviousFile) {
    enum class Call { replace, remove, read };
    struct Case {
        const char* what;
        std::function<void(SimBoard&)> fault;
        Call call;
        int err;                  // 0: the call works
        bool persistent = false;  // a filesystem state, not a one-shot fault
    } cases[] = {
        {"create fails", [](SimBoard& b) { b.fail_next_file(FileOp::create, EACCES); }, Call::replace,
         EACCES},
        {"write fails", [](SimBoard& b) { b.fail_next_file(FileOp::write, EIO); }, Call::replace, EIO},
        {"fsync fails", [](SimBoard& b) { b.fail_next_file(FileOp::sync, EIO); }, Call::replace, EIO},
        {"rename fails", [](SimBoard& b) { b.fail_next_file(FileOp::rename, EXDEV); }, Call::replace, EXDEV},
        {"unlink fails", [](SimBoard& b) { b.fail_next_file(FileOp::remove, EBUSY); }, Call::remove, EBUSY},
        {"read fails", [](SimBoard& b) { b.fail_next_file(FileOp::read, EIO); }, Call::read, EIO},
        {"full: replace", [](SimBoard& b) { b.set_config_fs(ConfigFs::full); }, Call::replace, ENOSPC, true},
        {"full: remove", [](SimBoard& b) { b.set_config_fs(ConfigFs::full); }, Call::remove, 0, true},
        {"full: read", [](SimBoard& b) { b.set_config_fs(ConfigFs::full); }, Call::read, 0, true},
        {"read-only: replace", [](SimBoard& b) { b.set_config_fs(ConfigFs::read_only); }, Call::replace,
         EROFS, true},
        {"read-only: remove", [](SimBoard& b) { b.set_config_fs(ConfigFs::read_only); }, Call::remove, EROFS,
         true},
        {"read-only: read", [](SimBoard& b) { b.set_config_fs(ConfigFs::read_only); }, Call::read, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = BoardBuilder(Medium::nand).build();
        // Gives the three calls one result type, so the loop can treat them alike. A read answers
        // its byte count, which is why works below is 3, the length of "old".
        auto call = [&] {
            char buf[16];
            switch (c.call) {
                case Call::replace:
                    return board().file_replace(kFile, "new!", 4);
                case Call::remove:
                    return board().file_remove(kFile);
                case Call::read:
                    return static_cast<int>(board().file_read(kFile, buf, sizeof buf));
            }
            return -2;
        };
        // This is what the file holds once the call works: the new text after a replacement,
        // nothing after a removal and the old text after a read.
        const std::optional<std::string> done = c.call == Call::replace  ? std::optional<std::string>("new!")
                                                : c.call == Call::remove ? std::nullopt
                                                                         : std::optional<std::string>("old");
        const int works = c.call == Call::read ? 3 : 0;
        b->write_file(kFile, "old");
        c.fault(*b);
        // A one-shot fault is tried once and a filesystem state twice, to show that it does not
        // wear off. Cases with err 0 skip the loop, since their call is expected to work at once.
        for (int round = 0; round < (c.persistent ? 2 : 1) && c.err != 0; ++round) {
            errno = 0;
            EXPECT_EQ(call(), -1) << round;
            EXPECT_EQ(errno, c.err) << round;
            EXPECT_EQ(content(*b, kFile), "old") << round;
            // A failure with the power on cleans up its temporary file, unlike a power cut, which
            // may leave one.
            EXPECT_TRUE(temps(*b).empty()) << round;
        }
        // The state is lifted only for the failing cases. Where err is 0 the call below still runs
        // on the full or read-only filesystem and has to succeed there.
        if (c.err != 0) b->set_config_fs(ConfigFs::ok);
        EXPECT_EQ(call(), works);
        EXPECT_EQ(content(*b, kFile), done);
        EXPECT_TRUE(b->powered());
    }

    auto b = BoardBuilder(Medium::nor).build();
    b->fail_next_file(FileOp::write, EIO, 2);
    EXPECT_EQ(board().file_replace(kFile, "a", 1), -1);
    EXPECT_EQ(board().file_replace(kFile, "b", 1), -1);
    EXPECT_EQ(board().file_replace(kFile, "c", 1), 0);
    EXPECT_EQ(b->read_file(kFile), "c");
}

TEST(SandboxBoard, FileCallsKeepTheProductionContract) {
    auto b = BoardBuilder(Medium::nor).build();
    const std::string dir = b->dir() + kConfigDir;
    // Opening a FIFO for reading normally blocks until a writer appears, so a file_read that did
    // so would hang here and not answer EINVAL.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
    b->write_file("/mnt/mtd/Config/short", "abc");
    b->write_file("/mnt/mtd/Config/long", "abcdef");
    // The target is relative, so the link resolves inside the board's own directory on the host.
    ASSERT_EQ(::symlink("short", (dir + "/link").c_str()), 0);
    struct Case {
        const char* path;
        ssize_t result;
        int err;
        const char* bytes;
        Links links = Links::follow;
    } cases[] = {
        {"/mnt/mtd/Config/missing", -1, ENOENT, ""},
        {"/mnt/mtd/Config/fifo", -1, EINVAL, ""},  // answered at once, no writer awaited
        {"/mnt/mtd/Config", -1, EINVAL, ""},
        {"/mnt/mtd/Config/short", 3, 0, "abc"},
        {"/mnt/mtd/Config/long", 4, 0, "abcd"},  // at most cap
        {"/mnt/mtd/Config/link", 3, 0, "abc"},
        {"/mnt/mtd/Config/link", -1, ELOOP, "", Links::refuse},
        {"/mnt/mtd/Config/short", 3, 0, "abc", Links::refuse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.links == Links::refuse ? " refusing links" : ""));
        char buf[4] = {};
        const uint64_t before = b->file_steps();
        errno = 0;
        EXPECT_EQ(board().file_read(c.path, buf, sizeof buf, c.links), c.result);
        EXPECT_EQ(errno, c.err);
        // buf is not terminated, and after a read of 4 bytes it is full, so the string is built
        // from the returned length.
        EXPECT_EQ(std::string(buf, c.result > 0 ? static_cast<size_t>(c.result) : 0), c.bytes);
        // A read counts as one step even when it fails, which makes it a cut point like the
        // others.
        EXPECT_EQ(b->file_steps() - before, 1u);
    }
    // An injected read fault fails either form.
    for (Links links : {Links::follow, Links::refuse}) {
        char buf[4] = {};
        b->fail_next_file(FileOp::read, EACCES);
        errno = 0;
        EXPECT_EQ(board().file_read("/mnt/mtd/Config/short", buf, sizeof buf, links), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(board().file_read("/mnt/mtd/Config/short", buf, sizeof buf, links), 3);
    }

    // Mode 0644 whatever the umask; create, write, fsync, rename, directory sync.
    const mode_t mask = ::umask(077);
    // The umask set above would turn a plain 0644 creation into 0600, so the mode check below
    // fails unless the file's mode is set regardless of it.
    uint64_t before = b->file_steps();
    EXPECT_EQ(board().file_replace(kFile, "new!", 4), 0);
    ::umask(mask);
    EXPECT_EQ(b->file_steps() - before, 5u);
    struct stat st {};
    ASSERT_EQ(::stat((b->dir() + kFile).c_str(), &st), 0);
    // 07777 keeps the permission and special bits and drops the file type that st_mode also
    // carries.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(temps(*b).empty());
    before = b->file_steps();
    // With nothing to write, one step drops out: create, fsync, rename and directory sync make 4.
    EXPECT_EQ(board().file_replace(kFile, "", 0), 0);  // no write call
    EXPECT_EQ(b->file_steps() - before, 4u);
    EXPECT_EQ(b->read_file(kFile), "");

    before = b->file_steps();
    EXPECT_EQ(board().file_remove(kFile), 0);
    EXPECT_EQ(b->file_steps() - before, 2u);
    errno = 0;
    EXPECT_EQ(board().file_remove(kFile), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A file created under its own name: create, write, fsync, directory sync.
// A cut before the fsync leaves at the name what was written (an empty file,
// a part, the whole); between the fsync and the directory sync the name
// goes, and a removal not synced before comes back; no temporary file.
TEST(SandboxBoard, CreatedFileIsCutAtEveryStep) {
    // Lets n file steps complete and cuts the next one. With 4 the whole call gets through, and
    // the cut stays armed until after it returns.
    auto at = [](uint64_t n) { return [n](SimBoard& b) { b.cut_power_at_file_step(n); }; };
    struct Case {
        const char* what;
        std::function<void(SimBoard&)> arm;
        bool removed_before;  // "old" stood at the name, removed without a sync
        int result;
        std::optional<std::string> after;
    } cases[] = {
        {"before the create", at(0), false, -1, std::nullopt},
        {"before the write", at(1), false, -1, ""},
        {"in the write", [](SimBoard& b) { b.cut_power_after_file_bytes(2); }, false, -1, "ne"},
        {"before the fsync", at(2), false, -1, "new!"},
        {"before the directory sync", at(3), false, -1, std::nullopt},
        {"after the directory sync", at(4), false, 0, "new!"},
        {"removed before, cut before the create", at(0), true, -1, "old"},
        {"removed before, cut before the fsync", at(2), true, -1, "new!"},
        {"removed before, cut before the directory sync", at(3), true, -1, "old"},
        {"removed before, after the directory sync", at(4), true, 0, "new!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = BoardBuilder(Medium::emmc).build();
        if (c.removed_before) {
            b->write_file(kFile, "old");
            // RemoveSync::later leaves out the directory sync, so "old" is gone from view but
            // would come back with a power cut.
            ASSERT_EQ(board().file_remove(kFile, varnik::platform::RemoveSync::later), 0);
        }
        // Armed after the removal, so its unlink is not counted and step 0 is the create.
        c.arm(*b);
        errno = 0;
        EXPECT_EQ(board().file_create(kFile, "new!", 4), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, EIO);
            EXPECT_FALSE(b->powered());
        }
        EXPECT_EQ(content(*b, kFile), c.after);
        b->restart();
        // "old" and "new!" compete for one name. Cut after the fsync but before the directory
        // sync, the new file loses it and the old one is back; only the full sequence settles it
        // for the new file.
        EXPECT_EQ(content(*b, kFile), c.after);
        EXPECT_TRUE(temps(*b).empty());
    }
}

// Anything at the name is refused and left as it is; a failure removes the
// file, and the removal is synced: no cut brings it back, unless that sync
// fails too (a file once synced may then come back whole).
TEST(SandboxBoard, CreatedFileTakesOnlyAFreeNameAndGoesWhenItFails) {
    {
        auto b = BoardBuilder(Medium::nor).build();
        b->write_file(kFile, "old");
        errno = 0;
        EXPECT_EQ(board().file_create(kFile, "new!", 4), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(b->read_file(kFile), "old");
        b->remove_file(kFile);
        const std::string link = b->path(kFile);
        // The link points to a file that does not exist. A create that followed it would succeed
        // and make that file, so EEXIST shows that the link itself counts as taken.
        ASSERT_EQ(::symlink(b->path(kOther).c_str(), link.c_str()), 0);
        errno = 0;
        EXPECT_EQ(board().file_create(kFile, "new!", 4), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_FALSE(b->exists(kOther));  // the link's target is not created
        struct stat st {};
        // lstat looks at the link itself, where stat would follow it to the missing target and
        // fail.
        EXPECT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    // Sync faults take a count and a number of calls to let pass. 1, 1 passes the file's fsync and
    // fails the directory sync; 2, 1 goes on to fail the sync of the removal that follows.
    struct Case {
        const char* what;
        std::function<void(SimBoard&)> fault;
        int err;
        std::optional<std::string> after_cut;
    } cases[] = {
        {"create fails", [](SimBoard& b) { b.fail_next_file(FileOp::create, EACCES); }, EACCES, std::nullopt},
        {"read-only", [](SimBoard& b) { b.set_config_fs(ConfigFs::read_only); }, EROFS, std::nullopt},
        {"full", [](SimBoard& b) { b.set_config_fs(ConfigFs::full); }, ENOSPC, std::nullopt},
        {"write fails", [](SimBoard& b) { b.fail_next_file(FileOp::write, EIO); }, EIO, std::nullopt},
        {"fsync fails", [](SimBoard& b) { b.fail_next_file(FileOp::sync, EIO); }, EIO, std::nullopt},
        {"directory sync fails", [](SimBoard& b) { b.fail_next_file(FileOp::sync, EIO, 1, 1); }, EIO,
         std::nullopt},
        {"directory sync and the removal's sync fail",
         [](SimBoard& b) { b.fail_next_file(FileOp::sync, EIO, 2, 1); }, EIO, "new!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = BoardBuilder(Medium::nand).build();
        c.fault(*b);
        errno = 0;
        EXPECT_EQ(board().file_create(kFile, "new!", 4), -1);
        EXPECT_EQ(errno, c.err);
        // In every case the name is free again straight after the failure. Whether that lasts
        // through a power loss is what after_cut records.
        EXPECT_FALSE(b->exists(kFile));
        b->set_config_fs(ConfigFs::ok);
        b->restart();
        EXPECT_EQ(content(*b, kFile), c.after_cut);
        EXPECT_TRUE(temps(*b).empty());
    }
}

// A directory sync is clean when no file step of any kind came after the
// last sync: after a create's fsync, not after a replace's rename or a
// removal.
TEST(SandboxBoard, CleanDirectorySyncsAreCountedApart) {
    auto b = BoardBuilder(Medium::emmc).build();
    auto clean = [&] { return b->clean_directory_syncs(); };
    const uint64_t dir_syncs = b->directory_syncs();
    EXPECT_EQ(board().file_create(kFile, "new!", 4), 0);
    // The create goes from its fsync straight to the directory sync, which makes that one clean.
    // The replacement and the removal below change a name in between, so the count stays at 1.
    EXPECT_EQ(clean(), 1u);
    EXPECT_EQ(board().file_replace(kFile, "more", 4), 0);
    EXPECT_EQ(board().file_remove(kFile), 0);
    EXPECT_EQ(clean(), 1u);
    // One directory sync each for the create, the replacement and the removal, clean or not.
    EXPECT_EQ(b->directory_syncs() - dir_syncs, 3u);
    // A create whose directory sync fails (counted in neither): the sync of
    // the removal that follows comes after the unlink.
    b->fail_next_file(FileOp::sync, EIO, 1, 1);
    EXPECT_EQ(board().file_create(kFile, "new!", 4), -1);
    EXPECT_EQ(clean(), 1u);
    // Of the two syncs attempted here, the failed one is left out and the one after the unlink
    // counts, which takes the total from 3 to 4.
    EXPECT_EQ(b->directory_syncs() - dir_syncs, 4u);
}

// What the power-loss runner measures and replays: the counts and logs of
// what reached the medium, and a cut program that repeats alone, as it ran
// after other cuts, once the cut seed is set again.
TEST(SandboxBoard, MediumCountsAndSeededCutsRepeatAlone) {
    {
        auto b = BoardBuilder(Medium::nor).build();
        int fd = board().dev_open("/dev/mtd0", O_RDWR);
        const uint64_t ops = b->device_ops(), bytes0 = b->medium_bytes_written(), erases = b->erases_done();
        b->clear_program_log();
        ASSERT_EQ(erase(fd, 0x10000, 0x10000), 0);
        ASSERT_EQ(write_at(fd, 0x10000, bytes(1000, 0x11)), 1000);
        ASSERT_EQ(write_at(fd, 0x11000, bytes(24, 0x22)), 24);
        // One erase and two writes. The seeks made by the helpers are not counted.
        EXPECT_EQ(b->device_ops() - ops, 3u);
        EXPECT_EQ(b->erases_done() - erases, 1u);
        // 1000 + 24 = 1024; the erase adds nothing to the bytes written. The log below keeps one
        // length for each program, in order.
        EXPECT_EQ(b->medium_bytes_written() - bytes0, 1024u);
        EXPECT_EQ(b->program_log(), (std::vector<uint64_t>{1000, 24}));
        EXPECT_FALSE(b->overprogram_allowed());
        b->allow_overprogram();
        EXPECT_TRUE(b->overprogram_allowed());
        board().dev_close(fd);
    }
    {
        // eMMC: a buffered write is an operation; the medium sees the
        // writeback, one program of whole sectors.
        auto b = BoardBuilder(Medium::emmc).build();
        int fd = board().dev_open("/dev/mmcblk0p1", O_RDWR);
        b->clear_program_log();
        const uint64_t ops = b->device_ops();
        ASSERT_EQ(write_at(fd, 0x10100, bytes(0x300, 0x33)), 0x300);
        EXPECT_TRUE(b->program_log().empty());
        ASSERT_EQ(board().dev_fsync(fd), 0);
        // The buffered write is the one operation. The fsync is not counted as one, although it is
        // what reaches the medium.
        EXPECT_EQ(b->device_ops() - ops, 1u);
        // 0x10100 to 0x103FF touches the sectors at 0x10000 and 0x10200, so 0x400 bytes are
        // programmed for the 0x300 that were written.
        EXPECT_EQ(b->program_log(), (std::vector<uint64_t>{0x400}));
        board().dev_close(fd);
    }
    {
        auto b = BoardBuilder(Medium::nor).build();
        b->raw_write("/dev/mtd0", 0x10000, pattern(0x10000, 29, 0x5F));
        auto cut_at = [&](uint64_t budget) {
            b->restart();
            // Each round starts from erased bytes, both to make the results comparable and because
            // this board ends a writer that programs over unerased flash.
            b->raw_fill("/dev/mtd0", 0x10000, 0x1000, 0xFF);
            int fd = board().dev_open("/dev/mtd0", O_RDWR);
            b->cut_power_after_bytes(budget);
            EXPECT_EQ(write_at(fd, 0x10000, pattern(0x1000, 13, 7)), -1);
            board().dev_close(fd);
            return b->raw_read("/dev/mtd0", 0x10000, 0x1000);
        };
        b->set_cut_seed(5);
        const auto alone = cut_at(0x700);
        // Setting the seed also starts the count of cut programs again. The cuts at 0x300 and
        // 0x900 then move it on by two before 0x700 is repeated.
        b->set_cut_seed(5);
        cut_at(0x300);
        cut_at(0x900);
        const auto after_others = cut_at(0x700);
        EXPECT_NE(after_others, alone);  // the count of cut programs seeds the bits
        b->set_cut_seed(5);
        EXPECT_EQ(cut_at(0x700), alone);
        b->set_cut_seed(6);
        EXPECT_NE(cut_at(0x700), alone);
    }
}
