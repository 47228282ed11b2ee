// SPDX-License-Identifier: MIT
// Reading the slots: placement, the record image's magic and decoding, the
// tolerant flag, the NAND good-block search and every message of the reader.
#include <gtest/gtest.h>

#include <cstring>

#include "record/state.h"
#include "sandbox/sim_board.h"
#include "support/flash_helpers.h"
#include "varnik/varnik.h"

using namespace varnik::sandbox;
using varnik::testing::captured;
using varnik::testing::pattern_record;
using varnik::testing::stderr_line;

namespace {

// Finding the area logs the boot medium once. The tests compare the whole of standard error with
// this line, so any extra message from the reader makes them fail.
const std::string kNorLine = "LibVarnik : eBootType:0.\n";
const std::string kNandLine = "LibVarnik : eBootType:2.\n";

// Makes the 1024-byte flash image of a pattern record with the library's own encoder. Calling
// pattern_record again with the same seed gives the plain record to compare the decoded one with.
std::vector<uint8_t> encoded(uint8_t seed) {
    auto rec = pattern_record(seed);
    std::vector<uint8_t> image(1024);
    EXPECT_EQ(CryptoEncryptFlashData(rec.data(), image.data()), 0);
    return image;
}

// The reader reports through globals as well as through its result, so they are reset before each
// test. A fill of 0x33 marks a record that nothing has decoded into, and -1 a g_cryptotype that
// has not been set. GoogleTest builds a new fixture object per test, so buf starts as 0xEE each
// time.
class FlashReader : public ::testing::Test {
protected:
    void SetUp() override {
        g_cryptotype = -1;
        std::memset(g_hwid.bytes, 0x33, sizeof g_hwid.bytes);
    }
    static bool hwid_untouched() {
        for (uint8_t b : g_hwid.bytes) {
            if (b != 0x33) return false;
        }
        return true;
    }
    std::vector<uint8_t> buf = std::vector<uint8_t>(1024, 0xEE);
};

}  // namespace

