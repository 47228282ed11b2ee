// SPDX-License-Identifier: MIT
// Power cuts during every kind of write the library makes, through the
// power-loss runner (support/power_loss.h) on every geometry of its matrix:
// NOR of 4, 64 and 256 KiB erase blocks, NAND of 2 and 4 KiB pages with and
// without bad blocks, eMMC, with the area end at a block end and inside a
// block.
//
// Each cut point starts from the same board (an old record burned, the
// backup made by a start-up, an extended slot written, the rest of the
// identity area's erase block holding other data), runs the write in a host
// process with the power cut armed, restarts the board and starts a fresh
// host (a second one when the first restored the slot and asked for a
// reboot), and classifies what the board holds then:
//
//   new       the record the write meant
//   old       the record before it
//   mid       the first of two burns of a MAC transport record (both are
//             burned one after the other, and each stands on its own)
//   restored  the start-up health check put the backup's record back
//   repaired  the health check put back the record rebuilt from the slot
//   lost      no record loads (counted apart when the backup copy still
//             holds the old or the new record)
//   rebuilt   a record rebuilt from a torn image, neither old nor new
//
// Nothing but new, mid, old, restored and repaired may happen, and a write
// that answered 0 must have stored its data: every process ends normally, a
// record loads and is one of them (the new one, with the new extended slot,
// after an answer of 0; the old one after -1 without a cut), a backup copy
// that exists decodes to one of them, the extended slot holds the old or the
// new payload, the device's bytes outside the identity area are as they
// were, and no redo copy or temporary file is left once a start has run.
// Each test prints its row of the table that docs/reliability.md keeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codec/format.h"
#include "flash/redo.h"
#include "maintenance/health_check.h"
#include "sandbox/sim_board.h"
#include "support/board_paths.h"
#include "support/host.h"
#include "support/power_loss.h"
#include "varnik/varnik.h"

using namespace varnik;
using sandbox::Medium;
using varnik::testing::contains;
using varnik::testing::identity_transport;
using varnik::testing::Record;
using varnik::testing::run_host;
using varnik::testing::sample_record;
using varnik::testing::power_loss::After;
using varnik::testing::power_loss::after_file_bytes;
using varnik::testing::power_loss::Arm;
using varnik::testing::power_loss::at_file_step;
using varnik::testing::power_loss::Geometry;
using varnik::testing::power_loss::PowerLoss;
using varnik::testing::power_loss::Scenario;
using varnik::testing::power_loss::Stage;
using varnik::testing::power_loss::Verdict;

