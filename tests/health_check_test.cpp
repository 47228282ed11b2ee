// SPDX-License-Identifier: MIT
#include "maintenance/health_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "codec/format.h"
#include "record/state.h"
#include "sandbox/sim_board.h"
#include "support/board_paths.h"
#include "support/host.h"
#include "varnik/varnik.h"

using namespace varnik;
using varnik::testing::encode_image;
using varnik::testing::Record;
using varnik::testing::sample_record;
using varnik::testing::to_record;

namespace {

constexpr uint64_t kSlot = varnik::testing::kImageSlot;
using varnik::testing::kBackup;

using Image = std::vector<uint8_t>;

Image shifted(Image image) {
    for (auto& b : image) b = static_cast<uint8_t>(b + maintenance::kBackupShift);
    return image;
}

class HealthCheck : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = sandbox::BoardBuilder(sandbox::Medium::nor).build();
        varnik::testing::reset_shared_state();
    }
    void TearDown() override { varnik::testing::reset_shared_state(); }

    void put_slot(const Image& image) { board_->raw_write("/dev/mtd0", kSlot, image); }
    Image slot() const { return board_->raw_read("/dev/mtd0", kSlot, 1024); }
    void put_backup(const Image& image) {
        board_->write_file(kBackup, std::string(image.begin(), image.end()));
    }
    bool has_backup() const { return board_->exists(kBackup); }
    // The record the backup holds, or nothing when it does not decode.
    bool backup_record(Record& out) const {
        std::string text = board_->read_file(kBackup);
        if (text.size() != 1024) return false;
        Image image(text.begin(), text.end());
        for (auto& b : image) b = static_cast<uint8_t>(b - maintenance::kBackupShift);
        return CryptoDecryptFlashData(image.data(), out.data()) == 0;
    }
    // Loads the slot as start-up does, then runs the check.
    std::string check(int* result = nullptr) {
        CryptoCreate();
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        int r = CryptoCheckHWID();
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        if (result != nullptr) *result = r;
        return err + out;
    }

    std::unique_ptr<sandbox::SimBoard> board_;
};

// A copy of image whose MAC byte in the data copy is changed: the image no
// longer loads, its data-copy MAC differs, its OR-copy MAC is intact.
Image damage_mac_data_copy(Image image) {
    image[codec::stored_data_pos(0, 4)] ^= 0x40;
    return image;
}

}  // namespace

TEST_F(HealthCheck, BlankSlotWithoutBackupDoesNothing) {
    std::string log = check();
    EXPECT_EQ(g_cryptotype, -1);
    EXPECT_TRUE(varnik::testing::contains(
        log, "LibVarnik : FILE -> crypto, LINE -> 2837: GetHWIDFromKQmtd HWID Failed!\n"));
    EXPECT_FALSE(has_backup());
    EXPECT_EQ(board_->reboot_count(), 0u);
}

TEST_F(HealthCheck, NormalStartMakesTheBackup) {
    Record r = sample_record(1);
    put_slot(encode_image(r));
    int result = -1;
    check(&result);
    EXPECT_EQ(g_cryptotype, 2);
    EXPECT_GE(result, 0);
    EXPECT_EQ(board_->read_file(kBackup).size(), 1024u);
    Record b{};
    ASSERT_TRUE(backup_record(b));
    EXPECT_EQ(b, r);
    EXPECT_EQ(board_->reboot_count(), 0u);
}

TEST_F(HealthCheck, CurrentBackupIsLeftAlone) {
    Record r = sample_record(2);
    put_slot(encode_image(r));
    Image backup = shifted(encode_image(r));
    put_backup(backup);
    check();
    std::string now = board_->read_file(kBackup);
    EXPECT_EQ(Image(now.begin(), now.end()), backup);
}

