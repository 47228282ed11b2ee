// SPDX-License-Identifier: MIT
// Malformed board files: each gives its defined result, reads nothing past
// its buffers (the suite also runs under the address sanitizer), and loses
// nothing stored: with the good file back, the record still loads from the
// slot and the backup copy still holds it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "flash/location.h"
#include "maintenance/health_check.h"
#include "sandbox/sim_board.h"
#include "support/board_paths.h"
#include "support/host.h"
#include "varnik/varnik.h"

using namespace varnik;
using varnik::testing::Record;
using varnik::testing::run_host;
using varnik::testing::sample_record;
using varnik::testing::to_record;

namespace {

using varnik::testing::kBackup;

// The same seed gives the same bytes on every call, because the standard fixes the mt19937
// sequence. The "OEM file binary" case relies on this: it calls binary(128, 4) a second time to
// get the expected content.
std::string binary(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}
std::string repeat(const std::string& piece, size_t times) {
    std::string s;
    s.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) s += piece;
    return s;
}
// Builds one line of the partition table, with sizes in hex without a prefix: index 0, size
// 0x40000 and erase size 0x10000 named boot give mtd0: 00040000 00010000 "boot". The name is
// appended outside head, so the 300-character name of one case is not cut by the 64-byte buffer.
std::string mtd_line(int index, unsigned size, unsigned erase, const std::string& name) {
    char head[64];
    (void)std::snprintf(head, sizeof head, "mtd%d: %08x %08x \"", index, size, erase);
    return head + name + "\"\n";
}
const std::string kMtdHeader = "dev:    size   erasesize  name\n";

// Answers of the location's readers, from a fresh host.
int32_t boot_type() { return flash::GetFlashBootType(); }
bool boot_found(uint32_t want_size, uint32_t want_erase) {
    // Size and erase size start at 1, so an expected 0 shows that the reader really cleared them
    // and did not just leave them alone.
    uint32_t size = 1, erase = 1, index = 99;
    flash::GetCommFlashPartInfo("boot", &size, &erase, &index);
    return size == want_size && erase == want_erase;
}
// Both conditions are needed: the read must report success and the storage kind must have become
// flash (2).
bool slot_loads() {
    unsigned char image[1024];
    return GetHWIDFromKQmtd(0, image, sizeof image) == 0 && g_cryptotype == 2;
}

// One row of the table. content builds the file in the test itself, while defined runs in the
// separate host, which can report back only through its exit code.
struct Case {
    const char* name;
    const char* path;
    std::function<std::string()> content;
    // Runs in a fresh host with the file in place; true when the result is the
    // defined one.
    std::function<bool()> defined;
};

// With field 66 = 16 and no slave chips in the working copy: whether
// command 66 answers `expected`.
std::function<bool()> master_channels_answer(uint32_t expected) {
    // The value is captured by copy because the returned function outlives this call. A
    // description of 16 and 8 passes both checks in GetCustomChannel (8 is not above 16, and 16
    // equals the raw count), so command 66 gives 8; a custom count of 0 falls back to the raw 16.
    return [expected] {
        unsigned char rec[128] = {};
        rec[33] = 0x01;
        set_crypto_temp_hwid(rec, 128);
        uint32_t v = 0;
        get_dvr_hwinfo(66, &v);
        return v == expected;
    };
}

