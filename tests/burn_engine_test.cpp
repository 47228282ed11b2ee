// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "record/process_lock.h"
#include "record/state.h"
#include "sandbox/sim_board.h"
#include "support/board_paths.h"
#include "support/deadlocked_lock.h"
#include "support/host.h"
#include "varnik/varnik.h"

using namespace varnik;
using varnik::testing::Record;
using varnik::testing::sample_record;
using varnik::testing::to_record;

namespace {

// The default NOR board keeps its record image in the last 1024 bytes
// before 0x30000 of "boot" (/dev/mtd0).
constexpr uint64_t kSlot = varnik::testing::kImageSlot;

class BurnEngine : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = sandbox::BoardBuilder(sandbox::Medium::nor).protection(true).build();
        varnik::testing::reset_shared_state();
    }
    void TearDown() override { varnik::testing::reset_shared_state(); }

    // Puts a record on flash the way an earlier burn would have, and forgets
    // it in memory again.
    void store(const Record& r) {
        unsigned char image[1024];
        ASSERT_EQ(CryptoEncryptFlashData(r.data(), image), 0);
        board_->raw_write("/dev/mtd0", kSlot, std::vector<uint8_t>(image, image + 1024));
        varnik::testing::reset_shared_state();
    }
    // The record the slot holds, decoded from outside.
    Record on_flash() {
        auto image = board_->raw_read("/dev/mtd0", kSlot, 1024);
        Record r{};
        EXPECT_EQ(CryptoDecryptFlashData(image.data(), r.data()), 0);
        return r;
    }
    bool flash_written() const {
        for (const auto& e : board_->journal())
            if (e.kind == sandbox::JournalEntry::Kind::write) return true;
        return false;
    }

    std::unique_ptr<sandbox::SimBoard> board_;
};

void put_le16(Record& r, size_t at, unsigned v) {
    r[at] = v & 0xFF;
    r[at + 1] = (v >> 8) & 0xFF;
}

struct ModeCase {
    const char* name;
    int mode;
    std::vector<unsigned char> input;
    std::function<void(Record&)> expect;  // what the burn does to the stored record
};

// Expected bytes follow the burn-mode table: 16- and 32-bit values arrive
// most significant byte first and are stored little-endian.
// NOLINTNEXTLINE(readability-function-size): a table of cases, one entry a line
const std::vector<ModeCase>& mode_cases() {
    static const std::vector<ModeCase> cases = {
        {"mac",
         2,
         {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE},
         [](Record& r) { std::memcpy(&r[4], "\x02\xAA\xBB\xCC\xDD\xEE", 6); }},
        {"oem_id", 3, {0x12, 0x34}, [](Record& r) { r[120] = 0x34, r[121] = 0x12; }},
        {"field213", 4, {0xAB, 0xCD}, [](Record& r) { r[122] = 0xCD, r[123] = 0xAB; }},
        {"field214",
         5,
         {0x11, 0x22, 0x33, 0x44},
         [](Record& r) { std::memcpy(&r[124], "\x44\x33\x22\x11", 4); }},
        {"overrides",
         6,
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
         [](Record& r) {
             put_le16(r, 120, 0x0102);
             put_le16(r, 122, 0x0304);
             std::memcpy(&r[124], "\x08\x07\x06\x05", 4);
         }},
        {"ident",
         7,
         {1, 2, 3, 4, 5, 6},
         [](Record& r) { std::memcpy(&r[18], "\x01\x02\x03\x04\x05\x06", 6); }},
        {"oem_mac",
         8,
         {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
         [](Record& r) { std::memcpy(&r[78], "\x0A\x0B\x0C\x0D\x0E\x0F", 6); }},
        {"extension",
         9,
         {0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 21, 22, 23, 24, 25, 26},
         [](Record& r) {
             r[24] = 'X';
             std::memcpy(&r[25], "\x01\x02\x03", 3);
             std::memcpy(&r[56], "\x04\x05\x06\x07\x08\x09\x0A\x0B", 8);
             std::memcpy(&r[18], "\x15\x16\x17\x18\x19\x1A", 6);
         }},
        {"oem_mac_extension",
         10,
         {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0xEE, 1,  2,  3,  4,  5,
          6,    7,    8,    9,    10,   11,   21,   22, 23, 24, 25, 26},
         [](Record& r) {
             std::memcpy(&r[78], "\x31\x32\x33\x34\x35\x36", 6);
             r[24] = 'X';
             std::memcpy(&r[25], "\x01\x02\x03", 3);
             std::memcpy(&r[56], "\x04\x05\x06\x07\x08\x09\x0A\x0B", 8);
             std::memcpy(&r[18], "\x15\x16\x17\x18\x19\x1A", 6);
         }},
        {"field118", 11, {0xFF, 0xF5}, [](Record& r) { r[42] = (r[42] & 0x07) | (0x15 << 3); }},
        {"field119", 12, {0xFA}, [](Record& r) { r[43] = (r[43] & 0xF0) | 0x0A; }},
        {"fields118_119",
         13,
         {0xFF, 0x03, 0x07},
         [](Record& r) {
             r[42] = (r[42] & 0x07) | (0x03 << 3);
             r[43] = (r[43] & 0xF0) | 0x07;
         }},
        {"clear_extension",
         14,
         {},
         [](Record& r) {
             std::memset(&r[18], 0, 10);
             std::memset(&r[56], 0, 8);
         }},
        {"field158",
         15,
         {0xDE, 0xAD, 0xBE, 0xEF},
         [](Record& r) { std::memcpy(&r[84], "\xEF\xBE\xAD\xDE", 4); }},
        {"unknown_mode_rewrites", 20, {}, [](Record&) {}},
    };
    return cases;
}

}  // namespace

