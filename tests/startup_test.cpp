// SPDX-License-Identifier: MIT
// Start-up as a host runs it: each start is a fresh host process on the same
// simulated board.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "record/state.h"
#include "sandbox/sim_board.h"
#include "support/board_paths.h"
#include "support/deadlocked_lock.h"
#include "support/host.h"
#include "varnik/varnik.h"

using namespace varnik;
using varnik::testing::contains;
using varnik::testing::identity_transport;
using varnik::testing::Record;
using varnik::testing::run_host;
using varnik::testing::sample_record;
using varnik::testing::to_record;

namespace {

// A record whose MAC lies in the retired block with byte 7 = 5, on a board
// that field 1 = 16 names.
Record retired_mac_record(unsigned seed) {
    Record r = sample_record(seed);
    r[0] = static_cast<unsigned char>((r[0] & 0x80) | 16);
    const unsigned char retired[4] = {0x02, 0x4B, 0x10, 0x05};
    std::memcpy(&r[4], retired, 4);
    return r;
}

// Writes the record a fresh host loaded into a file-free channel: the exit
// code says whether the working copy equals `expected`.
int start_and_compare(const Record& expected) {
    dvr_info_init();
    return to_record(g_dvr_hwinfo) == expected ? 0 : 1;
}

class Startup : public ::testing::Test {
protected:
    void TearDown() override { varnik::testing::reset_shared_state(); }
    std::unique_ptr<sandbox::SimBoard> board_;
};

}  // namespace

