// Power cuts during every kind of write the library makes, on NOR, NAND and
// eMMC boards. Each cut point starts from the same board (an old record
// burned, the backup made by a start-up, an extended slot written), runs the
// write in a host process with the power cut armed, restarts the board and
// starts a fresh host (a second one when the first restored the slot and
// asked for a reboot), and classifies what the board holds then:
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
// Nothing else may happen: every process ends normally, a record that loads
// is one of the above, and a backup copy that exists decodes to one of them.
// The extended slot is classified alike (new, old, lost). Each test prints
// its row of the table that docs/reliability.md keeps; with
// VARNIK_POWERCUT_VERBOSE set, every cut point's outcome as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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
#include "maintenance/health_check.h"
#include "sandbox/sim_board.h"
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
constexpr const char* kBackup = "/mnt/mtd/Config/__tempinfo";
constexpr int kPayload = 892;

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
    std::vector<std::string> findings;
};

class PowerCut : public ::testing::TestWithParam<std::tuple<Medium, Write>> {
protected:
    void SetUp() override {
        medium_ = std::get<0>(GetParam());
        write_ = std::get<1>(GetParam());
        geo_ = geometry(medium_);
        // In memory where the machine has it: every cut point syncs a backup.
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
        flash_ = board_->raw_read(geo_.device, 0, board_->device_size(geo_.device));
        has_backup_ = board_->exists(kBackup);
        backup_ = board_->read_file(kBackup);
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
        board_->remove_file(kBackup + std::string(".new"));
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

    // A fresh host starts on the board and reports what it loaded.
    Start start_host() {
        const uint64_t reboots = board_->reboot_count();
        const std::string report = dir_ + "/report.bin";
        std::filesystem::remove(report);
        auto r = run_host([&] {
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

    // One cut point: arm the cut in the writing host, then restart and start.
    void cut(const std::string& where, bool by_bytes, uint64_t amount) {
        restore_baseline();
        auto w = run_host([&] {
            if (!is_check(write_)) dvr_info_init();
            if (by_bytes) {
                board_->cut_power_after_bytes(amount);
            } else {
                board_->cut_power_after_ops(amount);
            }
            do_write();
            return 0;
        });
        ++tally_.cuts;
        auto finding = [&](const std::string& what) { tally_.findings.push_back(where + ": " + what); };
        if (w.exit_code != 0) finding("the writing host did not end normally");
        board_->restart();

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
            // The health check writes the rebuilt record back whether or not
            // the repair succeeded; on a torn image it rebuilds neither. That
            // hole is known and counted; anywhere else it is a fault.
            outcome = "rebuilt from a torn image";
            if (write_ != Write::check_repair || !first.repair_ran) finding("a record neither old nor new");
        } else if (first.rebooted) {
            outcome = first.repair_ran ? "repaired" : "restored";
        } else {
            outcome = last.seen.rec == new_                                  ? "new"
                      : write_ == Write::server_mac && last.seen.rec == mid_ ? "mid"
                                                                             : "old";
        }
        if (outcome == "lost") {
            // The record may live on in the backup: a start-up that could use it
            // does better than none.
            Record b{};
            if (backup_record(b) && allowed(b)) outcome = "lost (backup holds it)";
        }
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
            if (ext == "neither") finding("extended slot holds neither payload");
        }
        ++tally_.ext[ext];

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

    // Every operation boundary, and a spread of byte offsets inside every
    // erase-block write: the block's start, its middle, across the extended
    // slot and densely across the record image slot, and its last byte.
    void run_all_cut_points() {
        const int ops_per_write = medium_ == Medium::emmc ? 1 : 2;  // erase and write, or write
        for (int ops = 0; ops <= ops_per_write * block_writes(write_); ++ops)
            cut("after " + std::to_string(ops) + " operations", false, static_cast<uint64_t>(ops));
        const uint64_t b = geo_.block;
        const uint64_t ext = b - 1920, img = b - 1024;
        std::vector<uint64_t> offsets = {1, b / 2};
        for (uint64_t i = 0; i < 896; i += 128) offsets.push_back(ext + i);
        offsets.push_back(ext + 895);
        for (uint64_t i : {0, 1, 2, 3}) offsets.push_back(img + i);
        for (uint64_t i = 64; i < 1024; i += 64) offsets.push_back(img + i);
        for (uint64_t i : {1020, 1022, 1023}) offsets.push_back(img + i);
        for (int k = 0; k < block_writes(write_); ++k)
            for (uint64_t o : offsets)
                cut("write " + std::to_string(k + 1) + " byte " + std::to_string(o), true, k * b + o);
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
        row += " " + ext + " |";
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
    bool has_backup_ = false;
    std::string backup_;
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

namespace {

// Ends the process at its first call of one of the given system calls, as a
// power cut right before that step would. `flags_mask` limits the kill to
// calls whose third argument (openat's flags) has one of those bits.
void die_at(const std::vector<long>& calls, uint32_t flags_mask = 0) {
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (long nr : calls) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0,
                             static_cast<uint8_t>(flags_mask ? 3 : 1)));
        if (flags_mask) {
            f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
            f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flags_mask, 0, 1));
        }
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
        if (flags_mask) f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        ::_exit(90);
}

// Ends the process once its files would grow past `bytes`.
void die_past_file_size(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_DFL);
    rlimit l{bytes, bytes};
    if (::setrlimit(RLIMIT_FSIZE, &l) != 0) ::_exit(91);
}

std::vector<long> calls_of(std::initializer_list<const char*> names) {
    std::vector<long> out;
    for (const char* n : names) {
        if (!std::strcmp(n, "unlink")) {
#ifdef __NR_unlink
            out.push_back(__NR_unlink);
#endif
            out.push_back(__NR_unlinkat);
        } else if (!std::strcmp(n, "rename")) {
#ifdef __NR_rename
            out.push_back(__NR_rename);
#endif
#ifdef __NR_renameat
            out.push_back(__NR_renameat);
#endif
            out.push_back(__NR_renameat2);
        } else if (!std::strcmp(n, "fsync")) {
            out.push_back(__NR_fsync);
            out.push_back(__NR_fdatasync);
        } else if (!std::strcmp(n, "openat")) {
#ifdef __NR_open
            out.push_back(__NR_open);
#endif
            out.push_back(__NR_openat);
        }
    }
    return out;
}

}  // namespace

