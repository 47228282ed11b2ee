// SPDX-License-Identifier: MIT
// Finding the identity area: boot medium, partition lookup, fallback rule,
// area-end file.
#include <gtest/gtest.h>

#include "flash/location.h"
#include "sandbox/sim_board.h"
#include "support/flash_helpers.h"
#include "varnik/varnik.h"

using namespace varnik::flash;
using namespace varnik::sandbox;
using varnik::testing::captured;

namespace {

std::string boot_line(int type) { return "LibVarnik : eBootType:" + std::to_string(type) + ".\n"; }

}  // namespace

TEST(FlashLocation, ChipTypeIsSeven) { EXPECT_EQ(CryptoGetHiChipType(), 7u); }

TEST(FlashLocation, BootMediumFromCommandLine) {
    const std::string long_prefix(700, 'x');
    struct Case {
        std::string cmdline;
        int32_t type;
    } cases[] = {
        {"console=ttyAMA0 blkdevparts=mmcblk0:1M(boot) mtdparts=hinand:1M(priv)", 1},  // block devices first
        {"console=ttyAMA0 mtdparts=hinand:1M(boot),1M(priv)", 2},
        {"root=/dev/mtdblock3 mtdparts=kq_sfc_nand:1M(priv)", 2},
        {"mem=64M nand", 2},
        {"mem=64M console=ttyAMA0 mtdparts=sfc:256K(boot)", 0},
        {long_prefix + " nand", 2},  // read piece by piece, not only the first 511 characters
        // Pieces hold 511 characters: a word cut by a piece boundary is not seen...
        {std::string(509, 'x') + "nand", 0},
        // ...and each piece is tested on its own: the cut "blkdevparts" is
        // missed, the "nand" of the next piece is found.
        {std::string(505, 'x') + "blkdevparts nand", 2},
        {"mem=64M\nblkdevparts=mmcblk0:1M(boot)", 1},  // a later line counts too
    };
    for (const Case& c : cases) {
        auto b = BoardBuilder(Medium::nor).cmdline(c.cmdline).build();
        int32_t type = -1;
        auto o = captured([&] { type = GetFlashBootType(); });
        EXPECT_EQ(type, c.type) << c.cmdline.substr(0, 80);
        EXPECT_EQ(o.err, boot_line(c.type));
        EXPECT_EQ(o.out, "");
    }
    auto b = BoardBuilder(Medium::nand).no_cmdline().build();
    int32_t type = -1;
    auto o = captured([&] { type = GetFlashBootType(); });
    EXPECT_EQ(type, 0);
    EXPECT_EQ(o.err, "");  // an unreadable command line is NOR, silently
}

TEST(FlashLocation, LastMatchingPartitionWins) {
    auto b = BoardBuilder(Medium::nor)
                 .partition("boot", 0x40000, 0x10000)
                 .partition("kernel", 0x300000, 0x10000)
                 .partition("rootfs", 0x900000, 0x10000)
                 .partition("uboot", 0x20000, 0x8000)
                 .build();
    uint32_t size = 1, erase = 1, index = 99;
    EXPECT_EQ(GetCommFlashPartInfo("boot", &size, &erase, &index), 0);
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(size, 0x20000u);
    EXPECT_EQ(erase, 0x8000u);

    index = 99;
    EXPECT_EQ(GetCommFlashPartInfo("priv", &size, &erase, &index), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(erase, 0u);
    EXPECT_EQ(index, 99u);  // written only on a match
}

TEST(FlashLocation, SizeClassOfTheWholeTable) {
    struct Case {
        std::vector<uint64_t> sizes;
        int32_t cls;
    } cases[] = {
        {{0x40000, 0x7C0000}, 1},   // 8 MiB
        {{0x40000, 0xFC0000}, 0},   // 16 MiB
        {{0x40000, 0x1FC0000}, 2},  // 32 MiB
        {{0x4000000}, 0},           // 64 MiB: no class of its own
        {{0x7FFFFFF}, 0},
        {{0x40000, 0x7FC0000}, 64},                // 128 MiB
        {{0x80000000, 0x80000000, 0x100000}, 64},  // sizes beyond 4 GiB do not wrap
        {{0x40000}, 0},
    };
    for (const Case& c : cases) {
        std::vector<Partition> parts;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            std::string name("p");
            name += std::to_string(i);  // not "p" + ...: GCC 12 -O3 -Wrestrict
            parts.push_back({name, c.sizes[i], 0x10000});
        }
        auto b = BoardBuilder(Medium::nor).proc_mtd(proc_mtd_text(parts)).build();
        uint32_t size, erase, index;
        EXPECT_EQ(GetCommFlashPartInfo("p0", &size, &erase, &index), c.cls) << std::hex << c.sizes[0];
    }
}

