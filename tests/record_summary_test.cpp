// SPDX-License-Identifier: MIT
// The three summaries, compared byte for byte with layouts written out by
// hand from the documented offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "record/layout.h"
#include "support/record_fixture.h"
#include "varnik/varnik.h"

namespace {

using varnik::testing::put_bits;
using varnik::testing::Record;
using varnik::testing::RecordTest;
using Bytes = std::vector<unsigned char>;

template <typename T>
Bytes bytes_of(const T& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(&s);
    return Bytes(p, p + sizeof s);
}

// head followed by zeros up to size bytes. (Not a resize of the list: GCC 12
// at -O3 warns with -Warray-bounds on that one.)
Bytes zero_padded(std::initializer_list<unsigned char> head, size_t size) {
    Bytes out(size, 0);
    std::copy(head.begin(), head.end(), out.begin());
    return out;
}

// A record with every field the burn summaries read set to a distinct value.
Record burned_record() {
    Record rec{};
    rec[0] = 0xA5;  // field 1 = 0x25; low bit of field 2 = 1
    rec[1] = 0x5B;  // field 2 high bits 011 -> 7; field 3 = 01011 = 11
    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(&rec[4], mac, 6);
    rec[11] = 0x90;  // field 36 = 9 (bits 4-7); field 9 = 0; field 8 high bits 0
    rec[12] = 0xC0;  // field 12 = 3: its two low bits at byte 12 bits 6-7
    rec[13] = 0x28;  // field 13 = 5 at bits 3-7; field 12 high bits 0
    const unsigned char ident[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    std::memcpy(&rec[18], ident, 6);
    const unsigned char oem_mac[6] = {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};
    std::memcpy(&rec[78], oem_mac, 6);
    const unsigned char tail[8] = {0x34, 0x12, 0x78, 0x56, 0xEF, 0xBE, 0xAD, 0xDE};
    std::memcpy(&rec[120], tail, 8);
    return rec;
}

class SummaryTest : public RecordTest {};

TEST_F(SummaryTest, BurnInfoForStoredKinds) {
    load(burned_record());
    for (int kind : {1, 2}) {
        g_cryptotype = kind;
        SYSTEM_BURN_INFO info;
        std::memset(&info, 0xAA, sizeof info);
        ASSERT_EQ(SystemGetBurnInfo(&info), 0);
        const Bytes expected = {
            static_cast<unsigned char>(kind == 1 ? 2 : 3),  // storage code
            0x25,
            7,
            11,  // fields 1, 2, 3
            0x02,
            0x11,
            0x22,
            0x33,
            0x44,
            0x55,  // MAC
            0xA0,
            0xA1,
            0xA2,
            0xA3,
            0xA4,
            0xA5,  // identifier block
            0x65,
            0,
            0,
            0,  // 3 << 5 | 5 = 101
            0x34,
            0x12,
            0,
            0,  // field 212
            0x78,
            0x56,
            0,
            0,  // field 213
            0xEF,
            0xBE,
            0xAD,
            0xDE,  // field 214
            0x66,
            0x77,
            0x88,
            0x99,
            0xAA,
            0xBB,  // OEM MAC
            9,     // field 36
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
        };
        EXPECT_EQ(bytes_of(info), expected) << "kind " << kind;
    }
}

TEST_F(SummaryTest, BurnInfoWithoutStoredRecord) {
    load(burned_record());
    struct Case {
        int kind;
        unsigned char storage;
    };
    for (const Case& c : {Case{-1, 0xFF}, Case{3, 0xFF}, Case{0, 0}, Case{4, 0}, Case{-2, 0}}) {
        g_cryptotype = c.kind;
        SYSTEM_BURN_INFO info;
        std::memset(&info, 0xAA, sizeof info);
        EXPECT_EQ(SystemGetBurnInfo(&info), -1) << c.kind;
        Bytes expected(48, 0);
        expected[0] = c.storage;
        EXPECT_EQ(bytes_of(info), expected) << "kind " << c.kind;
    }
}

TEST_F(SummaryTest, ExBurnInfoByKind) {
    Record rec = burned_record();
    rec[varnik::record::kExtTagOffset] = varnik::record::kExtensionTag;
    load(rec);
    struct Case {
        int kind, result;
    };
    // No stored record: -1; a kind no storage serves: 0; both all zero.
    for (const Case& c : {Case{-1, -1}, Case{3, -1}, Case{0, 0}, Case{7, 0}}) {
        g_cryptotype = c.kind;
        SYSTEM_EX_BURN_INFO info;
        std::memset(&info, 0xAA, sizeof info);
        EXPECT_EQ(SystemGetExBurnInfo(&info), c.result) << c.kind;
        EXPECT_EQ(bytes_of(info), Bytes(64, 0)) << "kind " << c.kind;
    }
}

TEST_F(SummaryTest, ExBurnInfoWithExtensionBlock) {
    Record rec = burned_record();
    rec[24] = varnik::record::kExtensionTag;
    rec[25] = 0x25;
    rec[26] = 0x26;
    rec[27] = 0x27;
    for (int i = 56; i < 64; ++i) rec[i] = static_cast<unsigned char>(i);
    load(rec);
    for (int kind : {1, 2}) {
        g_cryptotype = kind;
        SYSTEM_EX_BURN_INFO info;
        std::memset(&info, 0xAA, sizeof info);
        ASSERT_EQ(SystemGetExBurnInfo(&info), 0);
        const Bytes expected =
            zero_padded({0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,  // OEM MAC
                         0x25, 0x26, 0x27, 56,   57,   58,   59,   60,  61,
                         62,   63,   0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5},  // identifier block
                        64);
        EXPECT_EQ(bytes_of(info), expected) << "kind " << kind;
    }
}

TEST_F(SummaryTest, ExBurnInfoWithoutTagKeepsOnlyOemMac) {
    Record rec = burned_record();
    // Extension bytes present but the tag is not: the block does not count.
    rec[24] = static_cast<unsigned char>(varnik::record::kExtensionTag ^ 0x01);
    rec[25] = 0x25;
    for (int i = 56; i < 64; ++i) rec[i] = 0xEE;
    load(rec);
    g_cryptotype = 2;
    SYSTEM_EX_BURN_INFO info;
    std::memset(&info, 0xAA, sizeof info);
    EXPECT_EQ(SystemGetExBurnInfo(&info), -1);
    const Bytes expected = zero_padded({0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}, 64);
    EXPECT_EQ(bytes_of(info), expected);
}

// Field positions by record bit, from the layout's "Record bits" column.
struct FunctionFields {
    unsigned f101 = 0, f102 = 0, f104 = 0, f105 = 0, f112 = 0, f113 = 0, f114 = 0, f115 = 0, f116 = 0,
             f117 = 0, f118 = 0, f119 = 0, f33 = 0;
    uint32_t f158 = 0;
};

Record function_record(const FunctionFields& f) {
    Record rec{};
    put_bits(rec, 408, 2, f.f101);
    put_bits(rec, 410, 2, f.f102);
    put_bits(rec, 416, 2, f.f104);
    put_bits(rec, 418, 2, f.f105);
    put_bits(rec, 420, 2, f.f112);
    put_bits(rec, 422, 2, f.f113);
    put_bits(rec, 424, 4, f.f114);
    put_bits(rec, 428, 2, f.f115);
    put_bits(rec, 430, 6, f.f116);
    put_bits(rec, 436, 6, f.f117);
    put_bits(rec, 339, 5, f.f118);
    put_bits(rec, 344, 4, f.f119);
    put_bits(rec, 672, 32, f.f158);
    put_bits(rec, 136, 8, f.f33);
    return rec;
}

TEST_F(SummaryTest, ExFunctionOfZeroRecord) {
    g_cryptotype = -1;  // the storage kind plays no part
    SYSTEM_EX_FUNCTION fn;
    std::memset(&fn, 0xAA, sizeof fn);
    EXPECT_EQ(SystemGetExFunction(&fn), 0);
    Bytes expected(36, 0);
    expected[8] = 1;   // the constant
    expected[14] = 1;  // field 114 is 0
    expected[16] = 1;  // field 115 = 0 maps to 1
    EXPECT_EQ(bytes_of(fn), expected);
}

TEST_F(SummaryTest, ExFunctionFullLayout) {
    FunctionFields f;
    f.f101 = 3;
    f.f102 = 2;
    f.f104 = 1;
    f.f105 = 3;
    f.f112 = 1;
    f.f113 = 2;
    f.f114 = 1;
    f.f115 = 2;
    f.f116 = 0x2A;
    f.f117 = 0x15;
    f.f118 = 0x1F;
    f.f119 = 0x9;
    f.f158 = 0x89ABCDEF;
    f.f33 = 0xC7;
    load(function_record(f));
    SYSTEM_EX_FUNCTION fn;
    std::memset(&fn, 0xAA, sizeof fn);
    ASSERT_EQ(SystemGetExFunction(&fn), 0);
    const Bytes expected = {
        3,    0,    0,           // function flag = field 101, then two zeros
        2,                       // field 102 (not 0, so command 112 does not raise it)
        3,                       // field 105
        1,                       // command 112
        0,                       //
        1,                       // field 104
        1,    0,    0,    0,     // the constant 1
        0,                       //
        2,                       // field 113
        1,                       // field 114 is 1
        0,                       //
        2,                       // field 115 = 2 stays
        0x2A, 0x15, 0x1F, 0x9,   // fields 116-119
        0,    0,    0,           //
        0xEF, 0xCD, 0xAB, 0x89,  // field 158
        0,                       //
        0xC7, 0x00,              // production model, 16-bit at offset 29
        0,    0,    0,    0,    0,
    };
    EXPECT_EQ(bytes_of(fn), expected);
}

TEST_F(SummaryTest, ExFunctionFlagAndMappedBytes) {
    struct Case {
        const char* name;
        FunctionFields f;
        unsigned byte0, byte3, byte5, byte14, byte16;
    };
    auto with = [](auto set) {
        FunctionFields f;
        set(f);
        return f;
    };
    const Case cases[] = {
        {"112 raises 102 and the flag", with([](auto& f) { f.f112 = 1; }), 1, 1, 1, 1, 1},
        {"field 101 wins", with([](auto& f) { f.f101 = 2, f.f112 = 1, f.f117 = 5; }), 2, 1, 1, 1, 1},
        {"field 102 = 1 raises the flag", with([](auto& f) { f.f102 = 1; }), 1, 1, 0, 1, 1},
        {"field 102 = 2 does not", with([](auto& f) { f.f102 = 2; }), 0, 2, 0, 1, 1},
        // 112 derived from 102 = 3: byte 3 keeps 3, so only 117 could raise byte 0.
        {"102 = 3 sets 112 only", with([](auto& f) { f.f112 = 2, f.f102 = 3; }), 0, 3, 1, 1, 1},
        {"field 117 raises the flag", with([](auto& f) { f.f117 = 1; }), 1, 0, 0, 1, 1},
        {"field 114 = 1", with([](auto& f) { f.f114 = 1; }), 0, 0, 0, 1, 1},
        {"field 114 = 2", with([](auto& f) { f.f114 = 2; }), 0, 0, 0, 0, 1},
        {"field 114 = 15", with([](auto& f) { f.f114 = 15; }), 0, 0, 0, 0, 1},
        {"field 115 = 1", with([](auto& f) { f.f115 = 1; }), 0, 0, 0, 1, 0},
        {"field 115 = 3", with([](auto& f) { f.f115 = 3; }), 0, 0, 0, 1, 3},
    };
    for (const Case& c : cases) {
        load(function_record(c.f));
        SYSTEM_EX_FUNCTION fn;
        ASSERT_EQ(SystemGetExFunction(&fn), 0);
        const Bytes b = bytes_of(fn);
        EXPECT_EQ(b[0], c.byte0) << c.name;
        EXPECT_EQ(b[3], c.byte3) << c.name;
        EXPECT_EQ(b[5], c.byte5) << c.name;
        EXPECT_EQ(b[14], c.byte14) << c.name;
        EXPECT_EQ(b[16], c.byte16) << c.name;
    }
}

}  // namespace
