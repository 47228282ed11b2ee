// SPDX-License-Identifier: MIT
// Writing a slot: the read-modify-write of the erase block on NOR, NAND and
// eMMC, the order of device calls and lock requests, and every failure path
// with its aligned and unaligned line numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "flash/redo.h"
#include "flash/slot_writer.h"
#include "record/state.h"
#include "sandbox/sim_board.h"
#include "support/flash_helpers.h"
#include "varnik/varnik.h"

using namespace varnik::sandbox;
using varnik::testing::captured;
using varnik::testing::pattern_record;
using varnik::testing::stderr_line;
using Kind = JournalEntry::Kind;

namespace {

const std::string kNor = "LibVarnik : eBootType:0.\n";
const std::string kNoDriver =
    stderr_line("flashLock", 45, "at Flash_setPasswdByFd() KQMTD_GETLOCKVERSION Failed");
const std::string kDriver = "LibVarnik : at Flash_getLockVersion() version:0x2!\n";

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
    return v;
}

// The record decoded from the image slot bytes at `at`, or empty.
std::vector<uint8_t> decoded(const SimBoard& b, const std::string& dev, uint64_t at) {
    auto image = b.raw_read(dev, at, 1024);
    std::vector<uint8_t> rec(128);
    if (image.size() != 1024 || CryptoDecryptFlashData(image.data(), rec.data()) != 0) return {};
    return rec;
}

std::vector<uint8_t> rec_bytes(uint8_t seed) {
    auto r = pattern_record(seed);
    return {r.begin(), r.end()};
}

size_t count(const SimBoard& b, unsigned long request) {
    size_t n = 0;
    for (auto& e : b.ioctls()) n += e.request == request;
    return n;
}

size_t count(const SimBoard& b, Kind kind) {
    size_t n = 0;
    for (auto& e : b.journal()) n += e.kind == kind;
    return n;
}

int write_record(uint8_t seed, varnik::testing::Output* o = nullptr) {
    auto rec = pattern_record(seed);
    int rc = -2;
    auto out = captured([&] { rc = SetHWIDToKQmtd(rec.data(), 128); });
    if (o != nullptr) *o = out;
    return rc;
}

}  // namespace

TEST(FlashWriter, BlockGeometry) {
    using varnik::flash::block_geometry;
    struct Case {
        uint32_t end, block, distance;
        bool aligned;
        int64_t start, offset;
    } cases[] = {
        {0x30000, 0x10000, 1024, true, 0x20000, 0xFC00},  {0x10400, 0x10000, 1024, false, 0x10000, 0},
        {0x10400, 0x10000, 1920, false, 0x10000, -896},  // the slot would begin before its block
        {0x2FC00, 0x10000, 1920, false, 0x20000, 0xF480}, {0x60000, 0x20000, 2048, true, 0x40000, 0x1F800},
        {0, 0x10000, 1024, true, -0x10000, 0xFC00},  // an unparsable area end: S before the device
    };
    for (const Case& c : cases) {
        auto g = block_geometry(c.end, c.block, c.distance);
        EXPECT_EQ(g.aligned, c.aligned) << std::hex << c.end;
        EXPECT_EQ(g.start, c.start) << std::hex << c.end;
        EXPECT_EQ(g.offset, c.offset) << std::hex << c.end;
    }
}

