// SPDX-License-Identifier: MIT
// Power cuts during every kind of write the library makes, on NOR, NAND and
// eMMC boards. Each cut point starts from the same board (an old record
// burned, the backup made by a start-up, an extended slot written, the rest
// of the identity area's erase block holding other data), runs the write in
// a host process with the power cut armed, restarts the board and starts a
// fresh host (a second one when the first restored the slot and asked for a
// reboot), and classifies what the board holds then. Cut points: every
// flash operation boundary, a spread of bytes inside every block program,
// erases interrupted with garbage left behind, every step of the redo
// copy's own write and removal (and bytes inside its write), and cuts of the
// replay itself at the next start, once and twice over.
//
//   new       the record the write meant
//   old       the record before it
//   mid       the first of two burns of a MAC transport record (both are
//             burned one after the other, and each stands on its own)
//   restored  the start-up health check put the backup's record back
//   repaired  the health check put back the record rebuilt from the slot
//   lost      no record loads (counted apart when the backup copy still
//             holds the old or the new record)
//   rebuilt   a record rebuilt from a torn image, neither old nor new: the
//             health check writes the repair's record back even when the
//             repair failed; counted, and allowed only there
//
// Nothing but new, mid, old, restored and repaired may happen: every process
// ends normally, a record loads and is one of them, a backup copy that exists
// decodes to one of them, the extended slot holds the old or the new payload,
// the erase block's other bytes are as they were, and no redo copy is left
// once a start has run. Each test prints
// its row of the table that docs/reliability.md keeps; with
// VARNIK_POWERCUT_VERBOSE set, every cut point's outcome as well.
#include <fcntl.h>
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
#include "varnik/varnik.h"

using namespace varnik;
using sandbox::Medium;
using varnik::testing::contains;
using varnik::testing::encode_image;
using varnik::testing::identity_transport;
using varnik::testing::Record;
using varnik::testing::run_host;
using varnik::testing::sample_record;

namespace {

using Bytes = std::vector<uint8_t>;
using varnik::testing::kBackup;
constexpr const char* kRedo = varnik::testing::kRedoPath;
constexpr int kPayload = 892;
// The three slots lie in the last 2048 bytes before the area end; the rest of
// the erase block is someone else's data.
constexpr uint64_t kAreaSpan = 2048;

enum class Write {
    field_burn,       // CryptoBurnHWID mode 4: field 213
    mac_burn,         // CryptoBurnHWID mode 2: the MAC
    whole_burn,       // CryptoBurnHWID mode 1: another record
    server_identity,  // CryptoBurnHWIDActivation: another record
    server_mac,       // CryptoBurnMacActivation: MAC, then OEM MAC
    check_restore,    // start-up: the health check writes the backup's record back
    check_repair,     // start-up: the health check writes the rebuilt record back
    ext_slot,         // SetHWIDExDateToFlash
};

const char* name(Write w) {
    switch (w) {
        case Write::field_burn:
            return "field burn";
        case Write::mac_burn:
            return "MAC burn";
        case Write::whole_burn:
            return "whole-record burn";
        case Write::server_identity:
            return "identity record burn";
        case Write::server_mac:
            return "MAC record burn";
        case Write::check_restore:
            return "check: backup to slot";
        case Write::check_repair:
            return "check: rebuilt to slot";
        case Write::ext_slot:
            return "extended-slot write";
    }
    return "?";
}
// Erase-block writes a write makes.
int block_writes(Write w) { return w == Write::server_mac ? 2 : 1; }
bool is_check(Write w) { return w == Write::check_restore || w == Write::check_repair; }

const char* medium_name(Medium m) { return m == Medium::nor ? "NOR" : m == Medium::nand ? "NAND" : "eMMC"; }

// Where the identity area's erase block lies on each default board.
struct Geometry {
    const char* device;
    uint64_t block_start;
    uint32_t block;
};
Geometry geometry(Medium m) {
    switch (m) {
        case Medium::nor:
            return {"/dev/mtd0", 0x20000, 0x10000};  // boot 256 KiB: E = 0x30000
        case Medium::nand:
            return {"/dev/mtd1", 0x0, 0x20000};  // priv: E = end of block 0
        case Medium::emmc:
            return {"/dev/mmcblk0p1", 0x10000, 0x10000};  // "0x40000": E = 0x20000
    }
    return {};
}

Bytes payload(uint8_t seed) {
    Bytes p(kPayload);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seed * 29 + i * 3);
    return p;
}