TEST_F(HealthCheck, StaleOrBlankMacBackupIsRewritten) {
    Record r = sample_record(3);
    Record stale = r;
    stale[100] ^= 1;
    Record blank_mac = r;
    std::memset(&blank_mac[4], 0xFF, 6);
    for (const Record* old : {&stale, &blank_mac}) {
        put_slot(encode_image(r));
        put_backup(shifted(encode_image(*old)));
        varnik::testing::reset_shared_state();
        check();
        Record b{};
        ASSERT_TRUE(backup_record(b));
        EXPECT_EQ(b, r);
    }
}

TEST_F(HealthCheck, UndecodableBackupIsRemovedWithItsLine) {
    // Storage kind 0 has nothing behind it: the backup is still checked, and
    // nothing else happens.
    put_backup(Image(1024, 0x33));
    HWID_INFO info{};
    info.cryptotype = 0;
    CryptoSetHWIDInfo(&info);
    ::testing::internal::CaptureStdout();
    const int result = CryptoCheckHWID();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(varnik::testing::contains(out, "GetTempHWID date failCryptoCheckHWID,2624\n"));
    EXPECT_LT(result, 0) << "the failed backup decode was the check's last step";
    EXPECT_FALSE(has_backup());
    EXPECT_EQ(board_->reboot_count(), 0u);
}

TEST_F(HealthCheck, DamagedSlotIsRestoredFromAMatchingBackup) {
    Record r = sample_record(4);
    Image good = encode_image(r);
    put_slot(damage_mac_data_copy(good));
    put_backup(shifted(good));
    check();
    EXPECT_EQ(g_cryptotype, -1);
    Record now{};
    ASSERT_EQ(CryptoDecryptFlashData(slot().data(), now.data()), 0);
    EXPECT_EQ(now, r);
    EXPECT_EQ(board_->reboot_count(), 1u);
}

TEST_F(HealthCheck, ForeignBackupRestoresNothing) {
    Record r = sample_record(5);
    Image damaged = damage_mac_data_copy(encode_image(r));
    put_slot(damaged);
    Record other = sample_record(6);
    other[9] ^= 0x5A;
    put_backup(shifted(encode_image(other)));
    check();
    EXPECT_EQ(slot(), damaged);
    EXPECT_EQ(board_->reboot_count(), 0u);
    EXPECT_TRUE(has_backup());
}

TEST_F(HealthCheck, PlaceholderBackupRestoresNothing) {
    Record r = sample_record(7);
    std::memcpy(&r[4], maintenance::kPlaceholderMac, 6);
    Image good = encode_image(r);
    Image damaged = good;
    damaged[codec::stored_data_pos(1, 3)] ^= 0x01;  // a record byte outside the MAC
    put_slot(damaged);
    put_backup(shifted(good));
    check();
    EXPECT_EQ(slot(), damaged);
    EXPECT_EQ(board_->reboot_count(), 0u);
}

TEST_F(HealthCheck, WithoutBackupTheRepairedRecordIsWritten) {
    Record r = sample_record(8);
    Image damaged = encode_image(r);
    damaged[codec::stored_data_pos(1, 5)] ^= 0x10;  // record byte 37, its OR copy intact
    put_slot(damaged);
    check();
    Record now{};
    ASSERT_EQ(CryptoDecryptFlashData(slot().data(), now.data()), 0);
    EXPECT_EQ(now, r);
    EXPECT_EQ(board_->reboot_count(), 1u);
}

TEST_F(HealthCheck, WithoutBackupAnUnrepairableRecordIsWrittenAsRead) {
    Record r = sample_record(9);
    Image damaged = encode_image(r);
    damaged[codec::stored_data_pos(3, 20)] ^= 0x01;  // two bytes beyond quarter 3's OR copy
    damaged[codec::stored_data_pos(3, 22)] ^= 0x01;
    put_slot(damaged);
    check();
    Record now{};
    ASSERT_EQ(CryptoDecryptFlashData(slot().data(), now.data()), 0);
    Record expected = r;
    expected[96 + 20] ^= 0x01;
    expected[96 + 22] ^= 0x01;
    EXPECT_EQ(now, expected);
    EXPECT_EQ(board_->reboot_count(), 1u);
}