TEST(FlashWriter, NorRewritesOnlyTheSlotOfItsBlock) {
    // 256 KiB boot partition on 16 MiB, 64 KiB blocks: E = 0x30000.
    auto b = BoardBuilder(Medium::nor).protection().build();
    const auto before = pattern(0x12000, 3);  // 0x1F000 - 0x30FFF, beyond the block on both sides
    b->raw_write("/dev/mtd0", 0x1F000, before);

    varnik::testing::Output o;
    ASSERT_EQ(write_record(7, &o), 0);
    EXPECT_EQ(o.err, kNor + kDriver);
    EXPECT_EQ(o.out, "");

    auto after = b->raw_read("/dev/mtd0", 0x1F000, 0x12000);
    const size_t slot = 0x2FC00 - 0x1F000;
    for (size_t i = 0; i < after.size(); ++i) {
        if (i >= slot && i < slot + 1024) continue;
        ASSERT_EQ(after[i], before[i]) << std::hex << 0x1F000 + i;
    }
    EXPECT_EQ(decoded(*b, "/dev/mtd0", 0x2FC00), rec_bytes(7));
    EXPECT_TRUE(b->unlocked_regions("/dev/mtd0").empty());  // locked again

    // The order of the device calls and the lock requests, byte for byte.
    const auto j = b->journal();
    std::vector<Kind> kinds;
    for (auto& e : j) kinds.push_back(e.kind);
    EXPECT_EQ(kinds,
              (std::vector<Kind>{Kind::open, Kind::ioctl, Kind::lseek, Kind::read, Kind::lseek, Kind::ioctl,
                                 Kind::ioctl, Kind::ioctl, Kind::ioctl, Kind::lseek, Kind::write, Kind::ioctl,
                                 Kind::ioctl, Kind::lseek, Kind::read, Kind::fsync, Kind::close}));
    EXPECT_EQ(j[0].device, "/dev/mtd0");
    for (size_t i : {2, 4, 9, 13}) EXPECT_EQ(j[i].offset, 0x20000u) << i;
    for (size_t i : {3, 10, 14}) EXPECT_EQ(j[i].length, 0x10000u) << i;
    const auto io = b->ioctls();
    const uint32_t pw = io[1].word();
    const std::vector<std::pair<unsigned long, std::vector<uint8_t>>> expected = {
        {0x40084DA0, {}},
        {0x40044DA1, io[1].arg},
        {0x40044DA2, {uint8_t(pw), uint8_t(pw >> 8), uint8_t(pw >> 16), uint8_t(pw >> 24)}},
        {0x40104DA6, region_bytes(0x20000, 0x10000)},
        {0x40104D14, region_bytes(0x20000, 0x10000)},
        {0x40104DA5, region_bytes(0x20000, 0x10000)},
        {0x40044DA2, {0, 0, 0, 0}},
    };
    std::vector<std::pair<unsigned long, std::vector<uint8_t>>> got;
    for (auto& e : io) got.emplace_back(e.request, e.arg);
    EXPECT_EQ(got, expected);

    // Shared state is the callers' business.
    EXPECT_EQ(g_cryptotype, -1);
}

TEST(FlashWriter, WithoutTheLockDriverAndWithAProtectedBoard) {
    auto plain = BoardBuilder(Medium::nor).build();
    varnik::testing::Output o;
    ASSERT_EQ(write_record(8, &o), 0);
    EXPECT_EQ(o.err, kNor + kNoDriver);
    EXPECT_EQ(count(*plain, 0x40104DA6), 0u);  // no unlock or lock request
    EXPECT_EQ(count(*plain, 0x40104DA5), 0u);
    EXPECT_EQ(decoded(*plain, "/dev/mtd0", 0x2FC00), rec_bytes(8));
}