const unsigned char kNewMac[6] = {0x02, 0x11, 0x22, 0x5A, 0x6B, 0x7C};
const unsigned char kNewOemMac[6] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// What a host process sees after start-up, written by the child to a file.
struct Seen {
    int32_t kind = -1;
    Record rec{};
    int32_t ext_rc = -1;
    unsigned char ext[kPayload] = {};
};

struct Start {
    Seen seen;
    bool rebooted = false;
    bool repair_ran = false;
    bool ended_normally = false;
};

// Every cut point's outcome, kept for the table.
struct Tally {
    int cuts = 0;
    std::map<std::string, int> record;
    std::map<std::string, int> ext;
    int other_bytes_lost = 0;
    std::vector<std::string> findings;
};

// A power cut armed in a host before it writes (or starts).
using Arm = std::function<void(sandbox::SimBoard&)>;
Arm after_ops(uint64_t n) {
    return [n](sandbox::SimBoard& b) { b.cut_power_after_ops(n); };
}
Arm after_bytes(uint64_t n) {
    return [n](sandbox::SimBoard& b) { b.cut_power_after_bytes(n); };
}
Arm in_erase(uint64_t n, uint32_t seed) {
    return [n, seed](sandbox::SimBoard& b) { b.cut_power_in_erase(n, seed); };
}
Arm at_file_step(uint64_t n) {
    return [n](sandbox::SimBoard& b) { b.cut_power_at_file_step(n); };
}
Arm after_file_bytes(uint64_t n) {
    return [n](sandbox::SimBoard& b) { b.cut_power_after_file_bytes(n); };
}

class PowerCut : public ::testing::TestWithParam<std::tuple<Medium, Write>> {
protected:
    void SetUp() override {
        medium_ = std::get<0>(GetParam());
        write_ = std::get<1>(GetParam());
        geo_ = geometry(medium_);
        // In memory where the machine has it: every cut point syncs files.
        std::string dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        dir += "/varnik-powercut-XXXXXX";
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        dir_ = dir;
        board_ = sandbox::BoardBuilder(medium_)
                     .dir(dir_)
                     .ext_gate()
                     .protection(medium_ != Medium::emmc)
                     .alarm_unit_ms(1)
                     .build();
        ASSERT_NE(board_, nullptr);
        board_->set_journal(false);
        prepare_records();
        make_baseline();
    }
    void TearDown() override {
        board_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        varnik::testing::reset_shared_state();
    }

    void prepare_records() {
        old_ = sample_record(1);
        mid_ = old_;
        switch (write_) {
            case Write::field_burn:
                new_ = old_;
                new_[122] = 0x34;  // mode 4 stores 0x12 0x34 little-endian
                new_[123] = 0x12;
                break;
            case Write::mac_burn:
                new_ = old_;
                std::memcpy(&new_[4], kNewMac, 6);
                break;
            case Write::whole_burn:
            case Write::server_identity:
                new_ = sample_record(2);
                break;
            case Write::server_mac:
                std::memcpy(&mid_[4], kNewMac, 6);
                new_ = mid_;
                std::memcpy(&new_[78], kNewOemMac, 6);
                break;
            case Write::check_restore:
            case Write::check_repair:
            case Write::ext_slot:
                new_ = old_;
                break;
        }
        KqMacFlashDateEncToServerDate(kNewMac, kNewOemMac, mac_record_);
        transport_ = identity_transport(new_);
    }