// A burn that answered 0 is never undone by the next start-up's restore:
// start-up saved the backup (R1), a burn changed a field (R2), then one byte
// of the slot image was flipped. The backup belongs to this board, but the
// record rebuilt from the damaged image is R2, and R2 is written back.
TEST_F(HealthCheck, RestoreNeverGoesBackPastABurn) {
    struct Case {
        const char* name;
        size_t at;  // image byte flipped, as stored
    } cases[] = {
        {"record byte 37, its OR copy intact", codec::stored_data_pos(1, 5)},
        {"a MAC byte of the data copy", codec::stored_data_pos(0, 4)},
        {"record byte 116, found by quarter 3's single-byte search", codec::stored_data_pos(3, 20)},
        {"filler", 500},
        {"quarter 0's OR copy", codec::or_pos(0, 3)},
        {"quarter 1's check code, its OR copy intact", codec::code_pos(1, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board_->remove_file(kBackup);
        varnik::testing::reset_shared_state();
        const Record r1 = sample_record(20);
        put_slot(encode_image(r1));
        check();  // start-up: the record loads, the backup is made
        Record b{};
        ASSERT_TRUE(backup_record(b));
        ASSERT_EQ(b, r1);

        const unsigned char id[2] = {0x12, 0x34};
        ASSERT_EQ(CryptoBurnHWID(3, id, 2), 0);
        Record r2{};
        ASSERT_EQ(CryptoDecryptFlashData(slot().data(), r2.data()), 0);
        ASSERT_NE(r2, r1);

        Image damaged = slot();
        damaged[c.at] ^= 0x01;
        put_slot(damaged);
        varnik::testing::reset_shared_state();
        const uint64_t reboots = board_->reboot_count();
        check();  // the next start-up
        Record now{};
        ASSERT_EQ(CryptoDecryptFlashData(slot().data(), now.data()), 0);
        EXPECT_EQ(now, r2);
        EXPECT_EQ(board_->reboot_count(), reboots + 1);
    }
}

// When the slot image does not vouch for the rebuilt record, the backup of
// this board is written, as before: a repair that found nothing to restore
// answers 0 with the damaged record as read.
TEST_F(HealthCheck, UnvouchedRebuildGivesWayToTheBackup) {
    struct Case {
        const char* name;
        std::vector<size_t> at;  // image bytes flipped, as stored
    } cases[] = {
        {"two record bytes beyond quarter 3's OR copy (repair answers 0)",
         {codec::stored_data_pos(3, 20), codec::stored_data_pos(3, 22)}},
        {"quarter 2's CRC code and record byte 1 (repair answers -1)",
         {codec::code_pos(2, 1), codec::stored_data_pos(0, 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        varnik::testing::reset_shared_state();
        const Record older = sample_record(21);
        Record newer = older;
        newer[120] ^= 0x5A;  // same board, an override burned since
        Image damaged = encode_image(newer);
        for (size_t at : c.at) damaged[at] ^= 0x01;
        put_slot(damaged);
        put_backup(shifted(encode_image(older)));
        const uint64_t reboots = board_->reboot_count();
        check();
        Record now{};
        ASSERT_EQ(CryptoDecryptFlashData(slot().data(), now.data()), 0);
        EXPECT_EQ(now, older);
        EXPECT_EQ(board_->reboot_count(), reboots + 1);
    }
}

TEST_F(HealthCheck, BackupPathFollowsTheJffs2Mount) {
    struct Case {
        const char* name;
        bool config_dir;
        const char* mounts;
        const char* expected;
    } cases[] = {
        {"config directory", true, "/dev/mtdblock2 /mnt/cfg jffs2 rw 0 0\n", "/mnt/mtd/Config/__tempinfo"},
        {"first jffs2 mount", false,
         "rootfs / rootfs rw 0 0\n/dev/mtdblock2 /mnt/cfg jffs2 rw 0 0\n"
         "/dev/mtdblock3 /mnt/other jffs2 rw 0 0\n",
         "/mnt/cfg/__tempinfo"},
        {"no jffs2", false, "rootfs / rootfs rw 0 0\n", "/mnt/mtd/Config/__tempinfo"},
        {"mount point too long", false, nullptr, "/mnt/mtd/Config/__tempinfo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string mounts =
            c.mounts ? c.mounts : "/dev/mtdblock2 /" + std::string(130, 'm') + " jffs2 rw 0 0\n";
        board_->write_file("/proc/mounts", mounts);
        std::string dir = board_->dir() + "/mnt/mtd/Config";
        if (c.config_dir) {
            ::mkdir(dir.c_str(), 0755);
        } else {
            std::filesystem::remove_all(dir);
        }
        char path[128];
        maintenance::GetHwidInfoFile(path);
        EXPECT_STREQ(path, c.expected);
    }
}

// A read error in the load step must not let an older backup of the same
// board undo the slot: the check's own read decodes, so the slot is loaded
// and the backup brought in line with it.
TEST_F(HealthCheck, SlotThatReadsOnTheSecondTryIsLoadedNotRestored) {
    Record newer = sample_record(13);
    Record older = newer;
    older[120] ^= 0x5A;  // same board, an override burned since
    Image good = encode_image(newer);
    put_slot(good);
    put_backup(shifted(encode_image(older)));
    board_->fail_next(sandbox::Op::read, EIO);  // the load step's read
    int result = -1;
    check(&result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_cryptotype, 2);
    EXPECT_EQ(varnik::testing::to_record(g_hwid), newer);
    EXPECT_EQ(slot(), good);
    EXPECT_EQ(board_->reboot_count(), 0u);
    Record b{};
    ASSERT_TRUE(backup_record(b));
    EXPECT_EQ(b, newer);
}

TEST_F(HealthCheck, FailedSaveKeepsThePreviousBackup) {
    Record r = sample_record(10);
    Image old_backup = shifted(encode_image(sample_record(11)));
    put_backup(old_backup);
    // Each step of the replace fails once: the previous backup stays whole.
    for (sandbox::FileOp op :
         {sandbox::FileOp::create, sandbox::FileOp::write, sandbox::FileOp::sync, sandbox::FileOp::rename}) {
        board_->fail_next_file(op, EIO);
        EXPECT_EQ(maintenance::SaveTempHWID(encode_image(r).data()), -1) << int(op);
        std::string now = board_->read_file(kBackup);
        EXPECT_EQ(Image(now.begin(), now.end()), old_backup) << int(op);
    }
}

// A slot write that fails leaves the damaged image, logs the line of the
// record it tried to write, reboots nothing, and is the check's result.
TEST_F(HealthCheck, FailedRestoreLogsItsLineAndDoesNotReboot) {
    const Record r = sample_record(12);
    Record older = r;
    older[121] ^= 0x33;  // the same board before a burn
    struct Case {
        const char* name;
        const Record* backup;
        const char* line;
    } cases[] = {
        {"rebuilt record", nullptr, "LibVarnik : FILE -> crypto, LINE -> 2807: SetHWIDToKQmtd fail\n"},
        {"backup record", &r, "LibVarnik : FILE -> crypto, LINE -> 2781: SetHWIDToKQmtd fail\n"},
        {"rebuilt record over an older backup", &older,
         "LibVarnik : FILE -> crypto, LINE -> 2807: SetHWIDToKQmtd fail\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        varnik::testing::reset_shared_state();
        Image good = encode_image(r);
        Image damaged = damage_mac_data_copy(good);
        put_slot(damaged);
        board_->remove_file(kBackup);
        if (c.backup != nullptr) put_backup(shifted(encode_image(*c.backup)));
        // Device opens: the load, the check's raw read; the write's fails.
        board_->fail_next(sandbox::Op::open, EIO, 1, 2);
        int result = 0;
        std::string log = check(&result);
        EXPECT_LT(result, 0);
        EXPECT_TRUE(varnik::testing::contains(log, c.line)) << log;
        EXPECT_EQ(slot(), damaged);
        EXPECT_EQ(board_->reboot_count(), 0u);
    }
}