TEST(FlashWriter, EmmcWritesAtTheBlockStartWithoutErase) {
    auto b = BoardBuilder(Medium::emmc).area_end("0x20800").protection().build();  // E = 0x10400
    const auto before = pattern(0x10000, 9);
    b->raw_write("/dev/mmcblk0p1", 0x10000, before);
    varnik::testing::Output o;
    ASSERT_EQ(write_record(9, &o), 0);
    EXPECT_EQ(o.err, "LibVarnik : eBootType:1.\n" + kNoDriver);
    EXPECT_EQ(decoded(*b, "/dev/mmcblk0p1", 0x10000), rec_bytes(9));
    auto after = b->raw_read("/dev/mmcblk0p1", 0x10000, 0x10000);
    EXPECT_TRUE(std::equal(after.begin() + 1024, after.end(), before.begin() + 1024));
    EXPECT_EQ(count(*b, 0x40104D14), 0u);  // no erase request
    EXPECT_EQ(b->ioctls().size(), 1u);     // only the version query
    EXPECT_EQ(b->journal().front().device, "/dev/mmcblk0p1");

    // Kind 2 would begin 896 bytes before the block: refused untouched.
    b->clear_journal();
    std::vector<uint8_t> ext(896, 0x11);
    int rc = -2;
    o = captured([&] { rc = SetHWIDDateToKQmtdByType(2, ext.data(), 896); });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(b->journal().empty());
    EXPECT_EQ(o.out, "");
}

// On eMMC a write is stored only by an fsync that worked. A failed fsync is
// a failed write, and what a later read answers is the old record: the
// medium kept it, and the page cache must not keep answering the new one.
TEST(FlashWriter, EmmcFailedFsyncIsAFailureAndReadsStayOld) {
    auto b = BoardBuilder(Medium::emmc).area_end("0x20800").build();  // image at 0x10000
    ASSERT_EQ(write_record(20), 0);
    b->fail_next(Op::sync, EIO);
    varnik::testing::Output o;
    EXPECT_EQ(write_record(21, &o), -1);
    EXPECT_NE(o.err.find(stderr_line("crypto", 1115, "fsync fail")), std::string::npos) << o.err;
    std::vector<uint8_t> image(1024);
    captured([&] { EXPECT_EQ(GetHWIDFromKQmtd(0, image.data(), 1024), 0); });
    EXPECT_EQ(std::vector<uint8_t>(g_hwid.bytes, g_hwid.bytes + 128), rec_bytes(20))
        << "read through the cache";
    EXPECT_EQ(decoded(*b, "/dev/mmcblk0p1", 0x10000), rec_bytes(20)) << "on the medium";
    b->restart();
    EXPECT_EQ(decoded(*b, "/dev/mmcblk0p1", 0x10000), rec_bytes(20));
    EXPECT_FALSE(b->exists(varnik::testing::kRedoPath));
}

TEST(FlashWriter, NandWritesTheFirstGoodBlock) {
    struct Case {
        std::vector<uint32_t> bad;
        std::string out;
        uint64_t block;
    } cases[] = {
        {{}, "", 0},
        {{0}, "FlashAddr: 0x0 is <Bad Block, Skip>.\n", 0x20000},
        {{0, 1}, "FlashAddr: 0x0 is <Bad Block, Skip>.\nFlashAddr: 0x20000 is <Bad Block, Skip>.\n", 0x40000},
    };
    for (const Case& c : cases) {
        BoardBuilder builder(Medium::nand);
        for (uint32_t blk : c.bad) builder.bad_block("priv", blk);
        auto b = builder.build();
        varnik::testing::Output o;
        ASSERT_EQ(write_record(10, &o), 0) << c.bad.size();
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(decoded(*b, "/dev/mtd1", c.block + 0x20000 - 1024), rec_bytes(10));
        for (auto& e : b->ioctls()) {
            if (e.request == 0x40104D14) {
                EXPECT_EQ(e.arg, region_bytes(c.block, 0x20000));
            }
        }
        EXPECT_EQ(count(*b, 0x40104D14), 1u);

        // The reader finds it again at the same place.
        std::vector<uint8_t> image(1024);
        g_cryptotype = -1;
        captured([&] { EXPECT_EQ(GetHWIDFromKQmtd(0, image.data(), 1024), 0); });
        EXPECT_EQ(std::memcmp(g_hwid.bytes, rec_bytes(10).data(), 128), 0);
    }
    auto all_bad = BoardBuilder(Medium::nand)
                       .partition("boot", 0x100000, 0x20000)
                       .partition("priv", 0x40000, 0x20000)
                       .bad_block("priv", 0)
                       .bad_block("priv", 1)
                       .build();
    varnik::testing::Output o;
    EXPECT_EQ(write_record(11, &o), -1);
    EXPECT_EQ(o.out, "FlashAddr: 0x0 is <Bad Block, Skip>.\nFlashAddr: 0x20000 is <Bad Block, Skip>.\n");
    EXPECT_EQ(count(*all_bad, Kind::write), 0u);
    EXPECT_EQ(all_bad->journal().back().kind, Kind::close);
}