// A start-up after a burn finds the backup stale and saves the stored record
// in its place. Cut at every step of that save (before the old file goes,
// before the new one is made, after every few of its bytes, before the sync,
// before it takes the old one's name): the backup is never a file that does
// not decode, the slot is untouched, and the next start saves the backup.
TEST(PowerCutBackup, SaveCutAtEveryStepLeavesADecodableBackup) {
    // The cuts are seccomp filters; user-mode emulation (the aarch64 suite)
    // offers none.
    if (run_host([] {
            die_at({});
            return 0;
        }).exit_code == 90)
        GTEST_SKIP() << "seccomp filters are not available here";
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

    struct Cut {
        std::string where;
        std::function<void()> arm;
    };
    std::vector<Cut> cuts = {
        {"before the old backup is removed", [] { die_at(calls_of({"unlink"})); }},
        {"before the new file is made", [] { die_at(calls_of({"openat"}), O_TRUNC); }},
        {"before the sync", [] { die_at(calls_of({"fsync"})); }},
        {"before the rename", [] { die_at(calls_of({"rename"})); }},
        {"no cut", [] {}},
    };
    for (rlim_t bytes : {0, 1, 100, 512, 1000, 1023})
        cuts.push_back({"after " + std::to_string(bytes) + " bytes of the new file",
                        [bytes] { die_past_file_size(bytes); }});

    std::map<std::string, int> tally;
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.where);
        board->write_file(kBackup, stale);
        board->remove_file(kBackup + std::string(".new"));
        auto w = run_host([&] {
            // Log lines go nowhere: a size limit would end the host at them.
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, 1);
            ::dup2(null, 2);
            c.arm();
            dvr_info_init();
            return 0;
        });
        EXPECT_NE(w.exit_code, 90) << "seccomp filter refused";
        EXPECT_NE(w.exit_code, 91) << "file size limit refused";
        EXPECT_EQ(w.exit_code == -1, c.where != "no cut") << "the cut did not end the host";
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
        // The slot was never touched, and the next start brings the backup in line.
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