TEST_F(Startup, BoardLifeOnNandWithABadFirstBlock) {
    board_ = sandbox::BoardBuilder(sandbox::Medium::nand).bad_block("priv", 0).protection(true).build();

    // First start on a blank slot: nothing loads, nothing is written.
    auto first = run_host([] { return start_and_compare(Record{}); });
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_TRUE(contains(first.err, "LibVarnik : g_cryptotype = -1, none\n"));
    EXPECT_TRUE(contains(first.out, "FlashAddr: 0x0 is <Bad Block, Skip>.\n"));
    EXPECT_TRUE(contains(first.err, "LINE -> 2837: GetHWIDFromKQmtd HWID Failed!"));
    EXPECT_FALSE(board_->exists(varnik::testing::kBackup));

    // The server's identity record is burned onto the blank slot.
    Record r = sample_record(21);
    auto transport = identity_transport(r);
    auto burn = run_host([&] {
        dvr_info_init();
        return CryptoBurnHWIDActivation(transport.data(), 2176) == 0 && g_cryptotype == 2 &&
                       to_record(g_dvr_hwinfo) == r && to_record(g_hwid) == r
                   ? 0
                   : 1;
    });
    EXPECT_EQ(burn.exit_code, 0) << burn.out << burn.err;

    // Restart: the record loads, queries answer it, the backup is made.
    auto second = run_host([&] {
        dvr_info_init();
        unsigned char mac[6];
        get_dvr_hwinfo(5, mac);
        return std::memcmp(mac, &r[4], 6) == 0 && to_record(g_dvr_hwinfo) == r ? 0 : 1;
    });
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_TRUE(contains(second.err, "LibVarnik : g_cryptotype = 2, flash\n"));
    EXPECT_EQ(board_->read_file(varnik::testing::kBackup).size(), 1024u);

    // A MAC record changes the two MACs and nothing else.
    const unsigned char mac[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
    const unsigned char oem[6] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    unsigned char mac_record[128];
    KqMacFlashDateEncToServerDate(mac, oem, mac_record);
    Record expected = r;
    std::memcpy(&expected[4], mac, 6);
    std::memcpy(&expected[78], oem, 6);
    auto mac_burn = run_host([&] {
        dvr_info_init();
        return CryptoBurnMacActivation(mac_record, 128) == 0 ? 0 : 1;
    });
    EXPECT_EQ(mac_burn.exit_code, 0) << mac_burn.out << mac_burn.err;
    EXPECT_EQ(run_host([&] { return start_and_compare(expected); }).exit_code, 0);
    EXPECT_EQ(board_->reboot_count(), 0u);
}

TEST_F(Startup, OverridesReplaceOnlyTheirNonZeroFields) {
    board_ = sandbox::BoardBuilder(sandbox::Medium::nor).build();
    Record r = sample_record(22);
    ASSERT_EQ(run_host([&] {
                  dvr_info_init();
                  return CryptoBurnHWIDActivation(identity_transport(r).data(), 2176) == 0 ? 0 : 1;
              }).exit_code,
              0);
    std::string oem(128, '\0');
    oem[124] = 0x78, oem[125] = 0x56, oem[126] = 0x34, oem[127] = 0x12;  // field 214 only
    board_->write_file("/mnt/mtd/Config/_infoSpecial", oem);
    Record expected = r;
    std::memcpy(&expected[124], "\x78\x56\x34\x12", 4);
    auto start = run_host([&] {
        dvr_info_init();
        // The stored copy keeps the burned values.
        return to_record(g_dvr_hwinfo) == expected && to_record(g_hwid) == r ? 0 : 1;
    });
    EXPECT_EQ(start.exit_code, 0) << start.out << start.err;
}

TEST_F(Startup, RetiredMacIsMigratedBurnedAndTheBoardRebooted) {
    struct Case {
        const char* name;
        unsigned char field1;
        unsigned char byte7;
        bool migrates;
    } cases[] = {
        {"field 1 = 16, byte 7 = 5", 16, 5, true},
        {"field 1 = 15, byte 7 = 0", 15, 0, true},
        {"byte 7 = 6", 16, 6, false},
        {"field 1 = 14", 14, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board_ = sandbox::BoardBuilder(sandbox::Medium::nor).build();
        Record r = sample_record(23);
        r[0] = static_cast<unsigned char>((r[0] & 0x80) | c.field1);
        const unsigned char retired[3] = {0x02, 0x4B, 0x10};
        std::memcpy(&r[4], retired, 3);
        r[7] = c.byte7;
        ASSERT_EQ(run_host([&] {
                      return CryptoBurnHWIDActivation(identity_transport(r).data(), 2176) == 0 ? 0 : 1;
                  }).exit_code,
                  0);
        Record expected = r;
        if (c.migrates) {
            expected[6] = 0x11;
            expected[7] = static_cast<unsigned char>(c.byte7 + 16);
        }
        auto start = run_host([&] {
            dvr_info_init();
            return 7;  // not reached when the board is restarted
        });
        EXPECT_EQ(start.exit_code, c.migrates ? 0 : 7);
        EXPECT_EQ(contains(start.out, "Burn hwid ok!!!\n"), c.migrates);
        EXPECT_EQ(board_->reboot_count(), c.migrates ? 1u : 0u);
        EXPECT_EQ(run_host([&] { return start_and_compare(expected); }).exit_code, 0);
        board_.reset();
    }
}

// The migration burn's release ends start-up's hold on the process lock,
// so nobody waits for the restart: at the wait, another process can take
// the lock (the record lock and the library's hold byte) at once.
TEST_F(Startup, MigrationReleasesTheProcessLockBeforeTheWaitForTheRestart) {
    board_ = sandbox::BoardBuilder(sandbox::Medium::nor).build();
    Record r = sample_record(24);
    r[0] = static_cast<unsigned char>((r[0] & 0x80) | 16);
    const unsigned char retired[4] = {0x02, 0x4B, 0x10, 0x05};
    std::memcpy(&r[4], retired, 4);
    ASSERT_EQ(run_host([&] {
                  return CryptoBurnHWIDActivation(identity_transport(r).data(), 2176) == 0 ? 0 : 1;
              }).exit_code,
              0);
    const std::string report = board_->dir() + "/probe";
    const std::string lock = board_->path("/var/lockfile"), mine = board_->path("/var/lockfile.hwid");
    board_->on_wait_for_restart([&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            struct flock hold = whole;
            hold.l_start = 2;
            hold.l_len = 1;
            const int a = ::open(lock.c_str(), O_RDWR), b = ::open(mine.c_str(), O_RDWR);
            _exit(a >= 0 && b >= 0 && ::fcntl(a, F_SETLK, &whole) == 0 && ::fcntl(b, F_OFD_SETLK, &hold) == 0
                      ? 0
                      : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::ofstream(report) << (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "free" : "held");
    });
    auto start = run_host([] {
        dvr_info_init();
        return 7;  // not reached: the board restarts
    });
    EXPECT_EQ(start.exit_code, 0);
    EXPECT_EQ(varnik::testing::slurp(report), "free");
    board_->on_wait_for_restart(nullptr);
}

TEST_F(Startup, LockFileThatCannotBeMadeLoadsNothing) {
    board_ = sandbox::BoardBuilder(sandbox::Medium::nor).build();
    std::filesystem::remove_all(board_->dir() + "/var");
    std::filesystem::create_directories(board_->dir() + "/var/lockfile/x");
    auto start = run_host([] {
        dvr_info_init();
        return g_cryptotype == -1 ? 0 : 1;
    });
    EXPECT_EQ(start.exit_code, 0);
    EXPECT_TRUE(contains(start.err, "LibVarnik : FILE -> ver, LINE -> 643: Can't build /var/lockfile\n"));
    EXPECT_FALSE(contains(start.err, "g_cryptotype"));
}

TEST_F(Startup, MigrationBurnStoresTheOverridesLaidOverTheRecord) {
    board_ = sandbox::BoardBuilder(sandbox::Medium::nor).build();
    Record r = retired_mac_record(24);
    ASSERT_EQ(run_host([&] {
                  return CryptoBurnHWIDActivation(identity_transport(r).data(), 2176) == 0 ? 0 : 1;
              }).exit_code,
              0);
    std::string oem(128, '\0');
    oem[120] = 0x34, oem[121] = 0x12;  // field 212 only
    board_->write_file("/mnt/mtd/Config/_infoSpecial", oem);

    auto start = run_host([] {
        dvr_info_init();
        return 7;  // not reached: the board restarts
    });
    EXPECT_EQ(start.exit_code, 0);
    EXPECT_TRUE(contains(start.out, "Burn hwid ok!!!\n"));
    EXPECT_EQ(board_->reboot_count(), 1u);

    // The stored record now carries the new MAC and the override value; the
    // next start loads it and migrates nothing.
    Record expected = r;
    expected[6] = 0x11;
    expected[7] = 0x15;
    expected[120] = 0x34, expected[121] = 0x12;
    auto next = run_host([&] {
        dvr_info_init();
        return to_record(g_hwid) == expected && to_record(g_dvr_hwinfo) == expected ? 0 : 1;
    });
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_FALSE(contains(next.out, "Burn hwid"));
    EXPECT_EQ(board_->reboot_count(), 1u);
}

TEST_F(Startup, FailedMigrationBurnKeepsTheMigratedWorkingCopyAndGoesOn) {
    board_ = sandbox::BoardBuilder(sandbox::Medium::nor).protection(true).build();
    Record r = retired_mac_record(25);
    ASSERT_EQ(run_host([&] {
                  return CryptoBurnHWIDActivation(identity_transport(r).data(), 2176) == 0 ? 0 : 1;
              }).exit_code,
              0);

    // The lock driver refuses to open the block: erase and write are refused
    // and the flash keeps the retired MAC.
    board_->fail_next_request(sandbox::kLockUnlock, EIO);
    Record migrated = r;
    migrated[6] = 0x11;
    migrated[7] = 0x15;
    auto start = run_host([&] {
        dvr_info_init();
        // Start-up returned: the working copy holds the migrated MAC, the
        // stored copy the record as stored.
        return to_record(g_dvr_hwinfo) == migrated && to_record(g_hwid) == r && g_cryptotype == 2 ? 0 : 1;
    });
    EXPECT_EQ(start.exit_code, 0) << start.out << start.err;
    EXPECT_TRUE(contains(start.out, "Burn hwid eer!!!\n"));
    EXPECT_FALSE(contains(start.out, "Burn hwid ok!!!"));
    EXPECT_EQ(board_->reboot_count(), 0u);
    // The health check ran after the failed burn: the backup is made from the
    // stored copy.
    EXPECT_EQ(board_->read_file(varnik::testing::kBackup).size(), 1024u);

    // The stored record kept the retired MAC, so the next start migrates again.
    auto next = run_host([] {
        dvr_info_init();
        return 7;
    });
    EXPECT_EQ(next.exit_code, 0);
    EXPECT_TRUE(contains(next.out, "Burn hwid ok!!!\n"));
    EXPECT_EQ(board_->reboot_count(), 1u);
    EXPECT_EQ(run_host([&] { return start_and_compare(migrated); }).exit_code, 0);
}

TEST_F(Startup, LockThatCannotBeTakenLoadsNothing) {
    board_ = sandbox::BoardBuilder(sandbox::Medium::nor).build();
    Record r = sample_record(26);
    ASSERT_EQ(run_host([&] {
                  return CryptoBurnHWIDActivation(identity_transport(r).data(), 2176) == 0 ? 0 : 1;
              }).exit_code,
              0);
    const std::string dir = board_->dir();
    auto start = run_host([&] {
        varnik::testing::DeadlockedLockFile lock(dir + "/var/lockfile", dir + "/var/side");
        if (!lock.armed()) return 2;
        dvr_info_init();
        return g_cryptotype == -1 && to_record(g_dvr_hwinfo) == Record{} ? 0 : 1;
    });
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_EQ(start.err, "LibVarnik : FILE -> ver, LINE -> 654: Lock error!\n");
    EXPECT_EQ(start.out, "");
    EXPECT_FALSE(board_->exists(varnik::testing::kBackup));
}

// Start-up looks once at the configuration directory: the temporary files
// that replaces of a process that is gone left beside the backup, the redo
// copy and the OEM file go; a live process's fresh one stays; without a redo
// copy there the replay does not touch the flash.
TEST(StartupConfigDirectory, OneLookSweepsTemporariesAndFindsTheCopy) {
    auto b = sandbox::BoardBuilder(sandbox::Medium::nor).build();
    const std::string dir = "/mnt/mtd/Config/";
    const std::string gone = ".999999999.1.tmp";  // no such process
    char live_name[64];
    (void)std::snprintf(live_name, sizeof live_name, ".%d.7.tmp", static_cast<int>(::getpid()));
    const std::string live = live_name;
    for (const char* name : {"__tempinfo", "__hwidredo", "_infoSpecial"}) {
        b->write_file(dir + name + gone, "left by a cut");
        b->write_file(dir + name + live, "in flight");
    }
    b->clear_journal();
    auto r = run_host([] {
        dvr_info_init();
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* name : {"__tempinfo", "__hwidredo", "_infoSpecial"}) {
        EXPECT_FALSE(b->exists(dir + name + gone)) << name;
        EXPECT_TRUE(b->exists(dir + name + live)) << name;
    }
    EXPECT_FALSE(contains(r.err, "redo copy")) << r.err;
}
