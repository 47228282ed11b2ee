// SPDX-License-Identifier: MIT
// Simulated boards through the varnik tool: made, started, damaged and
// started again, as a technician in training would.
#include <filesystem>

#include "support/tool_runner.h"

namespace varnik::testing {
namespace {

using Record = std::array<uint8_t, 128>;

Record sample() {
    Record r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 3 + 11);
    r[32] = 0x11;  // one slave chip: no device description lookup
    return r;
}

TEST_F(ToolTest, CreateMakesTheBoardAsAskedAndRefusesWhatItCannotMake) {
    Json made = expect(0, {"--json", "board", "create", "nor", "--partition", "boot:256K:64K", "--partition",
                           "config:0x3c0000:0x10000", "--area-end", "0x60000", "--ext-gate", "--protection"})
                    .json();
    EXPECT_EQ(made["partitions"].size(), 2u);
    auto nor = sandbox::SimBoard::open(path("nor"));
    ASSERT_NE(nor, nullptr);
    EXPECT_EQ(nor->device_size("/dev/mtd0"), 0x40000u);
    EXPECT_EQ(nor->read_file("/sbin/envext"), "0x60000");
    EXPECT_TRUE(nor->exists("/sbin/envexDate"));
    EXPECT_NE(nor->read_file("/proc/mtd").find("\"config\""), std::string::npos);

    expect(0, {"board", "create", "emmc", "--medium", "emmc"});
    auto emmc = sandbox::SimBoard::open(path("emmc"));
    ASSERT_NE(emmc, nullptr);
    EXPECT_GT(emmc->device_size("/dev/mmcblk0p1"), 0u);

    expect(1, {"board", "create", "nor"});  // exists already
    expect(2, {"board", "create", "x1", "--medium", "tape"});
    expect(2, {"board", "create", "x2", "--partition", "boot:256K"});
    expect(2, {"board", "create", "x3", "--partition", "boot:100000:64K"});
    expect(2, {"board", "create", "x4", "--medium", "nand", "--bad-block", "nosuch:0"});
    expect(2, {"board", "create", "x5", "--medium", "nand", "--bad-block", "priv:8"});
    expect(2, {"board", "create", "x6", "--medium", "emmc", "--bad-block", "priv:0"});
    for (const char* d : {"x1", "x2", "x3", "x4", "x5", "x6"})
        EXPECT_FALSE(std::filesystem::exists(path(d))) << d;
}

TEST_F(ToolTest, BootDamageAndBootAgainRestoreTheRecord) {
    make_board({"--medium", "nand", "--bad-block", "priv:0"});
    Json blank = expect(0, {"--json", "board", "boot", "board"}).json();
    EXPECT_EQ(blank["storage"]["kind"], -1);
    EXPECT_EQ(blank["reboot_requested"], false);
    EXPECT_EQ(blank["backup"], false);
    EXPECT_EQ(blank["banner"][1].get<std::string>().find("SYSTEM INFO"), 23u);

    const Record rec = sample();
    put_record(rec);
    Json first = expect(0, {"--json", "board", "boot", "board"}).json();
    EXPECT_EQ(first["storage"]["kind"], 2);
    EXPECT_EQ(first["reboot_requested"], false);
    EXPECT_EQ(first["backup"], true);
    EXPECT_EQ(first["summaries"]["burn_info"]["result"], 0);
    // The backup copy the library made reads back through the tool.
    const std::string backup = path("board/mnt/mtd/Config/__tempinfo");
    Json bk = expect(0, {"--json", "image", "decode", "--backup", backup}).json();
    EXPECT_EQ(bk["record"], hex_string(rec.data(), 128));

    // Three record bytes damaged, the backup spoiled: the repair restores it.
    Json dmg = expect(0, {"--json", "board", "damage", "board", "--record-byte", "33", "--record-byte",
                          "40:0x0f", "--record-byte", "50", "--backup"})
                   .json();
    EXPECT_EQ(dmg["changes"].size(), 4u);
    EXPECT_EQ(dmg["changes"][1]["from"].get<int>() ^ dmg["changes"][1]["to"].get<int>(), 0x0f);
    expect(1, {"--board", "board", "image", "check", "--slot"});
    Json rebuilt = expect(0, {"--json", "board", "boot", "board"}).json();
    EXPECT_EQ(rebuilt["storage"]["kind"], -1);
    EXPECT_EQ(rebuilt["reboot_requested"], true);
    EXPECT_NE(rebuilt["reboot"].get<std::string>().find("rebuilt"), std::string::npos);
    EXPECT_EQ(board_->reboot_count(), 1u);
    Json again = expect(0, {"--json", "board", "boot", "board"}).json();
    EXPECT_EQ(again["storage"]["kind"], 2);
    EXPECT_EQ(again["reboot_requested"], false);
    Record stored{};
    ASSERT_TRUE(stored_record(stored));
    EXPECT_EQ(stored, rec);

    // Slot damaged with the backup intact: the backup's record is written back.
    expect(0, {"board", "damage", "board", "--flip", "700:0x01"});
    Json restored = expect(0, {"--json", "board", "boot", "board"}).json();
    EXPECT_EQ(restored["reboot_requested"], true);
    EXPECT_NE(restored["reboot"].get<std::string>().find("backup"), std::string::npos);
    ASSERT_TRUE(stored_record(stored));
    EXPECT_EQ(stored, rec);
}

TEST_F(ToolTest, DamageChangesExactlyWhatItSays) {
    make_board();
    put_record(sample());
    const Bytes before = slot_bytes();
    expect(0, {"board", "damage", "board", "--flip", "100:0x81", "--flip", "0x3ff"});
    Bytes after = slot_bytes();
    Bytes want = before;
    want[100] ^= 0x81;
    want[1023] ^= 0xFF;
    EXPECT_EQ(after, want);

    expect(0, {"board", "damage", "board", "--record-byte", "40", "--recrc"});
    Json v = expect(1, {"--board", "board", "--json", "image", "check", "--slot"}).json();
    EXPECT_EQ(v["check"], "quarter1_crc");  // the image CRC matches again: the quarter's code decides

    expect(0, {"board", "damage", "board", "--erase"});
    EXPECT_EQ(slot_bytes(), Bytes(1024, 0xFF));
    Json boot = expect(0, {"--json", "board", "boot", "board"}).json();
    EXPECT_EQ(boot["reboot_requested"], false);  // an erased slot is never rebuilt

    expect(2, {"board", "damage", "board"});
    expect(2, {"board", "damage", "board", "--flip", "1024"});
    expect(2, {"board", "damage", "board", "--record-byte", "128"});
    expect(2, {"board", "damage", "board", "--flip", "1:0"});
    expect(1, {"board", "damage", "board", "--backup"});  // no backup copy on this board
    expect(2, {"board", "damage", "nosuchboard", "--erase"});
}

// A start that could not save the backup copy says so: the copy left
// behind holds an older record.
// Without "/mnt/mtd/Config" the library keeps its backup copy at the jffs2
// mount point of "/proc/mounts": the tool looks where the library writes.
TEST_F(ToolTest, BackupCopyFollowsTheLibraryToTheJffs2MountPoint) {
    make_board();
    auto board = sandbox::SimBoard::open(path("board"));
    ASSERT_NE(board, nullptr);
    std::filesystem::remove_all(board->path("/mnt/mtd/Config"));
    std::filesystem::create_directories(board->path("/mnt/cfg"));
    board->write_file("/proc/mounts",
                      "rootfs / rootfs rw 0 0\n/dev/mtdblock4 /mnt/cfg jffs2 rw,relatime 0 0\n");
    put_record(sample());
    Json boot = expect(0, {"--json", "board", "boot", "board"}).json();
    EXPECT_EQ(boot["backup"], true);
    EXPECT_EQ(boot["backup_current"], true);
    EXPECT_TRUE(board->exists("/mnt/cfg/__tempinfo"));
    const std::string before = board->read_file("/mnt/cfg/__tempinfo");
    expect(0, {"board", "damage", "board", "--backup"});
    EXPECT_NE(board->read_file("/mnt/cfg/__tempinfo"), before);
}

TEST_F(ToolTest, BootReportsABackupCopyThatCouldNotBeSaved) {
    make_board();
    Record rec = sample();
    put_record(rec);
    Json first = expect(0, {"--json", "board", "boot", "board"}).json();
    EXPECT_EQ(first["backup_current"], true);

    rec[120] ^= 0x11;
    put_record(rec);
    auto board = sandbox::SimBoard::open(path("board"));
    ASSERT_NE(board, nullptr);
    board->set_config_fs(sandbox::ConfigFs::read_only);
    Json stale = expect(0, {"--json", "board", "boot", "board"}).json();
    EXPECT_EQ(stale["storage"]["kind"], 2);
    EXPECT_EQ(stale["backup"], true);
    EXPECT_EQ(stale["backup_current"], false);
    const std::string text = expect(0, {"board", "boot", "board"}).out;
    EXPECT_NE(text.find("backup copy:      present, but not the record loaded: this start could not save it"),
              std::string::npos)
        << text;
}

// The retired MAC block of this library is 02:4b:10: start-up moves such a
// MAC (byte 7 at most 5, field 1 = 16) to the replacement block, burns it and
// restarts the board, which ends the start-up process.
TEST_F(ToolTest, BootReportsTheRestartOfAMacMigrationAndShowStartsAgain) {
    make_board();
    Record rec = sample();
    rec[0] = 16;
    const uint8_t mac[6] = {0x02, 0x4B, 0x10, 0x05, 0x66, 0x77};
    std::memcpy(&rec[4], mac, 6);
    put_record(rec);
    Json boot = expect(0, {"--json", "board", "boot", "board"}).json();
    EXPECT_EQ(boot["returned"], false);
    EXPECT_EQ(boot["reboot_requested"], true);
    EXPECT_FALSE(boot.contains("banner"));
    Record stored{};
    ASSERT_TRUE(stored_record(stored));
    EXPECT_EQ(stored[4], 0x02);
    EXPECT_EQ(stored[5], 0x4B);
    EXPECT_NE(stored[6], 0x10);
    EXPECT_EQ(stored[7], 0x15);
    // show runs start-up again on the restarted board, which now returns.
    Json shown = expect(0, {"--board", "board", "--json", "show"}).json();
    EXPECT_EQ(by_cmd(shown["fields"])[5], "02:4b:" + hex_string(&stored[6], 1) + ":15:66:77");
    EXPECT_EQ(shown["storage"]["kind"], 2);
}

}  // namespace
}  // namespace varnik::testing
