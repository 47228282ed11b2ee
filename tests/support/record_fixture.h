// SPDX-License-Identifier: MIT
// Shared pieces of the record tests: a board under a temporary root, a
// working copy that starts all zero, and a way to lay values into a record
// by record bit number without going through the library's layout table.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "support/temp_root.h"
#include "varnik/varnik.h"

namespace varnik::testing {

using Record = std::array<unsigned char, 128>;

// Writes the low `width` bits of value to record bits first.., one bit at a
// time: bit i of value goes to bit (first + i) % 8 of byte (first + i) / 8.
inline void put_bits(Record& rec, int first, int width, uint64_t value) {
    for (int i = 0; i < width; ++i) {
        const int bit = first + i;
        const auto mask = static_cast<unsigned char>(1u << (bit % 8));
        if ((value >> i) & 1u) {
            rec[bit / 8] |= mask;
        } else {
            rec[bit / 8] &= static_cast<unsigned char>(~mask);
        }
    }
}

// Answer of a command that returns one 32-bit value.
inline uint32_t query(int cmd) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(get_dvr_hwinfo(cmd, &v), 0);
    return v;
}

class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_kind_ = g_cryptotype;
        std::memset(&g_dvr_hwinfo, 0, sizeof g_dvr_hwinfo);
    }
    void TearDown() override {
        std::memset(&g_dvr_hwinfo, 0, sizeof g_dvr_hwinfo);
        g_cryptotype = saved_kind_;
    }
    // Makes rec the working copy, as start-up and burns do.
    static void load(const Record& rec) { set_crypto_temp_hwid(rec.data(), static_cast<int>(rec.size())); }

    TempRootBoard board_;

private:
    int32_t saved_kind_ = -1;
};

}  // namespace varnik::testing