namespace {

using Bytes = std::vector<uint8_t>;
using varnik::testing::kBackup;
constexpr const char* kRedo = varnik::testing::kRedoPath;
constexpr int kPayload = varnik::testing::power_loss::kExtPayload;

const char* medium_name(Medium m) { return m == Medium::nor ? "NOR" : m == Medium::nand ? "NAND" : "eMMC"; }

Bytes payload(uint8_t seed) {
    Bytes p(kPayload);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(size_t{29} * seed + i * 3);
    return p;
}

const unsigned char kNewMac[6] = {0x02, 0x11, 0x22, 0x5A, 0x6B, 0x7C};
const unsigned char kNewOemMac[6] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// The record a backup copy holds, when it decodes.
bool backup_record(const sandbox::SimBoard& board, Record& out) {
    std::string text = board.read_file(kBackup);
    if (text.size() != 1024) return false;
    Bytes image(text.begin(), text.end());
    for (auto& b : image) b = static_cast<uint8_t>(b - maintenance::kBackupShift);
    // The decoder's lines would only bury the table.
    ::testing::internal::CaptureStdout();
    const bool ok = CryptoDecryptFlashData(image.data(), out.data()) == 0;
    ::testing::internal::GetCapturedStdout();
    return ok;
}

// What a write may leave: the records and extended-slot payloads.
struct Expect {
    Record old_rec{}, new_rec{};
    std::vector<Record> mid;  // stands on its own between old and new
    Bytes old_ext, new_ext;
    // The answer says whether the write stored (a burn), or nothing about it
    // (the start-up answers 0 whatever its health check did).
    bool answer_tells = true;
};

bool allowed(const Expect& x, const Record& r) {
    return r == x.old_rec || r == x.new_rec || std::find(x.mid.begin(), x.mid.end(), r) != x.mid.end();
}

// What the record that loaded is: new, old, mid, restored, repaired, or lost.
std::string record_outcome(const Expect& x, const After& a, Verdict& v) {
    const bool loaded = a.last.seen.kind == 2;
    const Record& rec = a.last.seen.rec;
    std::string outcome;
    if (!loaded) {
        outcome = "lost";
        Record b{};
        if (backup_record(a.stage.board, b) && allowed(x, b)) outcome = "lost (backup holds it)";
    } else if (!allowed(x, rec)) {
        outcome = "rebuilt from a torn image";
    } else if (a.first.rebooted) {
        outcome = a.first.repair_ran ? "repaired" : "restored";
    } else {
        outcome = rec == x.new_rec ? "new" : rec == x.old_rec ? "old" : "mid";
    }
    if (outcome.rfind("lost", 0) == 0 || outcome == "rebuilt from a torn image") v.fail("record " + outcome);
    v.count("record", outcome);
    return outcome;
}

std::string ext_outcome(const Expect& x, const After& a, Verdict& v) {
    std::string ext = "lost";
    if (a.last.seen.ext_rc == 0) {
        Bytes got(a.last.seen.ext, a.last.seen.ext + kPayload);
        ext = got == x.new_ext && x.new_ext != x.old_ext ? "new" : got == x.old_ext ? "old" : "neither";
    }
    if (ext == "lost" || ext == "neither") v.fail("extended slot " + ext);
    v.count("extended slot", ext);
    return ext;
}

// 0 means stored; -1 without a cut means the old data stands.
void check_answer(const Expect& x, const After& a, const std::string& outcome, const std::string& ext,
                  Verdict& v) {
    const bool loaded = a.last.seen.kind == 2;
    const Record& rec = a.last.seen.rec;
    const int answer = x.answer_tells ? a.answer : a.cut ? -1 : 0;
    if (answer == 0) {
        if (!loaded || rec != x.new_rec)
            v.fail("answered 0, but the record loaded is not the new one (" + outcome + ")");
        if (ext != (x.new_ext != x.old_ext ? "new" : "old"))
            v.fail("answered 0, but the extended slot is " + ext);
    } else if (!a.cut) {
        if (!loaded || (rec != x.old_rec && std::find(x.mid.begin(), x.mid.end(), rec) == x.mid.end()))
            v.fail("answered " + std::to_string(answer) +
                   " without a cut, but the record is not the old one");
        if (ext != "old")
            v.fail("answered " + std::to_string(answer) + " without a cut, but the extended slot is " + ext);
    }
}

// No redo copy or temporary file left after a start; a backup copy always
// decodes, to a record the board held.
void check_files(const Expect& x, const After& a, Verdict& v) {
    const sandbox::SimBoard& board = a.stage.board;
    if (board.exists(kRedo)) v.fail("a redo copy is left after a start");
    for (const auto& e : std::filesystem::directory_iterator(board.path("/mnt/mtd/Config"))) {
        const std::string n = e.path().filename().string();
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0)
            v.fail("a temporary file is left after a start: " + n);
    }
    if (board.exists(kBackup)) {
        Record b{};
        const bool loaded = a.last.seen.kind == 2;
        if (!backup_record(board, b)) {
            v.fail("the backup copy does not decode");
        } else if (!allowed(x, b) && !(loaded && b == a.last.seen.rec)) {
            v.fail("the backup copy holds another record");
        }
    }
}

