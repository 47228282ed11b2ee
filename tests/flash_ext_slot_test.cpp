// SPDX-License-Identifier: MIT
// The extended data slot: gate file, limits, CRC-32 most significant byte
// first, and what a damaged or blank slot reads as.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "sandbox/sim_board.h"
#include "support/board_paths.h"
#include "support/flash_helpers.h"
#include "varnik/varnik.h"

using namespace varnik::sandbox;
using varnik::testing::captured;
using varnik::testing::reference_crc32;

namespace {

// Default NOR board: E = 0x30000, the slot's 896 bytes start 1920 before.
constexpr uint64_t kSlot = varnik::testing::kExtendedSlot;

// Each byte grows by 11 modulo 256 from seed, so payload(10, 1) starts 1, 12, 23. Neighbouring
// bytes differ, which makes a copy shifted by a byte or two fail the comparison.
std::vector<uint8_t> payload(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 11);
    return v;
}

}  // namespace

TEST(FlashExtSlot, WithoutTheGateNothingIsTouched) {
    auto b = BoardBuilder(Medium::nor).build();
    auto in = payload(10, 1);
    std::vector<uint8_t> out(10, 0xEE);
    auto o = captured([&] {
        // This board is built without ext_gate(), so both calls have to fail before a device is
        // opened. The empty journal shows that, and the 0xEE fill shows that the caller's buffer
        // is left alone.
        EXPECT_EQ(SetHWIDExDateToFlash(in.data(), 10), -1);
        EXPECT_EQ(GetHWIDExDateFromFlash(out.data(), 10), -1);
    });
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(b->journal().empty());
    EXPECT_EQ(out, std::vector<uint8_t>(10, 0xEE));
}

TEST(FlashExtSlot, LimitsAndRoundTrips) {
    auto b = BoardBuilder(Medium::nor).ext_gate().build();
    std::vector<uint8_t> buf(900, 0xEE);
    // The limit is 892: the 896-byte slot less its 4 CRC bytes. A length of 893 would run into the
    // CRC, so both directions refuse it.
    auto big = payload(893, 2);
    EXPECT_EQ(SetHWIDExDateToFlash(big.data(), 893), -1);
    EXPECT_EQ(GetHWIDExDateFromFlash(buf.data(), 893), -1);
    EXPECT_EQ(SetHWIDExDateToFlash(big.data(), -1), -1);
    EXPECT_EQ(GetHWIDExDateFromFlash(buf.data(), -1), -1);
    EXPECT_EQ(SetHWIDExDateToFlash(nullptr, 4), -1);
    EXPECT_EQ(GetHWIDExDateFromFlash(nullptr, 4), -1);
    // All six refusals above come from checking the arguments alone. Not even an open may be
    // recorded.
    EXPECT_TRUE(b->journal().empty());

    ASSERT_EQ(SetHWIDExDateToFlash(big.data(), 892), 0);
    ASSERT_EQ(GetHWIDExDateFromFlash(buf.data(), 892), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 892, big.begin()));
    // The buffer is larger than the request, so index 892 acts as a guard: a read that also copied
    // the CRC bytes would overwrite it.
    EXPECT_EQ(buf[892], 0xEE);

    // Ten bytes written read back followed by zeros.
    auto ten = payload(10, 3);
    // The slot still holds the 892 bytes of the earlier write. A shorter write has to clear what
    // follows it, or the old bytes 10 to 891 would come back instead of 882 zeros.
    ASSERT_EQ(SetHWIDExDateToFlash(ten.data(), 10), 0);
    std::fill(buf.begin(), buf.end(), 0xEE);
    ASSERT_EQ(GetHWIDExDateFromFlash(buf.data(), 892), 0);
    EXPECT_TRUE(std::equal(ten.begin(), ten.end(), buf.begin()));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 10, buf.begin() + 892), std::vector<uint8_t>(882, 0));

    // A read of 0 bytes succeeds and copies nothing.
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_EQ(GetHWIDExDateFromFlash(buf.data(), 0), 0);
    EXPECT_EQ(buf[0], 0xEE);
}