// NOLINTNEXTLINE(readability-function-size): a table of cases, one entry a line
std::vector<Case> cases() {
    // A well-formed table of four partitions. Their sizes add up to 0x1000000, or 16 MiB, and the
    // cases below damage or extend this text.
    const std::string nor_mtd =
        kMtdHeader + mtd_line(0, 0x40000, 0x10000, "boot") + mtd_line(1, 0x300000, 0x10000, "kernel") +
        mtd_line(2, 0x900000, 0x10000, "rootfs") + mtd_line(3, 0x3C0000, 0x10000, "config");
    // The lines without the header, so that a case can repeat them or swap the first one and still
    // have a single header on top.
    const std::string nor_table_tail = nor_mtd.substr(kMtdHeader.size());
    return {
        // The kernel command line: no medium named means NOR.
        {"cmdline empty", "/proc/cmdline", [] { return std::string(); },
         [] { return boot_type() == 0 && slot_loads(); }},
        {"cmdline one byte", "/proc/cmdline", [] { return std::string("n"); },
         [] { return boot_type() == 0; }},
        {"cmdline huge", "/proc/cmdline", [] { return repeat("console=ttyAMA0 ", 1 << 18); },
         [] { return boot_type() == 0 && slot_loads(); }},
        {"cmdline binary", "/proc/cmdline", [] { return binary(4096, 1); },
         [] {
             // Random bytes are held only to the range of defined types, 0 to 2, and not to one
             // particular type.
             int32_t t = boot_type();
             return t >= 0 && t <= 2;
         }},
        {"cmdline missing newline", "/proc/cmdline",
         [] { return std::string("mem=64M blkdevparts=mmcblk0:1M(boot)"); }, [] { return boot_type() == 1; }},
        {"cmdline overlong line", "/proc/cmdline",
         [] { return std::string(1000, 'a') + " hinand " + std::string(3000, 'b'); },
         [] { return boot_type() == 2; }},

        // The partition table.
        {"mtd empty", "/proc/mtd", [] { return std::string(); },
         [] {
             // Both outputs start at 1 and must come back as 0 along with the -1, which shows that
             // a failed lookup clears them.
             uint32_t s = 1, e = 1, i = 0;
             return flash::GetCommFlashPartInfo("boot", &s, &e, &i) == -1 && s == 0 && e == 0 &&
                    !slot_loads();
         }},
        {"mtd one byte", "/proc/mtd", [] { return std::string("d"); },
         [] { return boot_found(0, 0) && !slot_loads(); }},
        {"mtd huge", "/proc/mtd", [=] { return kMtdHeader + repeat(nor_table_tail, 20000); },
         [] {
             // The file holds 20000 copies of four lines, yet the count is expected to stop at 64.
             // The size must still be that of the boot partition.
             uint32_t s, e, i = 0;
             return flash::GetCommFlashPartInfo("boot", &s, &e, &i) == 64 && s == 0x40000 && i == 0;
         }},
        {"mtd binary", "/proc/mtd", [] { return kMtdHeader + binary(4096, 2); },
         [] { return boot_found(0, 0) && !slot_loads(); }},
        {"mtd missing newline", "/proc/mtd", [=] { return nor_mtd.substr(0, nor_mtd.size() - 1); },
         [] { return boot_found(0x40000, 0x10000) && slot_loads(); }},
        {"mtd overlong line", "/proc/mtd",
         [=] {
             // Boot stays first and the 600-digit line is slipped in before the kernel line. The
             // remaining lines are kept, so the case shows that reading picks up again after the
             // long one.
             return kMtdHeader + mtd_line(0, 0x40000, 0x10000, "boot") + "mtd9: " + std::string(600, '7') +
                    "\n" + nor_table_tail.substr(nor_table_tail.find('\n') + 1);
         },
         [] { return boot_found(0x40000, 0x10000) && slot_loads(); }},
        {"mtd partition name of 63 characters", "/proc/mtd",
         [] { return kMtdHeader + mtd_line(0, 0x40000, 0x10000, std::string(58, 'x') + "boot"); },
         [] { return boot_found(0x40000, 0x10000) && slot_loads(); }},
        {"mtd partition name of 64 characters", "/proc/mtd",
         [] { return kMtdHeader + mtd_line(0, 0x40000, 0x10000, std::string(60, 'x') + "boot"); },
         [] {
             // Only the returned count is looked at: 0 means that the line was not taken as a
             // partition. The outputs have no starting values here and must not be read.
             uint32_t s, e, i;
             int32_t c = flash::GetCommFlashPartInfo("boot", &s, &e, &i);
             return c == 0;
         }},
        {"mtd partition name of 300 characters", "/proc/mtd",
         [=] {
             // Here the wanted name opens the 300 characters (4 + 296), and the partition is still
             // expected to be found with its own sizes.
             return kMtdHeader + mtd_line(0, 0x40000, 0x10000, "boot" + std::string(296, 'y')) +
                    nor_table_tail.substr(nor_table_tail.find('\n') + 1);
         },
         [] { return boot_found(0x40000, 0x10000); }},

        // The area-end file: a number it cannot read leaves E at 0, and every
        // slot access then fails at its positioning step.
        {"area end empty", "/sbin/envext", [] { return std::string(); }, [] { return !slot_loads(); }},
        {"area end one byte", "/sbin/envext", [] { return std::string("0"); }, [] { return !slot_loads(); }},
        {"area end without 0x", "/sbin/envext", [] { return std::string("60000\n"); },
         [] { return !slot_loads(); }},
        {"area end huge", "/sbin/envext", [] { return "0x60000" + repeat("0", 1 << 20); },
         [] { return !slot_loads(); }},
        {"area end binary", "/sbin/envext", [] { return binary(512, 3); }, [] { return !slot_loads(); }},
        {"area end missing newline", "/sbin/envext", [] { return std::string("0x60000"); },
         [] { return slot_loads(); }},
        {"area end overlong line", "/sbin/envext",
         [] { return "0x60000" + std::string(5000, ' ') + "\n0x20000\n"; }, [] { return slot_loads(); }},

        // The OEM information file: only 128 bytes read whole count.
        {"OEM file empty", "/mnt/mtd/Config/_infoSpecial", [] { return std::string(); },
         [] {
             unsigned char b[128];
             // The 0x55 fill makes the zero checks mean something: a read that fails must also
             // clear the buffer, at its first byte and its last.
             std::memset(b, 0x55, sizeof b);
             return CryptoGetDevInfo(b) == -1 && b[0] == 0 && b[127] == 0;
         }},
        {"OEM file of 100 bytes", "/mnt/mtd/Config/_infoSpecial", [] { return std::string(100, '\x11'); },
         [] {
             unsigned char b[128];
             std::memset(b, 0x55, sizeof b);
             // Start-up runs first, since it is what would lay the overrides. The stored copy
             // never receives them, so equality with the working copy means that none were laid.
             dvr_info_init();
             Record stored = to_record(g_hwid);
             const bool kept = to_record(g_dvr_hwinfo) == stored;  // no override laid over the record
             const unsigned char v[4] = {1, 2, 3, 4};
             // The operands run from left to right, and the order counts: the read and the burn
             // must both be refused, and the file check comes last so that it sees what the burn
             // attempt left behind.
             return kept && CryptoGetDevInfo(b) == -1 &&
                    std::all_of(b, b + 128, [](unsigned char c) { return c == 0; }) &&
                    CryptoBurnOEMInfo(2, v, 4) == -1 &&
                    !std::filesystem::exists(platform::real_path("/mnt/mtd/Config/_infoSpecial"));
         }},
        {"OEM file huge", "/mnt/mtd/Config/_infoSpecial",
         [] { return std::string(120, '\0') + "\x34\x12" + std::string(1 << 20, '\0'); },
         [] {
             // The 120 leading zeros put 0x34 and 0x12 at bytes 120 and 121. That is a non-zero
             // 16-bit value, so lay_overrides copies it into the working copy; the megabyte after
             // byte 128 must not spoil the read.
             dvr_info_init();
             return g_dvr_hwinfo.bytes[120] == 0x34 && g_dvr_hwinfo.bytes[121] == 0x12;
         }},
        {"OEM file binary", "/mnt/mtd/Config/_infoSpecial", [] { return binary(128, 4); },
         [] {
             unsigned char b[128];
             return CryptoGetDevInfo(b) == 0 && std::memcmp(b, binary(128, 4).data(), 128) == 0;
         }},

        // The device description file: bytes it does not supply read as zero,
        // and a custom count of 0 never replaces the raw count.
        {"device description of 4 bytes", "/mnt/mtd/Config/DevDesc",
         [] { return std::string("\x10\0\0\0", 4); }, master_channels_answer(16)},
        {"device description empty", "/mnt/mtd/Config/DevDesc", [] { return std::string(); },
         master_channels_answer(16)},
        {"device description huge", "/mnt/mtd/Config/DevDesc",
         [] { return std::string("\x10\0\0\0\x08\0\0\0", 8) + std::string(1 << 20, '\x7f'); },
         master_channels_answer(8)},
        {"device description binary", "/mnt/mtd/Config/DevDesc", [] { return binary(40, 5); },
         master_channels_answer(16)},
    };
}

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BadFiles : public ::testing::TestWithParam<Case> {};

}  // namespace