TEST(FlashWriter, FailurePathsAlignedAndUnaligned) {
    // Aligned: E = 0x30000 from the fallback rule. Unaligned: E = 0x2FC00.
    // A failed erase is never followed by a write, the retry after a failed
    // write erases first in both cases, and every -1 leaves the old block.
    struct Fault {
        Op op;
        int count;
        int skip;
    };
    using Lines = std::vector<std::pair<int, const char*>>;  // "crypto" lines after the boot medium
    const char* rolled_back = "old block written back to /dev/mtd0";
    struct Case {
        const char* what;
        std::vector<Fault> faults;
        int rc;
        Lines aligned_lines, unaligned_lines;
        size_t erases, writes;
    } cases[] = {
        {"seek to the block", {{Op::seek, 1, 0}}, -1, {{948, "lseek fail"}}, {{1031, "lseek fail"}}, 0, 0},
        {"read of the block", {{Op::read, 1, 0}}, -1, {{955, "read fail"}}, {{1038, "read fail"}}, 0, 0},
        {"seek after the copy", {{Op::seek, 1, 1}}, -1, {{965, "lseek fail"}}, {{1047, "lseek fail"}}, 0, 0},
        {"erase", {{Op::erase, 1, 0}}, -1, {{982, "MEMERASE fail"}}, {{1063, "MEMERASE fail"}}, 1, 0},
        {"seek before the write", {{Op::seek, 1, 2}}, 0, {{989, "lseek fail"}}, {{1070, "lseek fail"}}, 1, 1},
        {"first write", {{Op::write, 1, 0}}, 0, {}, {}, 2, 2},
        {"both writes",
         {{Op::write, 2, 0}},
         -1,
         {{1017, "write fail"}, {1129, rolled_back}},
         {{1081, "write fail"}, {1129, rolled_back}},
         3,
         3},
        {"first write and the retry's erase",
         {{Op::write, 1, 0}, {Op::erase, 1, 1}},
         -1,
         {{1003, "MEMERASE fail"}, {1129, rolled_back}},
         {{1003, "MEMERASE fail"}, {1129, rolled_back}},
         3,
         2},
        {"read-back", {{Op::read, 1, 1}}, -1, {{1129, rolled_back}}, {{1129, rolled_back}}, 2, 2},
    };
    for (const Case& c : cases) {
        for (bool aligned : {true, false}) {
            BoardBuilder builder(Medium::nor);
            if (!aligned) builder.area_end("0x5F800");
            auto b = builder.build();
            b->raw_write("/dev/mtd0", 0x20000, pattern(0x10000, 5));  // so that an erased block shows
            const uint64_t at = aligned ? 0x2FC00 : 0x2F800;
            const auto before = b->raw_read("/dev/mtd0", 0x20000, 0x10000);
            for (const Fault& f : c.faults) b->fail_next(f.op, EIO, f.count, f.skip);
            varnik::testing::Output o;
            EXPECT_EQ(write_record(12, &o), c.rc) << c.what << (aligned ? " aligned" : " unaligned");
            std::string expected = kNor + kNoDriver;
            for (const auto& [line, text] : aligned ? c.aligned_lines : c.unaligned_lines) {
                expected += stderr_line("crypto", line, text);
            }
            EXPECT_EQ(o.err, expected) << c.what << (aligned ? " aligned" : " unaligned");
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(count(*b, 0x40104D14), c.erases) << c.what;
            EXPECT_EQ(count(*b, Kind::write), c.writes) << c.what;
            EXPECT_EQ(b->journal().back().kind, Kind::close) << c.what;
            EXPECT_EQ(b->overprogrammed_bytes(), 0u) << c.what;
            if (c.rc == 0) {
                EXPECT_EQ(decoded(*b, "/dev/mtd0", at), rec_bytes(12)) << c.what;
            } else {
                EXPECT_EQ(b->raw_read("/dev/mtd0", 0x20000, 0x10000), before) << c.what;
            }
            EXPECT_FALSE(b->exists(varnik::testing::kRedoPath)) << c.what;
        }
    }
}