TEST(FlashLocation, UnreadableOrMalformedTables) {
    uint32_t size = 7, erase = 7, index = 99;
    {
        auto b = BoardBuilder(Medium::nor).no_proc_mtd().build();
        EXPECT_EQ(GetCommFlashPartInfo("boot", &size, &erase, &index), 0);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(erase, 0u);
    }
    {
        auto b = BoardBuilder(Medium::nor).proc_mtd("mtd0: 00800000 00010000 \"boot\"\n").build();
        size = erase = 7;
        EXPECT_EQ(GetCommFlashPartInfo("boot", &size, &erase, &index), -1);  // no header line
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(index, 99u);
    }
    {
        // A name far longer than the field, a line that does not parse, then
        // the partition: nothing overruns, and reading goes on.
        std::string table =
            "dev:    size   erasesize  name\n"
            "mtd0: 00040000 00010000 \"" +
            std::string(200, 'n') +
            "boot\"\n"
            "mtd1: zz\n"
            "mtd2 00040000\n"
            "mtd3: 00080000 00010000 \"boot\"\n"
            "mtd4: 00740000 00010000 \"" +
            std::string(63, 'r') + "\"\n";
        auto b = BoardBuilder(Medium::nor).proc_mtd(table).build();
        EXPECT_EQ(GetCommFlashPartInfo("boot", &size, &erase, &index), 1);  // 8 MiB of readable lines
        EXPECT_EQ(index, 3u);
        EXPECT_EQ(size, 0x80000u);
        // The long name is cut at 63 characters, so its "boot" is never seen.
        EXPECT_EQ(GetCommFlashPartInfo(std::string(63, 'r').c_str(), &size, &erase, &index), 1);
        EXPECT_EQ(index, 4u);
    }
    {
        // Reading stops at the first line without "mtd".
        auto b = BoardBuilder(Medium::nor)
                     .proc_mtd("dev:    size   erasesize  name\n\nmtd0: 00040000 00010000 \"boot\"\n")
                     .build();
        index = 99;
        EXPECT_EQ(GetCommFlashPartInfo("boot", &size, &erase, &index), 0);
        EXPECT_EQ(index, 99u);
    }
}

TEST(FlashLocation, NorFallbackAreaEnds) {
    struct Case {
        uint64_t boot;
        uint64_t rest;  // the other partitions together
        uint32_t end;
    } cases[] = {
        {0x20000, 0x7E0000, 0x10000},                                  // 0x20000 wins over an 8 MiB flash
        {0x20000, 0x3FE0000, 0x10000}, {0x40000, 0x7C0000, 0x20000},   // 8 MiB flash
        {0x40000, 0xFC0000, 0x30000},                                  // 16 MiB flash
        {0x30000, 0xFD0000, 0x20000},  {0x50000, 0x3FB0000, 0x40000},  // 64 MiB flash
        {0x100000, 0xF00000, 0x40000},
    };
    for (const Case& c : cases) {
        auto b = BoardBuilder(Medium::nor)
                     .partition("kernel", 0x10000, 0x10000)
                     .partition("boot", c.boot, 0x10000)
                     .partition("rootfs", c.rest - 0x10000, 0x10000)
                     .build();
        UbootInfo info{};
        int rc = -2;
        auto o = captured([&] { rc = GetUbootInfo(&info); });
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(o.err, boot_line(0));
        EXPECT_EQ(info.areaEnd, c.end) << std::hex << c.boot << " " << c.rest;
        EXPECT_EQ(info.position, c.end);
        EXPECT_EQ(info.partSize, c.boot);
        EXPECT_EQ(info.eraseSize, 0x10000u);
        EXPECT_EQ(info.mtdIndex, 1u);
        EXPECT_EQ(info.chipType, 7u);
        EXPECT_EQ(info.slotDistance, 1024u);
        EXPECT_EQ(info.eBootType, 0u);
    }
}