TEST_F(FlashReader, RecordImageDecodesIntoTheStoredRecord) {
    // Default NOR board: 256 KiB boot partition on 16 MiB, E = 0x30000.
    auto b = BoardBuilder(Medium::nor).build();
    auto image = encoded(1);
    // The record image occupies the last 1024 bytes before E, here from 0x2FC00.
    b->raw_write("/dev/mtd0", 0x30000 - 1024, image);
    int rc = -2;
    auto o = captured([&] { rc = GetHWIDFromKQmtd(0, buf.data(), 1024); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(o.err, kNorLine);  // standard output carries the decoder's own lines
    // The caller gets the image exactly as stored; the decoded 128-byte record goes to g_hwid
    // only.
    EXPECT_EQ(buf, image);
    auto rec = pattern_record(1);
    EXPECT_EQ(std::memcmp(g_hwid.bytes, rec.data(), 128), 0);
    EXPECT_EQ(g_cryptotype, 2);

    // The device was opened read-only and closed again.
    auto j = b->journal();
    // Stops here on an empty journal, on which front() and back() would be undefined.
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j.front().kind, JournalEntry::Kind::open);
    EXPECT_EQ(j.front().device, "/dev/mtd0");
    EXPECT_EQ(j.back().kind, JournalEntry::Kind::close);
    bool wrote = false;
    for (auto& e : j) wrote |= e.kind == JournalEntry::Kind::write || e.kind == JournalEntry::Kind::ioctl;
    EXPECT_FALSE(wrote);
}

TEST_F(FlashReader, ErasedSlotStrictAndTolerant) {
    auto b = BoardBuilder(Medium::nor).build();
    int rc = -2;
    // The first argument is the tolerant flag and the second the slot kind, 0 being the record
    // image. Erased flash reads as 0xFF, so the first two bytes already fail the magic test and
    // the decoder is not reached.
    auto o = captured([&] { rc = GetHWIDDateFromKQmtdByType(0, 0, buf.data(), 1024); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(o.out, "\nflash read buf[0]=[ff], buf[1]=[ff],fail!\n");
    EXPECT_EQ(o.err, kNorLine);
    EXPECT_EQ(g_cryptotype, -1);
    EXPECT_TRUE(hwid_untouched());

    for (int flag : {2, -1}) {  // only 1 is tolerant
        EXPECT_EQ(GetHWIDDateFromKQmtdByType(flag, 0, buf.data(), 1024), -1);
    }

    // In tolerant mode 0 does not mean that a record was found: g_cryptotype becomes 2, while
    // g_hwid keeps its old content and the buffer holds only erased bytes.
    o = captured([&] { rc = GetHWIDDateFromKQmtdByType(1, 0, buf.data(), 1024); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(g_cryptotype, 2);
    EXPECT_TRUE(hwid_untouched());
    EXPECT_EQ(buf, std::vector<uint8_t>(1024, 0xFF));
}

TEST_F(FlashReader, ImageThatDoesNotDecode) {
    auto b = BoardBuilder(Medium::nor).build();
    auto image = encoded(2);
    // The damage sits near the end of the image, so the magic still matches and the failure comes
    // from the decoder, by a different path and with a different message than for an erased slot.
    image[1020] ^= 0x01;  // the image CRC no longer matches
    b->raw_write("/dev/mtd0", 0x30000 - 1024, image);
    const std::string line = "CryptoDecryptFlashData:GetHWIDDateFromKQmtdByType,725 fail!\n";
    for (int flag : {0, 1}) {
        g_cryptotype = -1;
        int rc = -2;
        auto o = captured([&] { rc = GetHWIDDateFromKQmtdByType(flag, 0, buf.data(), 1024); });
        EXPECT_EQ(rc, flag == 1 ? 0 : -1);
        // The subtraction below is unsigned. If the output were shorter than the expected line it
        // would wrap, and substr would throw instead of reporting a failed check.
        ASSERT_GE(o.out.size(), line.size());
        EXPECT_EQ(o.out.substr(o.out.size() - line.size()), line);  // after the decoder's own lines
        EXPECT_TRUE(hwid_untouched());
        EXPECT_EQ(g_cryptotype, flag == 1 ? 2 : -1);
    }
}

TEST_F(FlashReader, SlotsLieAtTheirDistancesBeforeTheAreaEnd) {
    // E is half the number in the file: 0x20800 / 2 = 0x10400.
    auto b = BoardBuilder(Medium::nor).area_end("0x20800").build();  // E = 0x10400
    std::vector<uint8_t> area(3072);
    for (size_t i = 0; i < area.size(); ++i) area[i] = static_cast<uint8_t>(i * 13 + 5);
    // Fills the 3072 bytes before E with a pattern, so index i of area lies at 0xF800 + i. Kind 1
    // starts 2048 bytes before E, at index 1024, and kind 2 starts 1920 before, at index 1152.
    b->raw_write("/dev/mtd0", 0x10400 - 3072, area);
    struct Case {
        uint32_t kind;
        int len;
        size_t from;  // index in area
    } cases[] = {{2, 896, 3072 - 1920}, {1, 1024, 3072 - 2048}, {1, 10, 3072 - 2048}, {2, 10, 3072 - 1920}};
    for (const Case& c : cases) {
        std::vector<uint8_t> out(1100, 0xEE);
        int rc = -2;
        auto o = captured([&] { rc = GetHWIDDateFromKQmtdByType(0, c.kind, out.data(), c.len); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(o.out, "");  // raw bytes, no check of any kind
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.len, area.begin() + static_cast<long>(c.from)))
            << c.kind << " " << c.len;
        // The byte just past the requested length has to keep its fill, for the full lengths and
        // for the 10-byte reads alike.
        EXPECT_EQ(out[static_cast<size_t>(c.len)], 0xEE);
    }
    // Kinds 1 and 2 are not decoded, so reading them must leave the record state alone.
    EXPECT_EQ(g_cryptotype, -1);
}

TEST_F(FlashReader, ShortReadNamesTheFixedDevice) {
    // The boot partition is third, so the device really opened is /dev/mtd2. The sizes add up to
    // 16 MiB, which with a 256 KiB boot partition keeps E at 0x30000.
    auto b = BoardBuilder(Medium::nor)
                 .partition("kernel", 0x10000, 0x10000)
                 .partition("rootfs", 0x20000, 0x10000)
                 .partition("boot", 0x40000, 0x10000)
                 .partition("app", 0xF90000, 0x10000)
                 .build();
    b->raw_write("/dev/mtd2", 0x30000 - 1024, encoded(3));
    b->short_next(Op::read, 1000);
    int rc = -2;
    auto o = captured([&] { rc = GetHWIDFromKQmtd(0, buf.data(), 1024); });
    EXPECT_EQ(rc, -1);
    // The message has /dev/mtd0 as fixed text, whichever device was read. The journal check at the
    // end shows the real one.
    EXPECT_EQ(o.err, kNorLine + stderr_line("crypto", 696, "Read /dev/mtd0 Failed"));
    EXPECT_EQ(o.out, "");
    // Zeroed before the read, which delivered only its first 1000 bytes.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 1000, buf.end()), std::vector<uint8_t>(24, 0));
    EXPECT_TRUE(hwid_untouched());
    EXPECT_EQ(b->journal().front().device, "/dev/mtd2");
}

TEST_F(FlashReader, FallsBackToTheDevfsNameOfMtd0) {
    // The boot partition is /dev/mtd1, whose device node is missing. The image goes into mtd0 at
    // the same offset, because the fallback changes only the device and keeps the E already found.
    auto b = BoardBuilder(Medium::nor)
                 .partition("kernel", 0x40000, 0x10000)
                 .partition("boot", 0x40000, 0x10000)
                 .partition("app", 0xF80000, 0x10000)
                 .without_device("/dev/mtd1")
                 .mtd0_alias()
                 .build();
    b->raw_write("/dev/mtd0", 0x30000 - 1024, encoded(4));
    EXPECT_EQ(GetHWIDFromKQmtd(0, buf.data(), 1024), 0);
    auto rec = pattern_record(4);
    EXPECT_EQ(std::memcmp(g_hwid.bytes, rec.data(), 128), 0);
    auto j = b->journal();
    ASSERT_GE(j.size(), 2u);
    EXPECT_EQ(j[0].device, "/dev/mtd1");
    EXPECT_EQ(j[0].result, -1);
    EXPECT_EQ(j[1].device, "/dev/mtd/mtd0");

    // On eMMC too: E = 0x20000 from the area-end file, read from the MTD name.
    auto emmc = BoardBuilder(Medium::emmc)
                    .partition("boot", 0x40000, 0x10000)
                    .mtd0_alias()
                    .without_device("/dev/mmcblk0p1")
                    .build();
    emmc->raw_write("/dev/mtd0", 0x20000 - 1024, encoded(6));
    // The NOR read above left 2 here; resetting it makes the eMMC read prove that it sets the
    // value itself.
    g_cryptotype = -1;
    EXPECT_EQ(GetHWIDFromKQmtd(0, buf.data(), 1024), 0);
    auto rec6 = pattern_record(6);
    EXPECT_EQ(std::memcmp(g_hwid.bytes, rec6.data(), 128), 0);
    EXPECT_EQ(g_cryptotype, 2);
    j = emmc->journal();
    ASSERT_GE(j.size(), 2u);
    EXPECT_EQ(j[0].device, "/dev/mmcblk0p1");
    EXPECT_EQ(j[0].result, -1);
    EXPECT_EQ(j[1].device, "/dev/mtd/mtd0");
    emmc.reset();

    auto none = BoardBuilder(Medium::emmc).build();  // no MTD at all
    // An eMMC board has no partition fallback, so without the area-end file no location can be
    // found.
    none->remove_file("/sbin/envext");
    int rc = -2;
    auto o = captured([&] { rc = GetHWIDFromKQmtd(0, buf.data(), 1024); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(none->journal().empty());  // the location failed: no device is tried
}

TEST_F(FlashReader, NandSkipsBadBlocks) {
    struct Case {
        std::vector<uint32_t> bad;
        int rc;
        std::string out;
        uint32_t end;
        uint32_t priv = 0x80000;
    } cases[] = {
        {{}, 0, "", 0x20000},
        {{0}, 0, "FlashAddr: 0x0 is <Bad Block, Skip>.\n", 0x40000},
        {{0, 1},
         0,
         "FlashAddr: 0x0 is <Bad Block, Skip>.\nFlashAddr: 0x20000 is <Bad Block, Skip>.\n",
         0x60000},
        {{1}, 0, "", 0x20000},
        {{0, 1, 2, 3},
         -1,
         "FlashAddr: 0x0 is <Bad Block, Skip>.\nFlashAddr: 0x20000 is <Bad Block, Skip>.\n"
         "FlashAddr: 0x40000 is <Bad Block, Skip>.\nFlashAddr: 0x60000 is <Bad Block, Skip>.\n",
         0},
        {{0, 1, 2, 3, 4, 5},  // offsets in upper-case hexadecimal
         0,
         "FlashAddr: 0x0 is <Bad Block, Skip>.\nFlashAddr: 0x20000 is <Bad Block, Skip>.\n"
         "FlashAddr: 0x40000 is <Bad Block, Skip>.\nFlashAddr: 0x60000 is <Bad Block, Skip>.\n"
         "FlashAddr: 0x80000 is <Bad Block, Skip>.\nFlashAddr: 0xA0000 is <Bad Block, Skip>.\n",
         0xE0000,
         0x100000},
    };
    // On NAND, E is the end of the first good block of priv. With block 0 bad it is 0x40000, and
    // the slot starts at 0x40000 - 1920 = 0x3F880. A bad block after the first good one, as in the
    // {1} case, changes nothing and prints nothing. An end of 0 marks the case with no good block
    // at all.
    for (const Case& c : cases) {
        BoardBuilder builder(Medium::nand);
        builder.partition("boot", 0x100000, 0x20000).partition("priv", c.priv, 0x20000);
        builder.partition("app", 0x7F00000, 0x20000);
        for (uint32_t blk : c.bad) builder.bad_block("priv", blk);
        auto b = builder.build();
        if (c.end != 0) b->raw_write("/dev/mtd1", c.end - 1920, std::vector<uint8_t>(896, 0x5C));
        std::vector<uint8_t> out(896, 0xEE);
        int rc = -2;
        auto o = captured([&] { rc = GetHWIDDateFromKQmtdByType(0, 2, out.data(), 896); });
        EXPECT_EQ(rc, c.rc) << c.bad.size();
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, kNandLine);
        // When the search fails the buffer holds zeros, not its 0xEE fill, because the reader
        // clears it before looking for the slot.
        EXPECT_EQ(out, std::vector<uint8_t>(896, c.rc == 0 ? 0x5C : 0x00));
        // Every bad-block query asks at a block start, with the u64 offset.
        uint64_t expect_at = 0;
        // Queries have to run upwards from offset 0 in steps of one 0x20000 block, without
        // skipping or repeating any.
        for (auto& e : b->ioctls()) {
            EXPECT_EQ(e.request, 0x40084D0Bu);
            EXPECT_EQ(e.u64(), expect_at);
            expect_at += 0x20000;
        }
        // The device has to be closed on the failing path as well, when every block was bad.
        EXPECT_EQ(b->journal().back().kind, JournalEntry::Kind::close);
    }
}

TEST_F(FlashReader, NandWithoutBadBlockQuery) {
    auto b = BoardBuilder(Medium::nand).build();
    b->set_badblock_query_error(EOPNOTSUPP);
    int rc = -2;
    // The tolerant flag is set, yet the result is -1: it excuses a bad image, not a failed search
    // for the block.
    auto o = captured([&] { rc = GetHWIDFromKQmtd(1, buf.data(), 1024); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(o.out,
              std::string("<MEMGETBADBLOCK> Failed, Addr:0x0, Err: ") + std::strerror(EOPNOTSUPP) + "!\n");
    EXPECT_EQ(g_cryptotype, -1);  // the slot was never reached
    EXPECT_EQ(b->journal().back().kind, JournalEntry::Kind::close);
}

TEST_F(FlashReader, AreaEndBelowTheSlotDistance) {
    // The slot would start at E - 1024, and 0x300 is only 768, so the start would lie before the
    // device. Both values have to be refused even with the tolerant flag, and with no message
    // beyond the boot line.
    for (const char* file : {"0x600", "60000"}) {  // E = 0x300, and E = 0
        auto b = BoardBuilder(Medium::nor).area_end(file).build();
        int rc = -2;
        auto o = captured([&] { rc = GetHWIDFromKQmtd(1, buf.data(), 1024); });
        EXPECT_EQ(rc, -1) << file;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, kNorLine);
        EXPECT_EQ(g_cryptotype, -1);
    }
}

TEST_F(FlashReader, RequestsOutsideTheSlotsAreRefused) {
    auto b = BoardBuilder(Medium::nor).build();
    // A valid image is in place, so the refusals below can only come from the arguments.
    b->raw_write("/dev/mtd0", 0x30000 - 1024, encoded(5));
    std::vector<uint8_t> small(100, 0xEE);
    EXPECT_EQ(GetHWIDDateFromKQmtdByType(0, 3, buf.data(), 1024), -1);
    EXPECT_EQ(GetHWIDDateFromKQmtdByType(0, 1, buf.data(), -1), -1);
    EXPECT_EQ(GetHWIDDateFromKQmtdByType(1, 0, small.data(), 100), -1);  // shorter than an image
    // The buffer is cleared before the length is refused, so a caller loses its old content even
    // when no device is opened.
    EXPECT_EQ(small, std::vector<uint8_t>(100, 0));
    EXPECT_TRUE(b->journal().empty());
    EXPECT_EQ(g_cryptotype, -1);
    EXPECT_TRUE(hwid_untouched());
}