TEST_F(BurnEngine, EveryModeChangesExactlyItsFields) {
    for (const auto& c : mode_cases()) {
        SCOPED_TRACE(c.name);
        Record before = sample_record(7);
        store(before);
        board_->clear_journal();
        Record expected = before;
        c.expect(expected);

        ASSERT_EQ(CryptoBurnHWID(c.mode, c.input.data(), static_cast<int>(c.input.size())), 0);
        EXPECT_EQ(on_flash(), expected);
        EXPECT_EQ(to_record(g_hwid), expected);
        EXPECT_EQ(to_record(g_dvr_hwinfo), expected);
        EXPECT_EQ(g_cryptotype, 2);
        EXPECT_TRUE(flash_written());
    }
}

TEST_F(BurnEngine, QueriesAnswerWhatWasBurned) {
    store(sample_record(3));
    const unsigned char mac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    ASSERT_EQ(CryptoBurnHWID(2, mac, 6), 0);
    unsigned char out[6] = {};
    get_dvr_hwinfo(5, out);
    EXPECT_EQ(std::memcmp(out, mac, 6), 0);
    const unsigned char id[2] = {0x12, 0x34};
    ASSERT_EQ(CryptoBurnHWIDNat(3, id, 2), 0);
    uint32_t v = 0;
    get_dvr_hwinfo(212, &v);
    EXPECT_EQ(v, 0x1234u);
}

TEST_F(BurnEngine, WholeRecordModesAndTheMac) {
    Record stored = sample_record(1);
    store(stored);
    Record input = sample_record(2);
    // Mode 0 keeps the MAC of the flash record.
    ASSERT_EQ(CryptoBurnHWID(0, input.data(), 128), 0);
    Record expected = input;
    std::memcpy(&expected[4], &stored[4], 6);
    EXPECT_EQ(on_flash(), expected);
    // Mode 1 takes the record as it is.
    ASSERT_EQ(CryptoBurnHWID(1, input.data(), 128), 0);
    EXPECT_EQ(on_flash(), input);
}