// Stores a record, lets start-up make the backup, puts the bad file in place, checks its result,
// then restores the board and loads again. Each stage runs in its own host, so the last one can
// find the record only on the board and not in memory left over from an earlier stage.
TEST_P(BadFiles, GiveTheDefinedResultAndLoseNothing) {
    const Case& c = GetParam();
    auto board = sandbox::BoardBuilder(sandbox::Medium::nor).build();
    const Record r = sample_record(31);
    // The flash image is 1024 bytes and its transport form 2176. The burn is given the transport
    // form, so the image has to be converted first.
    std::vector<uint8_t> image(1024), transport(2176);
    ASSERT_EQ(CryptoEncryptFlashData(r.data(), image.data()), 0);
    KqFlashDateEncToServerDate(image.data(), transport.data());
    // The lambda turns success into exit code 0. ASSERT is used through the setup because the
    // later checks mean nothing if the record was never stored.
    ASSERT_EQ(
        run_host([&] { return CryptoBurnHWIDActivation(transport.data(), 2176) == 0 ? 0 : 1; }).exit_code, 0);
    // This start-up comes before the file is damaged, so the backup that is read next was made
    // from a good board.
    ASSERT_EQ(run_host([] { return dvr_info_init(); }).exit_code, 0);
    const std::string backup = board->read_file(kBackup);
    // Without the size check, a missing backup could compare equal to another missing one at the
    // end and the test would still pass.
    ASSERT_EQ(backup.size(), 1024u);

    // Both must be read before the write below. Some paths may not exist on a new board, and those
    // are removed afterwards instead of being restored as empty files.
    const bool existed = board->exists(c.path);
    const std::string good = board->read_file(c.path);
    board->write_file(c.path, c.content());
    // The output of the host is kept, so that a failing case can show what the code printed.
    auto bad = run_host([&] { return c.defined() ? 0 : 1; });
    EXPECT_EQ(bad.exit_code, 0) << "not the defined result\n" << bad.out << bad.err;
    // A start-up with the file in place writes nothing it should not.
    EXPECT_EQ(run_host([] { return dvr_info_init(); }).exit_code, 0);

    if (existed) {
        board->write_file(c.path, good);
    } else {
        board->remove_file(c.path);
    }
    // The comparison uses the stored copy g_hwid, because the working copy may carry overrides or
    // a migrated MAC and would then differ from r with nothing lost.
    auto after = run_host([&] {
        dvr_info_init();
        return g_cryptotype == 2 && to_record(g_hwid) == r ? 0 : 1;
    });
    EXPECT_EQ(after.exit_code, 0) << "the stored record was lost\n" << after.out << after.err;
    // The bytes are compared whole, so a backup rewritten with any other content fails even when
    // it would still decode to the same record.
    EXPECT_EQ(board->read_file(kBackup), backup) << "the backup copy changed";
}