// The checks every identity write owes after a cut.
std::function<void(const After&, Verdict&)> identity_check(const Expect& x) {
    return [x](const After& a, Verdict& v) {
        const std::string outcome = record_outcome(x, a, v);
        const std::string ext = ext_outcome(x, a, v);
        check_answer(x, a, outcome, ext, v);
        check_files(x, a, v);
    };
}

// The board every cut point of a write starts from: the erase block's bytes
// outside the identity area belong to other data (a boot environment, say),
// a pattern no write of ours makes; an old record and extended slot burned;
// the backup made by a start-up.
void standard_baseline(Stage& st, const Record& old_rec) {
    const Geometry& g = st.geo;
    Bytes block(g.block);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + (i >> 9) + 3);
    const uint64_t area = g.area_start() - g.block_start;
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(area),
              block.begin() + static_cast<std::ptrdiff_t>(area + Geometry::kAreaSpan), 0xFF);
    st.board.raw_write(g.device, g.block_start, block);
    auto burn = run_host([&] {
        return CryptoBurnHWIDActivation(identity_transport(old_rec).data(), 2176) == 0 &&
                       SetHWIDExDateToFlash(payload(1).data(), kPayload) == 0
                   ? 0
                   : 1;
    });
    ASSERT_EQ(burn.exit_code, 0) << burn.out << burn.err;
    auto start = run_host([] {
        dvr_info_init();
        return 0;
    });
    ASSERT_EQ(start.exit_code, 0);
    ASSERT_TRUE(st.board.exists(kBackup));
    // The geometry is where the library put the record.
    Bytes image = st.board.raw_read(g.device, g.image_at(), 1024);
    Record got{};
    ::testing::internal::CaptureStdout();
    const int decoded = CryptoDecryptFlashData(image.data(), got.data());
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(decoded, 0) << g.name << ": no record image at the area end";
    ASSERT_EQ(got, old_rec) << g.name;
    Bytes rest = st.board.raw_read(g.device, g.block_start, g.block);
    for (uint64_t i = 0; i < rest.size(); ++i) {
        if (i < area || i >= area + Geometry::kAreaSpan) {
            ASSERT_EQ(rest[i], block[i]) << g.name << " byte " << i;
        }
    }
    ASSERT_FALSE(st.board.exists(kRedo));
}

// One record byte of quarter 1 changed in its data copy: the slot keeps the
// magic, no longer loads, and the repair can mend it.
void damage_image(Stage& st) {
    Bytes image = st.board.raw_read(st.geo.device, st.geo.image_at(), 1024);
    image[codec::stored_data_pos(1, 5)] ^= 0x5A;
    st.board.raw_write(st.geo.device, st.geo.image_at(), image);
}

// A write of the identity area: set-up on the old record, the write, and
// what it may leave.
Scenario identity_write(const std::string& name, const std::string& title, const Expect& x,
                        std::function<int()> operate, bool is_check = false, bool drop_backup = false) {
    Scenario s;
    s.name = name;
    s.title = title;
    const Record old_rec = x.old_rec;
    s.set_up = [old_rec, is_check, drop_backup](Stage& st) {
        standard_baseline(st, old_rec);
        if (::testing::Test::HasFatalFailure()) return;
        if (is_check) damage_image(st);
        if (drop_backup) st.board.remove_file(kBackup);
    };
    if (!is_check) s.before = [] { dvr_info_init(); };
    s.operate = std::move(operate);
    s.check = identity_check(x);
    return s;
}

Expect expect(const Record& old_rec, const Record& new_rec) {
    return {old_rec, new_rec, {}, payload(1), payload(1)};
}

Record with(Record r, size_t at, const unsigned char* bytes, size_t n) {
    std::memcpy(&r[at], bytes, n);
    return r;
}

const Record kOld = sample_record(1);

