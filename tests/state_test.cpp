// SPDX-License-Identifier: MIT
#include "record/state.h"

#include <gtest/gtest.h>

#include <cstring>

#include "varnik/varnik.h"

TEST(SharedState, SetThenGetReportsKindAndLeavesRecordPart) {
    HWID_INFO in{};
    in.hwinfo.bytes[0] = 0x42;
    in.cryptotype = 1;
    ASSERT_EQ(CryptoSetHWIDInfo(&in), 0);
    EXPECT_EQ(g_cryptotype, 1);
    EXPECT_EQ(g_hwid.bytes[0], 0x42);

    HWID_INFO out;
    // The 0x77 fill marks every byte the getter leaves alone, so the zero in reserved and the 1 in
    // cryptotype must come from the call itself.
    std::memset(&out, 0x77, sizeof out);
    ASSERT_EQ(CryptoGetHWIDInfo(&out), 0);
    EXPECT_EQ(out.reserved, 0u);
    EXPECT_EQ(out.cryptotype, 1);
    for (unsigned char b : out.hwinfo.bytes) EXPECT_EQ(b, 0x77);
    // The globals outlive this test when the tests share a process, so the kind goes back to -1,
    // which names no storage.
    g_cryptotype = -1;
}

TEST(SharedState, TempHwidCopiesOnlyWhatFits) {
    std::memset(&g_dvr_hwinfo, 0xAA, sizeof g_dvr_hwinfo);
    unsigned char six[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(set_crypto_temp_hwid(six, 6), 0);
    EXPECT_EQ(std::memcmp(g_dvr_hwinfo.bytes, six, 6), 0);
    for (int i = 6; i < 128; ++i) EXPECT_EQ(g_dvr_hwinfo.bytes[i], 0xAA) << i;

    unsigned char big[200];
    std::memset(big, 0x11, sizeof big);
    // Lengths 129 and -1 also return 0, so only the record's content tells a skipped copy from a
    // done one.
    EXPECT_EQ(set_crypto_temp_hwid(big, 129), 0);
    EXPECT_EQ(set_crypto_temp_hwid(big, -1), 0);
    // Still 1 from the six-byte copy; had either bad length been copied, even in part, this would
    // be 0x11.
    EXPECT_EQ(g_dvr_hwinfo.bytes[0], 1);
    EXPECT_EQ(set_crypto_temp_hwid(big, 128), 0);
    EXPECT_EQ(g_dvr_hwinfo.bytes[127], 0x11);
}

TEST(SharedState, FixedEntryPoints) {
    // Two different fills, so that a copy from one record to the other would show as well as a
    // clear.
    std::memset(&g_hwid, 0x31, sizeof g_hwid);
    std::memset(&g_dvr_hwinfo, 0x32, sizeof g_dvr_hwinfo);
    g_cryptotype = 2;
    EXPECT_EQ(dvr_info_version(), 0);
    EXPECT_EQ(switch_audio_ch4(1, 2), 0);
    EXPECT_EQ(VideoSwitchTVMonitor(), 0);
    EXPECT_EQ(get_hwinfo_function("x"), 0);
    EXPECT_EQ(test_dvrid(), -1);
    EXPECT_EQ(__dvr_info_init(), -1);
    // None of them touches the shared state.
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(g_hwid.bytes[i], 0x31) << i;
        EXPECT_EQ(g_dvr_hwinfo.bytes[i], 0x32) << i;
    }
    EXPECT_EQ(g_cryptotype, 2);
    std::memset(&g_hwid, 0, sizeof g_hwid);
    std::memset(&g_dvr_hwinfo, 0, sizeof g_dvr_hwinfo);
    g_cryptotype = -1;
}

TEST(SharedState, VersionMutexRoundTrip) {
    EXPECT_EQ(ver_mutex_lock(), 0);
    // The same thread gets EBUSY because the mutex is not recursive; a recursive one would let its
    // owner in again and return 0.
    EXPECT_EQ(pthread_mutex_trylock(&Ver_Mutex), EBUSY);
    EXPECT_EQ(ver_mutex_unlock(), 0);
}

TEST(SharedState, KindNames) {
    EXPECT_STREQ(varnik::record::storage_kind_name(0), "a88");
    EXPECT_STREQ(varnik::record::storage_kind_name(1), "a24");
    EXPECT_STREQ(varnik::record::storage_kind_name(2), "flash");
    // Values on either side of 0 to 2 fall back to "none".
    EXPECT_STREQ(varnik::record::storage_kind_name(-1), "none");
    EXPECT_STREQ(varnik::record::storage_kind_name(3), "none");
}