TEST(FlashExtSlot, CrcIsStoredMostSignificantByteFirst) {
    auto b = BoardBuilder(Medium::nor).ext_gate().build();
    auto in = payload(300, 4);
    ASSERT_EQ(SetHWIDExDateToFlash(in.data(), 300), 0);
    // Read directly from the simulated device, so the stored layout is checked without the
    // library's own reader. With E = 0x30000 the slot starts at 0x30000 - 1920 = 0x2F880.
    auto slot = b->raw_read("/dev/mtd0", kSlot, 896);
    ASSERT_EQ(slot.size(), 896u);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), slot.begin()));
    // The CRC covers all 892 data bytes, including the zero padding after the 300 written, not
    // just the caller's length. A value of 0x11223344 is stored as 11 22 33 44.
    const uint32_t crc = reference_crc32(slot.data(), 892);
    EXPECT_EQ(
        std::vector<uint8_t>(slot.begin() + 892, slot.end()),
        (std::vector<uint8_t>{uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)}));

    // A slot made from outside the same way reads; with its CRC bytes in the
    // other order it does not.
    std::vector<uint8_t> forged(896, 0);
    forged[0] = 0x42;
    const uint32_t c2 = reference_crc32(forged.data(), 892);
    forged[892] = uint8_t(c2 >> 24);
    forged[893] = uint8_t(c2 >> 16);
    forged[894] = uint8_t(c2 >> 8);
    forged[895] = uint8_t(c2);
    b->raw_write("/dev/mtd0", kSlot, forged);
    uint8_t first = 0;
    EXPECT_EQ(GetHWIDExDateFromFlash(&first, 1), 0);
    EXPECT_EQ(first, 0x42);
    // The two swaps reverse the four CRC bytes, 11 22 33 44 becoming 44 33 22 11, and leave the
    // data as it was. The refusal below is therefore due to byte order alone, and it applies even
    // though only one byte is requested.
    std::swap(forged[892], forged[895]);
    std::swap(forged[893], forged[894]);
    b->raw_write("/dev/mtd0", kSlot, forged);
    EXPECT_EQ(GetHWIDExDateFromFlash(&first, 1), -1);
}

TEST(FlashExtSlot, BlankOrDamagedSlotIsRefused) {
    auto b = BoardBuilder(Medium::nor).ext_gate().build();
    std::vector<uint8_t> out(892, 0xEE);
    EXPECT_EQ(GetHWIDExDateFromFlash(out.data(), 892), -1);  // erased
    // A refused read leaves the caller's buffer as it was; it is not zeroed.
    EXPECT_EQ(out, std::vector<uint8_t>(892, 0xEE));

    auto in = payload(892, 5);
    ASSERT_EQ(SetHWIDExDateToFlash(in.data(), 892), 0);
    // The offsets are the first, a middle and the last data byte, then one byte inside the CRC.
    // The second flip with the same mask restores the byte, so each pass tests exactly one damaged
    // bit.
    for (uint64_t at : {uint64_t{0}, uint64_t{445}, uint64_t{891}, uint64_t{893}}) {
        b->flip_stored("/dev/mtd0", kSlot + at, 1, 0x10);
        EXPECT_EQ(GetHWIDExDateFromFlash(out.data(), 892), -1) << at;
        b->flip_stored("/dev/mtd0", kSlot + at, 1, 0x10);
    }
    EXPECT_EQ(GetHWIDExDateFromFlash(out.data(), 892), 0);
    EXPECT_EQ(out, in);
}

TEST(FlashExtSlot, SharesTheBlockWithTheRecordImage) {
    auto b = BoardBuilder(Medium::nor).ext_gate().build();
    auto rec = varnik::testing::pattern_record(6);
    // The record image fills the last 1024 bytes before E and the extended slot the 896 bytes just
    // before it, both in the erase block at 0x20000. Writing either one means preserving the other
    // through the erase, so both orders are tried.
    ASSERT_EQ(SetHWIDToKQmtd(rec.data(), 128), 0);
    auto in = payload(892, 6);
    ASSERT_EQ(SetHWIDExDateToFlash(in.data(), 892), 0);
    std::vector<uint8_t> image(1024);
    ASSERT_EQ(GetHWIDFromKQmtd(0, image.data(), 1024), 0);
    EXPECT_EQ(std::memcmp(g_hwid.bytes, rec.data(), 128), 0);
    // Now the opposite order: the record is rewritten while the extended slot holds data that has
    // to survive.
    ASSERT_EQ(SetHWIDToKQmtd(rec.data(), 128), 0);
    std::vector<uint8_t> out(892);
    ASSERT_EQ(GetHWIDExDateFromFlash(out.data(), 892), 0);
    EXPECT_EQ(out, in);
}

// Both calls serialise on the version mutex: while the host holds it, a read
// and a write from another thread wait, and go on once it is released.
TEST(FlashExtSlot, CallsWaitForTheVersionMutex) {
    auto b = BoardBuilder(Medium::nor).ext_gate().build();
    auto in = payload(20, 5);
    ASSERT_EQ(SetHWIDExDateToFlash(in.data(), 20), 0);
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        ASSERT_EQ(ver_mutex_lock(), 0);
        // Neither call returns -2 here, so rc still being -2 after the pause means that the call
        // has not finished.
        std::atomic<int> rc{-2};
        std::vector<uint8_t> out(20);
        std::thread t([&] {
            rc = write ? SetHWIDExDateToFlash(in.data(), 20) : GetHWIDExDateFromFlash(out.data(), 20);
        });
        ::usleep(200000);
        EXPECT_EQ(rc, -2) << "the call went on under the host's version mutex";
        ASSERT_EQ(ver_mutex_unlock(), 0);
        // Joining comes before looking at out, a plain vector the worker fills; only rc is atomic.
        t.join();
        EXPECT_EQ(rc, 0);
        if (!write) {
            EXPECT_EQ(out, in);
        }
    }
}