const bool registered = [] {
    namespace pl = varnik::testing::power_loss;
    const unsigned char field[2] = {0x34, 0x12};  // mode 4 stores 0x12 0x34 little-endian
    pl::add(identity_write("field_burn", "field burn", expect(kOld, with(kOld, 122, field, 2)), [] {
        const unsigned char v[2] = {0x12, 0x34};
        return CryptoBurnHWID(4, v, 2);
    }));
    pl::add(identity_write("mac_burn", "MAC burn", expect(kOld, with(kOld, 4, kNewMac, 6)),
                           [] { return CryptoBurnHWID(2, kNewMac, 6); }));
    pl::add(identity_write("whole_burn", "whole-record burn", expect(kOld, sample_record(2)), [] {
        const Record r = sample_record(2);
        return CryptoBurnHWID(1, r.data(), 128);
    }));
    pl::add(identity_write(
        "identity_record_burn", "identity record burn", expect(kOld, sample_record(2)),
        [] { return CryptoBurnHWIDActivation(identity_transport(sample_record(2)).data(), 2176); }));
    // Two burns, the MAC, then the OEM MAC: each stands on its own.
    const Record mid = with(kOld, 4, kNewMac, 6);
    Expect both = expect(kOld, with(mid, 78, kNewOemMac, 6));
    both.mid.push_back(mid);
    pl::add(identity_write("mac_record_burn", "MAC record burn", both, [] {
        unsigned char rec[128] = {};
        KqMacFlashDateEncToServerDate(kNewMac, kNewOemMac, rec);
        return CryptoBurnMacActivation(rec, 128);
    }));
    // The start-up's health check writes the backup's record back, or (the
    // backup gone) the record rebuilt from the slot.
    Expect same = expect(kOld, kOld);
    same.answer_tells = false;
    pl::add(identity_write(
        "check_restore", "check: backup to slot", same, [] { return dvr_info_init(); }, true));
    pl::add(identity_write(
        "check_repair", "check: rebuilt to slot", same, [] { return dvr_info_init(); }, true, true));
    Expect ext = expect(kOld, kOld);
    ext.new_ext = payload(2);
    pl::add(identity_write("ext_slot", "extended-slot write", ext,
                           [] { return SetHWIDExDateToFlash(payload(2).data(), kPayload); }));

    return true;
}();

}  // namespace

VARNIK_POWER_LOSS_TESTS();

// ---- The backup copy, a file of the configuration filesystem