TEST_F(BurnEngine, ExtensionClearKeepsBytes16And17) {
    Record stored = sample_record(4);
    store(stored);
    std::vector<unsigned char> ext = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    ASSERT_EQ(CryptoBurnHWID(9, ext.data(), 18), 0);
    ASSERT_EQ(CryptoBurnHWID(14, nullptr, 0), 0);
    Record r = on_flash();
    EXPECT_EQ(r[16], stored[16]);
    EXPECT_EQ(r[17], stored[17]);
    for (int i = 18; i < 28; ++i) EXPECT_EQ(r[i], 0) << i;
    for (int i = 56; i < 64; ++i) EXPECT_EQ(r[i], 0) << i;
}

TEST_F(BurnEngine, RefusalsChangeNothing) {
    Record stored = sample_record(5);
    store(stored);
    std::vector<unsigned char> long_input(65, 0x11);
    struct Refusal {
        const char* name;
        int mode;
        int len;
    } refusals[] = {{"mode 16", 16, 0}, {"mode 5 over 64 bytes", 5, 65}, {"mode 15 negative length", 15, -1}};
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        varnik::testing::reset_shared_state();
        board_->clear_journal();
        EXPECT_EQ(CryptoBurnHWID(r.mode, long_input.data(), r.len), -1);
        EXPECT_FALSE(flash_written());
        EXPECT_EQ(to_record(g_dvr_hwinfo), Record{});
        EXPECT_EQ(on_flash(), stored);
    }
}

TEST_F(BurnEngine, BlankFlashWithoutALoadedRecordFails) {
    Record input = sample_record(6);
    EXPECT_EQ(CryptoBurnHWID(1, input.data(), 128), -1);
    EXPECT_EQ(g_cryptotype, -1);
    EXPECT_EQ(to_record(g_hwid), Record{});
    EXPECT_FALSE(flash_written());
}

TEST_F(BurnEngine, ChipStorageThatNeverMatchesFails) {
    // Storage kind 1 has no chip behind it here: the burn compares, never
    // matches, and must not report success with nothing stored.
    HWID_INFO info{};
    info.cryptotype = 1;
    CryptoSetHWIDInfo(&info);
    Record input = sample_record(8);
    EXPECT_EQ(CryptoBurnHWIDMode(1, input.data(), 128, 0), -1);
    EXPECT_EQ(to_record(g_hwid), Record{});
    EXPECT_EQ(to_record(g_dvr_hwinfo), Record{});
    EXPECT_FALSE(flash_written());
}

// A strict single-field burn whose reload cannot read the slot burns nothing: going on
// from the copy in memory would undo what another process burned since.
TEST_F(BurnEngine, StrictBurnWhoseReloadFailsBurnsNothing) {
    store(sample_record(10));
    ASSERT_EQ(CryptoCreate(), 0);
    unsigned char image[1024];
    const Record other = sample_record(11);  // burned by another process since
    ASSERT_EQ(CryptoEncryptFlashData(other.data(), image), 0);
    board_->raw_write("/dev/mtd0", kSlot, std::vector<uint8_t>(image, image + 1024));
    board_->clear_journal();
    board_->fail_next(sandbox::Op::read, EIO);
    const unsigned char id[2] = {0x12, 0x34};
    EXPECT_EQ(CryptoBurnHWID(3, id, 2), -1);
    EXPECT_FALSE(flash_written());
    EXPECT_EQ(on_flash(), other);
}