TEST(FlashLocation, FallbackOnNandAndEmmc) {
    {
        auto b = BoardBuilder(Medium::nand).build();
        UbootInfo info{};
        ASSERT_EQ(GetUbootInfo(&info), 0);
        EXPECT_EQ(info.eBootType, 2u);
        EXPECT_EQ(info.mtdIndex, 1u);
        EXPECT_EQ(info.partSize, 0x100000u);
        EXPECT_EQ(info.eraseSize, 0x20000u);
        EXPECT_EQ(info.areaEnd, 0u);
        EXPECT_EQ(info.slotDistance, 1024u);
    }
    {
        auto b = BoardBuilder(Medium::nand).partition("boot", 0x100000, 0x20000).build();
        UbootInfo info{};
        EXPECT_EQ(GetUbootInfo(&info), -1);  // no priv partition
    }
    {
        auto b = BoardBuilder(Medium::emmc).no_area_end().build();
        UbootInfo info{};
        EXPECT_EQ(GetUbootInfo(&info), -1);
        EXPECT_EQ(locate_area(&info), Located::fallback_failed);
    }
}

TEST(FlashLocation, AreaEndFile) {
    struct Case {
        Medium medium;
        std::string file;
        uint32_t end;
        uint32_t erase;
    } cases[] = {
        {Medium::nor, "0x60000", 0x30000, 0x10000},
        {Medium::nor, "0x60001\n", 0x30000, 0x10000},
        {Medium::nor, "0x20800\nignored 0x80000\n", 0x10400, 0x10000},
        {Medium::nor, "60000", 0, 0x10000},  // no prefix: the area end stays 0
        {Medium::nor, "", 0, 0x10000},
        {Medium::nand, "0x60000", 0, 0x20000},  // the number has no effect on NAND
        {Medium::emmc, "0x20800", 0x10400, 0x10000},
    };
    for (const Case& c : cases) {
        auto b = BoardBuilder(c.medium).area_end(c.file).build();
        UbootInfo info{};
        Located where = Located::lookup_failed;
        auto o = captured([&] { where = locate_area(&info); });
        ASSERT_EQ(where, Located::ok) << c.file;
        EXPECT_EQ(o.err, boot_line(static_cast<int>(c.medium)));
        EXPECT_EQ(info.areaEnd, c.end) << c.file;
        EXPECT_EQ(info.position, c.end);
        EXPECT_EQ(info.eraseSize, c.erase);
        EXPECT_EQ(info.chipType, 7u);
        char path[32];
        device_path(info, path);
        EXPECT_STREQ(path, c.medium == Medium::emmc   ? "/dev/mmcblk0p1"
                           : c.medium == Medium::nand ? "/dev/mtd1"
                                                      : "/dev/mtd0");
    }
}

TEST(FlashLocation, AreaEndFileWithoutThePartition) {
    auto b = BoardBuilder(Medium::nor).partition("kernel", 0x40000, 0x10000).area_end("0x60000").build();
    UbootInfo info{};
    EXPECT_EQ(locate_area(&info), Located::lookup_failed);
    EXPECT_EQ(GetUbootInfo(&info), -1);

    // The file exists but cannot be opened: the fallback decides.
    int s = varnik::testing::make_unopenable(b->path("/sbin/envext"));
    info = {};
    EXPECT_EQ(locate_area(&info), Located::fallback_failed_unreadable);
    auto good = BoardBuilder(Medium::nor).build();
    int s2 = varnik::testing::make_unopenable(good->path("/sbin/envext"));
    info = {};
    EXPECT_EQ(locate_area(&info), Located::ok);
    EXPECT_EQ(info.areaEnd, 0x30000u);
    ::close(s);
    ::close(s2);
}