TEST(FlashWriter, ReadBackComparesTheWholeBlock) {
    // Bytes that did not land as written, well away from the first four, in
    // a block whose every page holds data (the writer programs only those).
    const auto busy = pattern(0x10000, 3);
    for (uint64_t at : {0x20000ull + 0x100, 0x2FC00ull + 600, 0x2FFFFull}) {
        auto b = BoardBuilder(Medium::nor).protection().build();
        b->raw_write("/dev/mtd0", 0x20000, busy);
        b->flip_bits(FlipMode::on_write, "/dev/mtd0", at, 1, 0x04);
        varnik::testing::Output o;
        EXPECT_EQ(write_record(13, &o), -1) << std::hex << at;
        // The old block's roll-back fails its read-back as well and stays in
        // the redo copy for the next start.
        EXPECT_EQ(o.err, kNor + kDriver + stderr_line("crypto", 1113, "memcmp write eer fail!") +
                             stderr_line("crypto", 1131, "old block left for the next start"));
        EXPECT_TRUE(b->unlocked_regions("/dev/mtd0").empty());
    }
    // A write that stored only its first part is caught by the retry.
    auto b = BoardBuilder(Medium::nor).build();
    b->raw_write("/dev/mtd0", 0x20000, busy);
    b->short_next(Op::write, 0x8000);
    EXPECT_EQ(write_record(14), 0);
    EXPECT_EQ(count(*b, Kind::write), 2u);
    EXPECT_EQ(decoded(*b, "/dev/mtd0", 0x2FC00), rec_bytes(14));
}

TEST(FlashWriter, LocationAndOpenFailures) {
    struct Case {
        const char* what;
        bool boot_partition;
        int area_end;  // 0 none, 1 a file, 2 a file that cannot be opened
        bool device;
        std::string err;
    } cases[] = {
        {"no area-end file, no boot partition", false, 0, true,
         kNor + stderr_line("crypto", 807, "GetUbootInfo fail")},
        {"unopenable area-end file, no boot partition", false, 2, true,
         kNor + stderr_line("crypto", 819, "GetUbootInfo fail")},
        {"area-end file, no boot partition", false, 1, true, kNor},
        {"no device", true, 0, false, kNor + stderr_line("crypto", 902, "open fail")},
        {"unparsable area end", true, 3, true, kNor + kNoDriver + stderr_line("crypto", 948, "lseek fail")},
    };
    for (const Case& c : cases) {
        BoardBuilder builder(Medium::nor);
        if (!c.boot_partition)
            builder.partition("kernel", 0x40000, 0x10000).partition("rootfs", 0xFC0000, 0x10000);
        if (c.area_end == 1) builder.area_end("0x60000");
        if (c.area_end == 3) builder.area_end("60000");
        if (!c.device) builder.without_device("/dev/mtd0");
        auto b = builder.build();
        int sock = c.area_end == 2 ? varnik::testing::make_unopenable(b->path("/sbin/envext")) : -1;
        varnik::testing::Output o;
        EXPECT_EQ(write_record(15, &o), -1) << c.what;
        EXPECT_EQ(o.err, c.err) << c.what;
        EXPECT_EQ(count(*b, Kind::write), 0u);
        if (sock >= 0) ::close(sock);
    }
}