// A board whose record loaded at start-up, then its slot was damaged (one
// byte of the image flipped, so the strict reload fails). A whole-record burn
// takes nothing from the reload and repairs the board; every mode that takes
// bytes from the stored record refuses rather than work from the copy in
// memory.
TEST_F(BurnEngine, DamagedSlotTakesOnlyAWholeRecord) {
    const Record loaded = sample_record(17);
    const Record input = sample_record(18);
    const unsigned char mac[6] = {0x02, 0x61, 0x62, 0x63, 0x64, 0x65};
    const unsigned char id[2] = {0x12, 0x34};
    struct Case {
        const char* name;
        int mode;
        const unsigned char* data;
        int len;
        bool stored;
    } cases[] = {
        {"whole record", 1, input.data(), 128, true},
        {"whole record, stored MAC kept", 0, input.data(), 128, false},
        {"MAC", 2, mac, 6, false},
        {"one field", 3, id, 2, false},
        {"unchanged rewrite", 20, nullptr, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(loaded);
        ASSERT_EQ(CryptoCreate(), 0);
        set_crypto_temp_hwid(g_hwid.bytes, 128);
        auto image = board_->raw_read("/dev/mtd0", kSlot, 1024);
        image[500] ^= 0x01;  // one byte of the image: its CRC no longer holds
        board_->raw_write("/dev/mtd0", kSlot, image);
        board_->clear_journal();

        const int result = CryptoBurnHWID(c.mode, c.data, c.len);
        if (c.stored) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(on_flash(), input);
            EXPECT_EQ(to_record(g_hwid), input);
            EXPECT_EQ(to_record(g_dvr_hwinfo), input);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_FALSE(flash_written());
            EXPECT_EQ(board_->raw_read("/dev/mtd0", kSlot, 1024), image);
            EXPECT_EQ(to_record(g_hwid), loaded);
            EXPECT_EQ(to_record(g_dvr_hwinfo), loaded);
        }
    }
}

TEST_F(BurnEngine, WriteFailureKeepsBothCopies) {
    store(sample_record(9));
    ASSERT_EQ(CryptoCreate(), 0);
    Record loaded = to_record(g_hwid);
    set_crypto_temp_hwid(loaded.data(), 128);
    board_->fail_next(sandbox::Op::write, EIO, 4);
    const unsigned char mac[6] = {0x02, 1, 2, 3, 4, 5};
    EXPECT_EQ(CryptoBurnHWID(2, mac, 6), -1);
    EXPECT_EQ(to_record(g_hwid), loaded);
    EXPECT_EQ(to_record(g_dvr_hwinfo), loaded);
}

TEST_F(BurnEngine, ReadHwid) {
    Record stored = sample_record(10);
    store(stored);
    unsigned char out[128] = {};
    EXPECT_EQ(CryptoReadHWID(0, out, 127, 0), -1);
    EXPECT_EQ(CryptoReadHWID(1, out, 6, 0), 0);
    EXPECT_EQ(std::memcmp(out, &stored[4], 6), 0);
    EXPECT_EQ(CryptoReadHWID(0, out, 128, 0), 0);
    EXPECT_EQ(std::memcmp(out, stored.data(), 128), 0);
    EXPECT_EQ(CryptoReadHWID(2, out, 128, 0), -1);
}

TEST_F(BurnEngine, ReadQuartersOnlyForFlashStorage) {
    unsigned char buf[32];
    std::memset(buf, 0x5A, sizeof buf);
    EXPECT_EQ(CryptoRead(1, buf, 32), 0);
    EXPECT_EQ(buf[0], 0x5A);
    store(sample_record(11));
    ASSERT_EQ(CryptoCreate(), 0);
    EXPECT_EQ(CryptoRead(1, buf, 32), 32);
    EXPECT_EQ(std::memcmp(buf, g_hwid.bytes + 32, 32), 0);
}

// Several processes, each with several threads, burn their own fields at
// once. Each burn reloads the record from flash, so no burn may undo another:
// afterwards every field holds its last value.
TEST_F(BurnEngine, ConcurrentBurnsLoseNoUpdate) {
    store(sample_record(12));
    constexpr int kProcesses = 3;
    constexpr int kRounds = 6;
    struct Field {
        int mode;
        size_t offset;
    };
    // One field per (process, thread): modes 3, 4, 5 write disjoint bytes,
    // and so do 7, 8, 15.
    const Field fields[kProcesses][2] = {{{3, 120}, {7, 18}}, {{4, 122}, {8, 78}}, {{5, 124}, {15, 84}}};
    auto value = [](int p, int t, int round) {
        return static_cast<unsigned char>(0x10 * (p + 1) + 4 * t + round);
    };
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<std::thread> threads;
            bool ok = true;
            for (int t = 0; t < 2; ++t) {
                threads.emplace_back([&, t] {
                    for (int round = 0; round < kRounds; ++round) {
                        unsigned char in[6];
                        std::memset(in, value(p, t, round), sizeof in);
                        if (CryptoBurnHWID(fields[p][t].mode, in, 6) != 0) ok = false;
                    }
                });
            }
            for (auto& th : threads) th.join();
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Record r = on_flash();
    const size_t widths[kProcesses][2] = {{2, 6}, {2, 6}, {4, 4}};
    for (int p = 0; p < kProcesses; ++p)
        for (int t = 0; t < 2; ++t)
            for (size_t i = 0; i < widths[p][t]; ++i)
                EXPECT_EQ(r[fields[p][t].offset + i], value(p, t, kRounds - 1))
                    << p << "/" << t << " byte " << i;
}