// A start-up after a burn finds the backup stale and saves the stored record
// in its place. Cut at every step of that save and inside its write: the
// backup is never a file that does not decode, the slot is untouched, and
// the next start saves the backup.
TEST(PowerCutBackup, SaveCutAtEveryStepLeavesADecodableBackup) {
    std::string dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    dir += "/varnik-powercut-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    auto board = sandbox::BoardBuilder(Medium::nor).dir(dir).build();
    const Record old_rec = sample_record(1), new_rec = sample_record(2);
    ASSERT_EQ(run_host([&] {
                  return CryptoBurnHWIDActivation(identity_transport(old_rec).data(), 2176) == 0 ? 0 : 1;
              }).exit_code,
              0);
    ASSERT_EQ(run_host([] { return dvr_info_init(); }).exit_code, 0);  // backup of the old record
    ASSERT_EQ(run_host([&] {
                  dvr_info_init();
                  return CryptoBurnHWID(1, new_rec.data(), 128) == 0 ? 0 : 1;
              }).exit_code,
              0);
    const std::string stale = board->read_file(kBackup);
    ASSERT_EQ(stale.size(), 1024u);
    const Bytes flash = board->raw_read("/dev/mtd0", 0, board->device_size("/dev/mtd0"));

    auto decode = [&](Record& out) {
        std::string text = board->read_file(kBackup);
        if (text.size() != 1024) return false;
        Bytes image(text.begin(), text.end());
        for (auto& b : image) b = static_cast<uint8_t>(b - maintenance::kBackupShift);
        ::testing::internal::CaptureStdout();
        bool ok = CryptoDecryptFlashData(image.data(), out.data()) == 0;
        ::testing::internal::GetCapturedStdout();
        return ok;
    };

    // The save is one replace: create, write, sync, rename, sync of the
    // directory.
    std::vector<std::pair<std::string, Arm>> cuts;
    for (uint64_t step = 0; step <= 6; ++step)
        cuts.push_back({"file step " + std::to_string(step), at_file_step(step)});
    for (uint64_t bytes : {0, 1, 100, 512, 1000, 1023})
        cuts.push_back(
            {"after " + std::to_string(bytes) + " bytes of the new file", after_file_bytes(bytes)});

    std::map<std::string, int> tally;
    for (const auto& [where, arm] : cuts) {
        SCOPED_TRACE(where);
        board->restart();
        board->write_file(kBackup, stale);
        auto w = run_host([&, &arm = arm] {
            arm(*board);
            dvr_info_init();
            return 0;
        });
        EXPECT_EQ(w.exit_code, 0);
        board->restart();
        std::string outcome;
        Record b{};
        if (!board->exists(kBackup)) {
            outcome = "no backup";
        } else if (!decode(b)) {
            outcome = "backup that does not decode";
            ADD_FAILURE() << outcome;
        } else {
            outcome = b == new_rec ? "new backup" : b == old_rec ? "old backup" : "other backup";
            EXPECT_TRUE(b == new_rec || b == old_rec);
        }
        ++tally[outcome];
        EXPECT_EQ(board->raw_read("/dev/mtd0", 0, flash.size()), flash) << "the save touched the flash";
        // The next start brings the backup in line.
        auto next = run_host([&] {
            dvr_info_init();
            return g_cryptotype == 2 && varnik::testing::to_record(g_hwid) == new_rec ? 0 : 1;
        });
        EXPECT_EQ(next.exit_code, 0);
        ASSERT_TRUE(decode(b));
        EXPECT_EQ(b, new_rec);
    }
    std::string row = "| NOR | backup save | " + std::to_string(cuts.size()) + " |";
    for (const auto& [k, v] : tally) row += " " + k + " " + std::to_string(v) + ",";
    std::printf("%s\n", row.c_str());
    board.reset();
    std::filesystem::remove_all(dir);
}

// ---- A configuration filesystem without room for the redo copy

// The write goes on without its redo copy, as it always could, and says so;
// the record burned is the one stored.
TEST(WriteAheadUnavailable, BurnGoesOnWithoutTheRedoCopy) {
    for (Medium m : {Medium::nor, Medium::nand, Medium::emmc}) {
        for (sandbox::ConfigFs fs : {sandbox::ConfigFs::full, sandbox::ConfigFs::read_only}) {
            SCOPED_TRACE(std::string(medium_name(m)) +
                         (fs == sandbox::ConfigFs::full ? " full" : " read-only"));
            auto board = sandbox::BoardBuilder(m).protection(m != Medium::emmc).build();
            const Record rec = sample_record(3);
            ASSERT_EQ(run_host([&] {
                          return CryptoBurnHWIDActivation(identity_transport(rec).data(), 2176) == 0 ? 0 : 1;
                      }).exit_code,
                      0);
            board->set_config_fs(fs);
            auto w = run_host([&] {
                dvr_info_init();
                const unsigned char v[2] = {0x12, 0x34};
                return CryptoBurnHWID(4, v, 2) == 0 ? 0 : 1;
            });
            EXPECT_EQ(w.exit_code, 0) << w.out << w.err;
            EXPECT_TRUE(contains(w.err, "redo copy not saved")) << w.err;
            EXPECT_FALSE(board->exists(kRedo));
            board->set_config_fs(sandbox::ConfigFs::ok);
            auto r = run_host([&] {
                dvr_info_init();
                return g_cryptotype == 2 && g_hwid.bytes[122] == 0x34 && g_hwid.bytes[123] == 0x12 ? 0 : 1;
            });
            EXPECT_EQ(r.exit_code, 0);
        }
    }
}