TEST(FlashWriter, RefusesDataOutsideItsSlot) {
    auto b = BoardBuilder(Medium::nor).build();
    std::vector<uint8_t> data(1100, 0x21);
    struct Case {
        uint32_t kind;
        uint32_t len;
        int rc;
    } cases[] = {{3, 16, -1}, {0xFFFFFFFF, 16, -1}, {1, 1025, -1}, {2, 897, -1}, {1, 1024, 0}, {2, 896, 0}};
    for (const Case& c : cases) {
        b->clear_journal();
        int rc = -2;
        auto o = captured([&] { rc = SetHWIDDateToKQmtdByType(c.kind, data.data(), c.len); });
        EXPECT_EQ(rc, c.rc) << c.kind << " " << c.len;
        if (c.rc == -1) {
            EXPECT_TRUE(b->journal().empty());
            EXPECT_EQ(o.err, "");
        }
    }
    EXPECT_EQ(SetHWIDDateToKQmtdByType(1, nullptr, 4), -1);
    EXPECT_EQ(SetHWIDToKQmtd(nullptr, 128), -1);

    // Kind 1 then kind 2: each lands at its distance from E, kind 2 over the
    // end of kind 1's span, and the reader answers them.
    std::vector<uint8_t> spare(1024), back(1024);
    for (size_t i = 0; i < spare.size(); ++i) spare[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(SetHWIDDateToKQmtdByType(1, spare.data(), 1024), 0);
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0x30000 - 2048, 1024), spare);
    ASSERT_EQ(SetHWIDDateToKQmtdByType(2, data.data(), 10), 0);
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0x30000 - 1920, 10), std::vector<uint8_t>(10, 0x21));
    ASSERT_EQ(GetHWIDDateFromKQmtdByType(0, 1, back.data(), 1024), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 128, spare.begin()));  // before kind 2's span
    EXPECT_EQ(back[128], 0x21);
}

TEST(FlashWriter, PowerCutBetweenEraseAndWriteIsCompletedAtTheNextReplay) {
    auto b = BoardBuilder(Medium::nor).build();
    ASSERT_EQ(write_record(16), 0);
    b->cut_power_after_ops(1);  // the erase completes, nothing after it
    EXPECT_EQ(write_record(17), -1);
    b->restart();
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0x2FC00, 1024), std::vector<uint8_t>(1024, 0xFF));
    ASSERT_TRUE(b->exists(varnik::testing::kRedoPath));
    varnik::testing::Output o = captured([] { EXPECT_EQ(varnik::flash::replay_write_ahead(), 0); });
    EXPECT_EQ(o.err, kNor + kNoDriver + stderr_line("crypto", 1127, "redo copy written to /dev/mtd0"));
    EXPECT_EQ(decoded(*b, "/dev/mtd0", 0x2FC00), rec_bytes(17));
    EXPECT_FALSE(b->exists(varnik::testing::kRedoPath));
}

namespace {

// The NOR board's identity block (0x20000, 64 KiB on /dev/mtd0): other data
// from `fill`, and the record image of pattern_record(seed) at 0xFC00.
std::vector<uint8_t> identity_block(uint8_t seed, uint8_t fill) {
    auto block = pattern(0x10000, fill);
    const auto rec = pattern_record(seed);
    EXPECT_EQ(CryptoEncryptFlashData(rec.data(), block.data() + 0xFC00), 0);
    return block;
}

}  // namespace