// Every burn entry point opens and takes the process lock itself and logs its
// own lines; a failure to take it means -1 and no burn.
TEST_F(BurnEngine, EachEntryPointLogsItsOwnLockLines) {
    Record stored = sample_record(13);
    store(stored);
    Record incoming = sample_record(14);
    std::vector<unsigned char> image(1024), identity(2176), mac_record(128);
    ASSERT_EQ(CryptoEncryptFlashData(incoming.data(), image.data()), 0);
    KqFlashDateEncToServerDate(image.data(), identity.data());
    const unsigned char mac[6] = {0x02, 0x31, 0x32, 0x33, 0x34, 0x35};
    KqMacFlashDateEncToServerDate(mac, mac, mac_record.data());

    struct Entry {
        const char* name;
        std::function<int()> burn;
        int cant_build;
        int lock_error;
    } entries[] = {
        {"CryptoBurnHWID", [&] { return CryptoBurnHWID(1, incoming.data(), 128); }, 1864, 1875},
        {"CryptoBurnHWIDNat", [&] { return CryptoBurnHWIDNat(1, incoming.data(), 128); }, 1821, 1832},
        {"CryptoBurnHWIDActivation", [&] { return CryptoBurnHWIDActivation(identity.data(), 2176); }, 1702,
         1713},
        {"CryptoBurnMacActivation", [&] { return CryptoBurnMacActivation(mac_record.data(), 128); }, 1767,
         1778},
    };
    const std::string dir = board_->dir();
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        // The lock file cannot be made: a directory stands in its place.
        ASSERT_EQ(std::system(("rm -rf " + dir + "/var && mkdir -p " + dir + "/var/lockfile/x").c_str()), 0);
        auto cant = varnik::testing::run_host([&] { return e.burn() == -1 ? 0 : 1; });
        EXPECT_EQ(cant.exit_code, 0);
        EXPECT_EQ(cant.err, "LibVarnik : FILE -> crypto, LINE -> " + std::to_string(e.cant_build) +
                                ": Can't build /var/lockfile\n");
        ASSERT_EQ(std::system(("rm -rf " + dir + "/var && mkdir -p " + dir + "/var").c_str()), 0);

        // The lock file opens but the waiting take is refused.
        auto refused = varnik::testing::run_host([&] {
            varnik::testing::DeadlockedLockFile lock(dir + "/var/lockfile", dir + "/var/side");
            if (!lock.armed()) return 2;
            return e.burn() == -1 ? 0 : 1;
        });
        EXPECT_EQ(refused.exit_code, 0);
        EXPECT_EQ(refused.err,
                  "LibVarnik : FILE -> crypto, LINE -> " + std::to_string(e.lock_error) + ": Lock error!\n");
        EXPECT_EQ(on_flash(), stored);
    }
}

// Start-up's migration burns while start-up holds the process lock: the
// nested take must not wait, and the burn goes through.
TEST_F(BurnEngine, BurnInsideAHeldProcessLockDoesNotWait) {
    store(sample_record(15));
    Record incoming = sample_record(16);
    auto r = varnik::testing::run_host([&] {
        ::alarm(20);  // a nested take that waits would wait for ever
        varnik::record::ProcessLock outer(varnik::record::LockLines{"ver", 643, 654, 666});
        if (!outer.held()) return 2;
        return CryptoBurnHWID(1, incoming.data(), 128) == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(on_flash(), incoming);
}