// GoogleTest allows only letters, digits and underscores in these names, so "mtd one byte" becomes
// mtd_one_byte. Two case names that differ only in punctuation would clash, as the names must be
// unique.
INSTANTIATE_TEST_SUITE_P(Table, BadFiles, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string n = info.param.name;
    for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// The backup path with the configuration directory missing: a jffs2 mount
// point that fits gives its own path, one too long for the 128-byte buffer
// gives the default, and no line at all (or a table that is garbage) too.
TEST(BadMounts, BackupPathAlwaysFitsItsBuffer) {
    auto board = sandbox::BoardBuilder(sandbox::Medium::nor).build();
    // With the directory gone, the path has to come from the mount table, which is the part under
    // test.
    std::filesystem::remove_all(board->path("/mnt/mtd/Config"));
    const std::string fits = "/" + std::string(115, 'm');  // 116 + "/__tempinfo" = 127 characters
    // One character more than the longest that fits: 117 + 11 = 128 characters leave no room in
    // the buffer for the terminating zero.
    const std::string too_long = "/" + std::string(116, 'm');
    struct {
        const char* name;
        std::string mounts;
        std::string path;
    } table[] = {
        {"empty", "", "/mnt/mtd/Config/__tempinfo"},
        {"one byte", "j", "/mnt/mtd/Config/__tempinfo"},
        {"binary", binary(2048, 6), "/mnt/mtd/Config/__tempinfo"},
        {"missing newline", "/dev/mtdblock3 /mnt/cfg jffs2 rw 0 0", "/mnt/cfg/__tempinfo"},
        {"mount point that just fits", "/dev/mtdblock3 " + fits + " jffs2 rw 0 0\n", fits + "/__tempinfo"},
        {"mount point longer than the path buffer", "/dev/mtdblock3 " + too_long + " jffs2 rw 0 0\n",
         "/mnt/mtd/Config/__tempinfo"},
        {"mount point of 4000 characters", "/dev/mtdblock3 /" + std::string(4000, 'q') + " jffs2 rw 0 0\n",
         "/mnt/mtd/Config/__tempinfo"},
        {"jffs2 with no mount point", "jffs2\n", "/mnt/mtd/Config/__tempinfo"},
        {"huge", repeat("proc /proc proc rw 0 0\n", 100000) + "/dev/mtdblock3 /mnt/cfg jffs2 rw 0 0\n",
         "/mnt/cfg/__tempinfo"},
    };
    for (const auto& t : table) {
        // The checks in the loop do not stop the test, so the trace is what ties a failure to its
        // row.
        SCOPED_TRACE(t.name);
        board->write_file("/proc/mounts", t.mounts);
        // Eight guard bytes follow the real buffer size. All of it is filled with 0x7F, so the
        // byte just past the buffer changes if the path or its terminator runs over.
        char path[maintenance::kBackupPathSize + 8];
        std::memset(path, 0x7F, sizeof path);
        // The result is 0 for the default path too; only the text of the path tells the two
        // outcomes apart.
        EXPECT_EQ(maintenance::GetHwidInfoFile(path), 0);
        EXPECT_EQ(std::string(path), t.path);
        EXPECT_EQ(path[maintenance::kBackupPathSize], 0x7F) << "written past the buffer";
    }
}