// What the block holds when a redo copy is found decides what the replay
// does: a cut rewrite is completed whatever the cut left, a copy from
// another board or for another block changes nothing, and no copy makes
// the replay change bytes outside the identity area that the block still
// holds as they were.
TEST(FlashWriter, ReplayDecidesFromWhatTheBlockHolds) {
    using varnik::testing::kRedoPath;
    const auto old_block = identity_block(20, 5);
    const auto new_block = identity_block(21, 5);
    auto torn = new_block;
    std::fill(torn.begin() + 0x8000, torn.end(), 0xFF);
    // A copy planted with other data for the rest of the block: only its
    // identity area (the 2048 bytes before the area end) may land.
    const auto planted = identity_block(21, 9);
    const auto other_board = identity_block(22, 5);  // the image's filler differs from call to call
    auto planted_result = old_block;
    std::copy(planted.begin() + 0xF800, planted.end(), planted_result.begin() + 0xF800);
    const std::string replayed = stderr_line("crypto", 1127, "redo copy written to /dev/mtd0");
    struct Case {
        const char* what;
        std::vector<uint8_t> on_flash, copy;
        const char* device;
        bool torn_copy;
        std::vector<uint8_t> after;
        std::string line;
    } cases[] = {
        {"cut after the erase", std::vector<uint8_t>(0x10000, 0xFF), new_block, "/dev/mtd0", false, new_block,
         replayed},
        {"cut in the program", torn, new_block, "/dev/mtd0", false, new_block, replayed},
        {"cut before the erase", old_block, new_block, "/dev/mtd0", false, new_block, replayed},
        {"cut after the read-back", new_block, new_block, "/dev/mtd0", false, new_block, ""},
        {"planted with other data", old_block, planted, "/dev/mtd0", false, planted_result, replayed},
        {"another board's", other_board, new_block, "/dev/mtd0", false, other_board,
         stderr_line("crypto", 1124, "redo copy kept aside: the block holds another record")},
        {"another device's", std::vector<uint8_t>(0x10000, 0xFF), new_block, "/dev/mtd3", false,
         std::vector<uint8_t>(0x10000, 0xFF),
         stderr_line("crypto", 1125, "redo copy for another block kept aside")},
        {"torn copy", std::vector<uint8_t>(0x10000, 0xFF), new_block, "/dev/mtd0", true,
         std::vector<uint8_t>(0x10000, 0xFF), stderr_line("crypto", 1123, "torn redo copy removed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = BoardBuilder(Medium::nor).build();
        b->raw_write("/dev/mtd0", 0x20000, c.on_flash);
        const auto h = varnik::flash::make_redo_header(c.device, 0x20000, 0x10000, 0xF800, 0x10000,
                                                       old_block.data(), c.copy.data());
        ASSERT_EQ(varnik::flash::save_redo(h, old_block.data() + 0xF800, c.copy.data()), 0);
        if (c.torn_copy) b->write_file(kRedoPath, b->read_file(kRedoPath).substr(0, 40000));
        varnik::testing::Output o = captured([] { EXPECT_EQ(varnik::flash::replay_write_ahead(), 0); });
        EXPECT_EQ(o.err, kNor + kNoDriver + c.line);
        const auto now = b->raw_read("/dev/mtd0", 0x20000, 0x10000);
        EXPECT_TRUE(now == c.after) << std::hex
                                    << std::mismatch(now.begin(), now.end(), c.after.begin()).first -
                                           now.begin();
        EXPECT_FALSE(b->exists(kRedoPath));
        EXPECT_EQ(b->overprogrammed_bytes(), 0u);
    }

    // A writer completes a pending copy before its own rewrite.
    auto b = BoardBuilder(Medium::nor).build();
    b->raw_write("/dev/mtd0", 0x20000, std::vector<uint8_t>(0x10000, 0xFF));
    const auto h = varnik::flash::make_redo_header("/dev/mtd0", 0x20000, 0x10000, 0xF800, 0x10000,
                                                   old_block.data(), new_block.data());
    ASSERT_EQ(varnik::flash::save_redo(h, old_block.data() + 0xF800, new_block.data()), 0);
    ASSERT_EQ(SetHWIDDateToKQmtdByType(1, std::vector<uint8_t>(16, 0x42).data(), 16), 0);
    auto expected = new_block;
    std::fill(expected.begin() + 0xF800, expected.begin() + 0xF810, 0x42);
    EXPECT_EQ(b->raw_read("/dev/mtd0", 0x20000, 0x10000), expected);
    EXPECT_FALSE(b->exists(kRedoPath));
}

// On NAND a block that went bad after the copy was saved moves the area to
// the next good block: the copy's identity area is patched into that block,
// as the writer itself would, and the block's other bytes stay its own.
TEST(FlashWriter, ReplayFollowsTheGoodBlockSearch) {
    auto b = BoardBuilder(Medium::nand).bad_block("priv", 0).build();
    auto block = pattern(0x20000, 3);
    const auto rec = pattern_record(23);
    ASSERT_EQ(CryptoEncryptFlashData(rec.data(), block.data() + 0x20000 - 1024), 0);
    const auto good = pattern(0x20000, 9);
    b->raw_write("/dev/mtd1", 0x20000, good);
    const auto h = varnik::flash::make_redo_header("/dev/mtd1", 0, 0x20000, 0x20000 - 2048, 0x20000,
                                                   block.data(), block.data());
    ASSERT_EQ(varnik::flash::save_redo(h, block.data() + 0x20000 - 2048, block.data()), 0);
    varnik::testing::Output o = captured([] { EXPECT_EQ(varnik::flash::replay_write_ahead(), 0); });
    EXPECT_EQ(o.out, "FlashAddr: 0x0 is <Bad Block, Skip>.\n");
    auto expected = good;
    std::copy(block.end() - 2048, block.end(), expected.end() - 2048);
    EXPECT_EQ(b->raw_read("/dev/mtd1", 0x20000, 0x20000), expected);
    EXPECT_FALSE(b->exists(varnik::testing::kRedoPath));
}

// After an erase only the pages that hold data are programmed (an erased
// page programmed with 0xFF changes nothing), in ascending order; a block
// device gets only the sectors that change. What the block holds at the end
// is the same.
TEST(FlashWriter, ProgramsOnlyWhatMustBeProgrammed) {
    struct Case {
        Medium medium;
        const char* device;
        uint64_t block_start;
        uint32_t block;
        uint64_t image_at;
        uint64_t written;  // bytes a record burn on an otherwise blank block writes
    } cases[] = {
        {Medium::nor, "/dev/mtd0", 0x20000, 0x10000, 0x2FC00, 1024},        // four 256-byte pages
        {Medium::nand, "/dev/mtd1", 0x0, 0x20000, 0x1FC00, 2048},           // the last 2 KiB page
        {Medium::emmc, "/dev/mmcblk0p1", 0x10000, 0x10000, 0x1FC00, 1024},  // two sectors
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.medium));
        auto b = BoardBuilder(c.medium).build();
        if (c.medium == Medium::emmc) b->raw_fill(c.device, c.block_start, c.block, 0xFF);
        ASSERT_EQ(write_record(15), 0);
        auto written = [&] {
            uint64_t n = 0, last = 0;
            for (auto& e : b->journal()) {
                if (e.kind != Kind::write || e.device != c.device) continue;
                EXPECT_GE(e.offset, last);  // ascending
                last = e.offset;
                n += e.length;
            }
            return n;
        };
        EXPECT_EQ(written(), c.written);
        EXPECT_EQ(decoded(*b, c.device, c.image_at), rec_bytes(15));
        const auto block = b->raw_read(c.device, c.block_start, c.block);
        EXPECT_TRUE(std::all_of(block.begin(), block.begin() + (c.image_at - c.block_start),
                                [](uint8_t v) { return v == 0xFF; }));
        // A second burn of another record writes the same pages again, and no more.
        b->clear_journal();
        ASSERT_EQ(write_record(16), 0);
        EXPECT_EQ(written(), c.written);
        EXPECT_EQ(decoded(*b, c.device, c.image_at), rec_bytes(16));
    }
}
