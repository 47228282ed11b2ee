// SPDX-License-Identifier: MIT
// Burns of server-issued transport records, as a host makes them: each call
// runs in a fresh host process on one simulated board.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sandbox/sim_board.h"
#include "support/board_paths.h"
#include "support/host.h"
#include "varnik/varnik.h"

using namespace varnik;
using varnik::testing::contains;
using varnik::testing::encode_image;
using varnik::testing::identity_transport;
using varnik::testing::Record;
using varnik::testing::run_host;
using varnik::testing::sample_record;
using varnik::testing::to_record;

namespace {

constexpr uint64_t kSlot = varnik::testing::kImageSlot;

using Bytes = std::vector<unsigned char>;

Bytes mac_record(const unsigned char mac[6], const unsigned char oem[6]) {
    Bytes t(128);
    KqMacFlashDateEncToServerDate(mac, oem, t.data());
    return t;
}

// Whether another process could take the process lock right now.
bool lock_is_free(const std::string& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open((dir + "/var/lockfile").c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ServerRecordBurn : public ::testing::Test {
protected:
    void SetUp() override { board_ = sandbox::BoardBuilder(sandbox::Medium::nor).build(); }
    void TearDown() override { varnik::testing::reset_shared_state(); }

    void store(const Record& r) { board_->raw_write("/dev/mtd0", kSlot, encode_image(r)); }
    Bytes slot() const { return board_->raw_read("/dev/mtd0", kSlot, 1024); }
    bool on_flash(Record& r) const {
        Bytes image = slot();
        return CryptoDecryptFlashData(image.data(), r.data()) == 0;
    }

    std::unique_ptr<sandbox::SimBoard> board_;
};

}  // namespace

// Refusals come before the process lock: with a lock file that cannot be
// made, none of them logs a lock line, and nothing is burned.
TEST_F(ServerRecordBurn, RefusedRecordsTakeNoLockAndBurnNothing) {
    Record stored = sample_record(30);
    store(stored);
    Bytes identity = identity_transport(sample_record(31));
    Bytes bad_tag = identity;
    bad_tag[5] = '2';
    Bytes undecodable = varnik::testing::transport_of_image(Bytes(1024, 0x00));
    const unsigned char mac[6] = {0x02, 1, 2, 3, 4, 5};
    Bytes macs = mac_record(mac, mac);
    Bytes bad_mac_tag = macs;
    bad_mac_tag[3] = '1';

    struct Case {
        const char* name;
        std::function<int()> burn;
        std::string out_tail;  // the call's own line, last on standard output
    } cases[] = {
        {"identity record one byte short", [&] { return CryptoBurnHWIDActivation(identity.data(), 2175); },
         "CryptoBurnHWIDActivation:2175 CryptoBurnHWIDActivation,1680 fail!\n"},
        {"identity record with a wrong tag", [&] { return CryptoBurnHWIDActivation(bad_tag.data(), 2176); },
         "check vsion fail! KqServerDateDecToFlashDate, 45\n"
         "KqServerDateDecToFlashDate:CryptoBurnHWIDActivation,1687 fail!\n"},
        {"identity record whose image does not decode",
         [&] { return CryptoBurnHWIDActivation(undecodable.data(), 2176); },
         "CryptoDecryptFlashData:CryptoBurnHWIDActivation,1695 fail!\n"},
        {"MAC record one byte long", [&] { return CryptoBurnMacActivation(macs.data(), 129); },
         "len = 129 CryptoBurnMacActivation,1752 fail!\n"},
        {"MAC record with a wrong tag", [&] { return CryptoBurnMacActivation(bad_mac_tag.data(), 128); },
         "check vsion fail! KqMacServerDateDecToFlashDate, 313\n"
         "KqMacServerDateDecToFlashDate: CryptoBurnMacActivation,1760 fail!\n"},
    };
    const std::string dir = board_->dir();
    ASSERT_EQ(std::system(("rm -rf " + dir + "/var && mkdir -p " + dir + "/var/lockfile/x").c_str()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_host([&] { return c.burn() == -1 ? 0 : 1; });
        EXPECT_EQ(r.exit_code, 0);
        ASSERT_GE(r.out.size(), c.out_tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - c.out_tail.size()), c.out_tail) << r.out;
        EXPECT_FALSE(contains(r.err, "Can't build")) << r.err;
        Record now{};
        ASSERT_TRUE(on_flash(now));
        EXPECT_EQ(now, stored);
    }
}

// The identity record is burned with the tolerant reload: an erased slot or
// a slot whose image no longer decodes takes it all the same.
TEST_F(ServerRecordBurn, IdentityRecordGoesOntoABlankOrDamagedSlot) {
    Record incoming = sample_record(32);
    Bytes identity = identity_transport(incoming);
    Bytes damaged = encode_image(sample_record(33));
    damaged[500] ^= 0x01;
    struct Case {
        const char* name;
        Bytes slot;
    } cases[] = {{"erased slot", Bytes(1024, 0xFF)}, {"damaged image", damaged}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board_.reset();
        board_ = sandbox::BoardBuilder(sandbox::Medium::nor).build();
        board_->raw_write("/dev/mtd0", kSlot, c.slot);
        auto r = run_host([&] {
            int rc = CryptoBurnHWIDActivation(identity.data(), 2176);
            return rc == 0 && g_cryptotype == 2 && to_record(g_hwid) == incoming &&
                           to_record(g_dvr_hwinfo) == incoming
                       ? 0
                       : 1;
        });
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        Record now{};
        ASSERT_TRUE(on_flash(now));
        EXPECT_EQ(now, incoming);
        EXPECT_TRUE(lock_is_free(board_->dir()));
    }
}

// The MAC record uses the strict reload: on a board without a decodable
// record, in a process that loaded none, the MAC burn fails, the lock is
// released and the OEM MAC is not burned.
TEST_F(ServerRecordBurn, MacRecordOnABlankBoardFailsAtTheMacBurn) {
    const unsigned char mac[6] = {0x02, 0x21, 0x22, 0x23, 0x24, 0x25};
    const unsigned char oem[6] = {0x0A, 0x21, 0x22, 0x23, 0x24, 0x26};
    Bytes t = mac_record(mac, oem);
    const std::string dir = board_->dir();
    auto r = run_host([&] {
        int rc = CryptoBurnMacActivation(t.data(), 128);
        return rc == -1 && lock_is_free(dir) && g_cryptotype == -1 && to_record(g_hwid) == Record{} ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err.substr(r.err.find("LibVarnik : FILE")),
              "LibVarnik : FILE -> crypto, LINE -> 1787: BURN_MAC fail -1\n");
    EXPECT_FALSE(contains(r.err, "BURN_OEM_MAC"));
    EXPECT_EQ(slot(), Bytes(1024, 0xFF));
}

// The two MACs are two burns: when the second fails, the first stays burned.
TEST_F(ServerRecordBurn, FailedOemMacBurnKeepsTheMacBurned) {
    Record stored = sample_record(34);
    store(stored);
    const unsigned char mac[6] = {0x02, 0x41, 0x42, 0x43, 0x44, 0x45};
    const unsigned char oem[6] = {0x0A, 0x41, 0x42, 0x43, 0x44, 0x46};
    Bytes t = mac_record(mac, oem);
    // Device opens: MAC burn reload, MAC burn write, OEM burn reload; the
    // OEM burn's write cannot open the device.
    board_->fail_next(sandbox::Op::open, EIO, 1, 3);
    const std::string dir = board_->dir();
    auto r =
        run_host([&] { return CryptoBurnMacActivation(t.data(), 128) == -1 && lock_is_free(dir) ? 0 : 1; });
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "LibVarnik : FILE -> crypto, LINE -> 1794: BURN_OEM_MAC fail -1\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "BURN_MAC fail"));
    Record expected = stored;
    std::memcpy(&expected[4], mac, 6);
    Record now{};
    ASSERT_TRUE(on_flash(now));
    EXPECT_EQ(now, expected);
}