    // The board every cut point starts from.
    void make_baseline() {
        // The erase block's bytes before the identity area belong to other
        // data (a boot environment, say): a pattern no write of ours makes.
        Bytes other(geo_.block - kAreaSpan);
        for (size_t i = 0; i < other.size(); ++i) other[i] = static_cast<uint8_t>(i * 7 + (i >> 9) + 3);
        board_->raw_write(geo_.device, geo_.block_start, other);
        auto burn = run_host([&] {
            return CryptoBurnHWIDActivation(identity_transport(old_).data(), 2176) == 0 &&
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
        ASSERT_TRUE(board_->exists(kBackup));
        if (is_check(write_)) {
            // One record byte of quarter 1 changed in its data copy: the slot
            // keeps the magic, no longer loads, and the repair can mend it.
            Bytes image = board_->raw_read(geo_.device, slot_at(), 1024);
            image[codec::stored_data_pos(1, 5)] ^= 0x5A;
            board_->raw_write(geo_.device, slot_at(), image);
            if (write_ == Write::check_repair) board_->remove_file(kBackup);
        }
        ASSERT_EQ(board_->raw_read(geo_.device, geo_.block_start, other.size()), other);
        other_ = other;
        flash_ = board_->raw_read(geo_.device, 0, board_->device_size(geo_.device));
        has_backup_ = board_->exists(kBackup);
        backup_ = board_->read_file(kBackup);
        ASSERT_FALSE(board_->exists(kRedo));
    }

    uint64_t slot_at() const { return geo_.block_start + geo_.block - 1024; }

    void restore_baseline() {
        board_->restart();
        board_->raw_write(geo_.device, 0, flash_);
        if (has_backup_) {
            board_->write_file(kBackup, backup_);
        } else {
            board_->remove_file(kBackup);
        }
        board_->remove_file(kRedo);
        // Temporary files that cuts left behind.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_ + "/mnt/mtd/Config", ec))
            if (e.path().filename().string().find(".tmp") != std::string::npos)
                std::filesystem::remove(e.path());
    }

    int do_write() {
        switch (write_) {
            case Write::field_burn: {
                const unsigned char v[2] = {0x12, 0x34};
                return CryptoBurnHWID(4, v, 2);
            }
            case Write::mac_burn:
                return CryptoBurnHWID(2, kNewMac, 6);
            case Write::whole_burn:
                return CryptoBurnHWID(1, new_.data(), 128);
            case Write::server_identity:
                return CryptoBurnHWIDActivation(transport_.data(), 2176);
            case Write::server_mac:
                return CryptoBurnMacActivation(mac_record_, 128);
            case Write::check_restore:
            case Write::check_repair:
                return dvr_info_init();
            case Write::ext_slot:
                return SetHWIDExDateToFlash(payload(2).data(), kPayload);
        }
        return -1;
    }

    // A fresh host starts on the board (with a cut armed, when given) and
    // reports what it loaded.
    Start start_host(const Arm& arm = nullptr) {
        const uint64_t reboots = board_->reboot_count();
        const std::string report = dir_ + "/report.bin";
        std::filesystem::remove(report);
        auto r = run_host([&] {
            if (arm) arm(*board_);
            dvr_info_init();
            Seen s;
            s.kind = g_cryptotype;
            std::memcpy(s.rec.data(), g_hwid.bytes, 128);
            s.ext_rc = GetHWIDExDateFromFlash(s.ext, kPayload);
            std::ofstream(report, std::ios::binary).write(reinterpret_cast<const char*>(&s), sizeof s);
            return 0;
        });
        Start st;
        st.ended_normally = r.exit_code == 0;
        st.rebooted = board_->reboot_count() != reboots;
        st.repair_ran = contains(r.out, "CryptoDirectGetFlashData");
        std::ifstream(report, std::ios::binary).read(reinterpret_cast<char*>(&st.seen), sizeof st.seen);
        return st;
    }

    bool allowed(const Record& r) const { return r == old_ || r == new_ || r == mid_; }

    // The file steps and erases of the write, counted once without a cut.
    void measure_write() {
        restore_baseline();
        const std::string report = dir_ + "/steps.bin";
        auto w = run_host([&] {
            if (!is_check(write_)) dvr_info_init();
            uint64_t steps = board_->file_steps();
            do_write();
            steps = board_->file_steps() - steps;
            std::ofstream(report, std::ios::binary)
                .write(reinterpret_cast<const char*>(&steps), sizeof steps);
            return 0;
        });
        ASSERT_EQ(w.exit_code, 0);
        std::ifstream(report, std::ios::binary).read(reinterpret_cast<char*>(&write_file_steps_), 8);
    }

    // One cut point: arm the cut in the writing host, restart, then start
    // (with the replay cuts armed in the first starts) until a start runs
    // through.
    void cut(const std::string& where, const Arm& arm, const std::vector<Arm>& replay_cuts = {}) {
        restore_baseline();
        auto w = run_host([&] {
            if (!is_check(write_)) dvr_info_init();
            arm(*board_);
            do_write();
            return 0;
        });
        ++tally_.cuts;
        auto finding = [&](const std::string& what) { tally_.findings.push_back(where + ": " + what); };
        if (w.exit_code != 0) finding("the writing host did not end normally");
        board_->restart();

        for (const Arm& again : replay_cuts) {
            Start cut_start = start_host(again);
            if (!cut_start.ended_normally) finding("a starting host cut by power did not end normally");
            board_->restart();
        }
        // Faults armed for those starts end with them.
        board_->set_config_fs(sandbox::ConfigFs::ok);
        board_->fail_next(sandbox::Op::write, EIO, 0);
        board_->fail_next_file(sandbox::FileOp::read, EIO, 0);
        Start first = start_host();
        Start last = first;
        int restarts = 0;
        while (last.rebooted && restarts < 3) {
            board_->restart();
            last = start_host();
            ++restarts;
        }
        if (!first.ended_normally || !last.ended_normally) finding("a starting host did not end normally");
        if (last.rebooted) finding("the board asks for a reboot at every start");

        std::string outcome;
        const bool loaded = last.seen.kind == 2;
        if (!loaded) {
            outcome = "lost";
        } else if (!allowed(last.seen.rec)) {
            outcome = "rebuilt from a torn image";
        } else if (first.rebooted) {
            outcome = first.repair_ran ? "repaired" : "restored";
        } else {
            outcome = last.seen.rec == new_                                  ? "new"
                      : write_ == Write::server_mac && last.seen.rec == mid_ ? "mid"
                                                                             : "old";
        }
        if (outcome == "lost") {
            Record b{};
            if (backup_record(b) && allowed(b)) outcome = "lost (backup holds it)";
        }
        if (outcome.rfind("lost", 0) == 0 || outcome == "rebuilt from a torn image") finding(outcome);
        ++tally_.record[outcome];
        if (std::getenv("VARNIK_POWERCUT_VERBOSE") != nullptr)
            std::printf("%s %s, %s: %s\n", medium_name(medium_), name(write_), where.c_str(),
                        outcome.c_str());

        std::string ext = "lost";
        if (last.seen.ext_rc == 0) {
            Bytes got(last.seen.ext, last.seen.ext + kPayload);
            ext = got == payload(2) && write_ == Write::ext_slot ? "new"
                  : got == payload(1)                            ? "old"
                                                                 : "neither";
        }
        if (ext == "lost" || ext == "neither") finding("extended slot " + ext);
        ++tally_.ext[ext];

        if (board_->raw_read(geo_.device, geo_.block_start, other_.size()) != other_) {
            ++tally_.other_bytes_lost;
            finding("the erase block's other bytes changed");
        }
        if (board_->exists(kRedo)) finding("a redo copy is left after a start");
        for (const auto& e : std::filesystem::directory_iterator(board_->path("/mnt/mtd/Config"))) {
            const std::string n = e.path().filename().string();
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0)
                finding("a temporary file is left after a start: " + n);
        }

        // A backup copy always decodes, to a record the board held.
        if (board_->exists(kBackup)) {
            Record b{};
            if (!backup_record(b)) finding("the backup copy does not decode");
            if (!allowed(b) && !(loaded && b == last.seen.rec))
                finding("the backup copy holds another record");
        }
    }

    bool backup_record(Record& out) const {
        std::string text = board_->read_file(kBackup);
        if (text.size() != 1024) return false;
        Bytes image(text.begin(), text.end());
        for (auto& b : image) b = static_cast<uint8_t>(b - maintenance::kBackupShift);
        // The decoder's lines would only bury the table.
        ::testing::internal::CaptureStdout();
        const bool ok = CryptoDecryptFlashData(image.data(), out.data()) == 0;
        ::testing::internal::GetCapturedStdout();
        return ok;
    }

    void run_all_cut_points() {
        const bool mtd = medium_ != Medium::emmc;
        const int writes = block_writes(write_);
        const int ops_per_write = mtd ? 2 : 1;  // erase and program, or program
        // Every operation boundary.
        for (int ops = 0; ops <= ops_per_write * writes; ++ops)
            cut("after " + std::to_string(ops) + " operations", after_ops(static_cast<uint64_t>(ops)));
        // A spread of bytes inside every block program: its start, its middle,
        // across the extended slot, densely across the record image slot, its
        // last bytes.
        const uint64_t b = geo_.block;
        const uint64_t ext = b - 1920, img = b - 1024;
        std::vector<uint64_t> offsets = {1, b / 2};
        for (uint64_t i = 0; i < 896; i += 128) offsets.push_back(ext + i);
        offsets.push_back(ext + 895);
        for (uint64_t i : {0, 1, 2, 3}) offsets.push_back(img + i);
        for (uint64_t i = 64; i < 1024; i += 64) offsets.push_back(img + i);
        for (uint64_t i : {1020, 1022, 1023}) offsets.push_back(img + i);
        for (int k = 0; k < writes; ++k)
            for (uint64_t o : offsets)
                cut("write " + std::to_string(k + 1) + " byte " + std::to_string(o), after_bytes(k * b + o));
        // Erases cut short, leaving pages erased, old and random.
        if (mtd)
            for (int k = 0; k < writes; ++k)
                for (uint32_t seed : {1u, 2u, 3u})
                    cut("erase " + std::to_string(k + 1) + " interrupted, seed " + std::to_string(seed),
                        in_erase(static_cast<uint64_t>(k), seed));
        // Every step of the redo copy's write and removal, and bytes inside
        // its write.
        measure_write();
        for (uint64_t step = 0; step <= write_file_steps_; ++step)
            cut("file step " + std::to_string(step), at_file_step(step));
        const uint64_t redo_bytes = flash::kRedoHeaderSize + kAreaSpan + b;
        for (int k = 0; k < writes; ++k)
            for (uint64_t n : {uint64_t{0}, uint64_t{40}, uint64_t{flash::kRedoHeaderSize}, redo_bytes / 2,
                               redo_bytes - 1})
                cut("redo copy " + std::to_string(k + 1) + " byte " + std::to_string(n),
                    after_file_bytes(k * redo_bytes + n));
        // The replay cut in its turn, once and twice: first the write is cut
        // after its erase (on eMMC inside its program), then the start that
        // completes it.
        const Arm first = mtd ? after_ops(1) : after_bytes(b / 2);
        const std::vector<std::pair<std::string, Arm>> replay = {
            {"before its erase", after_ops(0)},     {"after its erase", after_ops(1)},
            {"in its program", after_bytes(b / 2)}, {"in its record image", after_bytes(img + 512)},
            {"in its erase", in_erase(0, 7)},       {"before the copy's removal", at_file_step(0)},
        };
        for (const auto& [what, arm] : replay) cut("replay cut " + what, first, {arm});
        cut("replay cut after its erase, then in its record image", first,
            {after_ops(1), after_bytes(img + 100)});
        cut("replay cut in its program, then after its erase", first, {after_bytes(b / 3), after_ops(1)});

        // A fault of the configuration filesystem or of the flash, alone or
        // with a cut: the copy not removed after the write, the write failing
        // with no room for the roll-back's copy, and after a cut a start that
        // cannot read the copy, cannot remove it, or cannot program the block.
        using sandbox::ConfigFs;
        using sandbox::FileOp;
        using sandbox::Op;
        cut("the copy's removal refused (read-only)",
            [](sandbox::SimBoard& bd) { bd.fail_next_file(FileOp::remove, EROFS, 1); });
        cut("program and retry fail, no room for the roll-back's copy", [](sandbox::SimBoard& bd) {
            bd.fail_next(Op::write, EIO, 2);
            bd.fail_next_file(FileOp::write, ENOSPC, 1, 1);
        });
        cut("cut, then a start that cannot read the copy", first,
            {[](sandbox::SimBoard& bd) { bd.fail_next_file(FileOp::read, EIO, 2); }});
        cut("cut, then a start on a read-only configuration filesystem", first,
            {[](sandbox::SimBoard& bd) { bd.set_config_fs(ConfigFs::read_only); }});
        cut("cut, then a start on a full configuration filesystem", first,
            {[](sandbox::SimBoard& bd) { bd.set_config_fs(ConfigFs::full); }});
        cut("cut, then a start whose program fails", first,
            {[](sandbox::SimBoard& bd) { bd.fail_next(Op::write, EIO, 2); }});
        cut("the copy's removal refused, then a cut start",
            [](sandbox::SimBoard& bd) { bd.fail_next_file(FileOp::remove, EROFS, 1); }, {after_ops(1)});
    }

    void print_row() const {
        std::string row = std::string("| ") + medium_name(medium_) + " | " + name(write_) + " | " +
                          std::to_string(tally_.cuts) + " |";
        for (const char* o : {"new", "mid", "old", "restored", "repaired", "lost (backup holds it)", "lost",
                              "rebuilt from a torn image"}) {
            auto it = tally_.record.find(o);
            row += " " + std::to_string(it == tally_.record.end() ? 0 : it->second) + " |";
        }
        std::string ext;
        for (const auto& [k, v] : tally_.ext) ext += (ext.empty() ? "" : ", ") + k + " " + std::to_string(v);
        row += " " + ext + " | " + std::to_string(tally_.other_bytes_lost) + " |";
        std::printf("%s\n", row.c_str());
        std::fflush(stdout);
    }

    Medium medium_{};
    Write write_{};
    Geometry geo_{};
    std::string dir_;
    std::unique_ptr<sandbox::SimBoard> board_;
    Record old_{}, mid_{}, new_{};
    Bytes transport_;
    unsigned char mac_record_[128] = {};
    Bytes flash_;
    Bytes other_;
    bool has_backup_ = false;
    std::string backup_;
    uint64_t write_file_steps_ = 0;
    Tally tally_;
};

}  // namespace

TEST_P(PowerCut, EveryCutPointEndsInAKnownState) {
    run_all_cut_points();
    print_row();
    for (const auto& f : tally_.findings) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Boards, PowerCut,
                         ::testing::Combine(::testing::Values(Medium::nor, Medium::nand, Medium::emmc),
                                            ::testing::Values(Write::field_burn, Write::mac_burn,
                                                              Write::whole_burn, Write::server_identity,
                                                              Write::server_mac, Write::check_restore,
                                                              Write::check_repair, Write::ext_slot)),
                         [](const ::testing::TestParamInfo<PowerCut::ParamType>& p) {
                             std::string n = std::string(medium_name(std::get<0>(p.param))) + "_" +
                                             name(std::get<1>(p.param));
                             for (auto& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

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
