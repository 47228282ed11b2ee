// SPDX-License-Identifier: MIT
// get_dvr_hwinfo against the record layout as the field table of the
// record's documentation writes it: byte and bit ranges, transcribed here by
// hand and independently of the library's own layout table.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/record_fixture.h"
#include "varnik/varnik.h"

namespace {

using varnik::testing::put_bits;
using varnik::testing::query;
using varnik::testing::Record;
using varnik::testing::RecordTest;

// Inclusive range from (first_byte, first_bit) to (last_byte, last_bit).
struct Span {
    // Bit 0 is the lowest bit of a byte. A range may run over byte borders, as whole-byte ranges
    // do.
    int first_byte, first_bit, last_byte, last_bit;
};
constexpr Span B(int byte, int lo, int hi) { return {byte, lo, byte, hi}; }  // bits of one byte
constexpr Span Y(int lo, int hi) { return {lo, 0, hi, 7}; }                  // whole bytes

// One row of the table. The order of spans matters: bits_of() joins them in turn, and a bit's
// place in the joined list is its place in the answered value.
struct Coverage {
    int command;  // 0: reserved bits
    std::vector<Span> spans;
};

// The "Where" column, in record order. Pieces joined by "+" are listed low
// part first; 135 reads the same bits as 72.
const std::vector<Coverage> kLayout = {
    {1, {B(0, 0, 6)}},
    {2, {B(0, 7, 7), B(1, 0, 2)}},
    {3, {B(1, 3, 7)}},
    {4, {Y(2, 3)}},
    {5, {Y(4, 9)}},
    {6, {B(10, 0, 3)}},
    {7, {B(10, 4, 6)}},
    {8, {B(10, 7, 7), B(11, 0, 1)}},
    {9, {B(11, 2, 3)}},
    {36, {B(11, 4, 7)}},
    {10, {B(12, 0, 2)}},
    {11, {B(12, 3, 5)}},
    {12, {B(12, 6, 7), B(13, 0, 2)}},
    {13, {B(13, 3, 7)}},
    {14, {B(14, 0, 5)}},
    {0, {B(14, 6, 7), Y(15, 15)}},
    {32, {Y(16, 16)}},
    {33, {Y(17, 17)}},
    {34, {Y(18, 23)}},
    {35, {Y(24, 27), Y(56, 63)}},
    {48, {Y(28, 31)}},
    {65, {B(32, 0, 3)}},
    {66, {B(32, 4, 7), B(33, 0, 1)}},
    {67, {B(33, 2, 7)}},
    {68, {B(34, 0, 5)}},
    {69, {B(34, 6, 7), B(35, 0, 3)}},
    {70, {B(35, 4, 7)}},
    {71, {B(36, 0, 3)}},
    {72, {B(36, 4, 7), B(37, 0, 1)}},
    {135, {B(36, 4, 7), B(37, 0, 1)}},
    {73, {B(37, 2, 7)}},
    {74, {B(38, 0, 3)}},
    {75, {B(38, 4, 5)}},
    {76, {B(38, 6, 7)}},
    {77, {B(39, 0, 1)}},
    {78, {B(39, 2, 4)}},
    {79, {B(39, 5, 7)}},
    {80, {B(40, 0, 2)}},
    {81, {B(40, 3, 5)}},
    {82, {B(40, 6, 7), B(41, 0, 0)}},
    {83, {B(41, 1, 3)}},
    {0, {B(41, 4, 6)}},
    {99, {B(41, 7, 7), B(42, 0, 2)}},
    {118, {B(42, 3, 7)}},
    {119, {B(43, 0, 3)}},
    {0, {B(43, 4, 7)}},
    {84, {B(44, 0, 2)}},
    {85, {B(44, 3, 5)}},
    {86, {B(44, 6, 7), B(45, 0, 0)}},
    {87, {B(45, 1, 3)}},
    {88, {B(45, 4, 6)}},
    {89, {B(45, 7, 7), B(46, 0, 1)}},
    {90, {B(46, 2, 4)}},
    {91, {B(46, 5, 7)}},
    {92, {B(47, 0, 2)}},
    {93, {B(47, 3, 7)}},
    {94, {B(48, 0, 3)}},
    {95, {B(48, 4, 7), B(49, 0, 0)}},
    {97, {B(49, 1, 4)}},
    {98, {B(49, 5, 7)}},
    {0, {Y(50, 50)}},
    {101, {B(51, 0, 1)}},
    {102, {B(51, 2, 3)}},
    {103, {B(51, 4, 7)}},
    {104, {B(52, 0, 1)}},
    {105, {B(52, 2, 3)}},
    {112, {B(52, 4, 5)}},
    {113, {B(52, 6, 7)}},
    {114, {B(53, 0, 3)}},
    {115, {B(53, 4, 5)}},
    {116, {B(53, 6, 7), B(54, 0, 3)}},
    {117, {B(54, 4, 7), B(55, 0, 1)}},
    {0, {B(55, 2, 7)}},
    {129, {B(64, 0, 5)}},
    {130, {B(64, 6, 7), B(65, 0, 3)}},
    {131, {B(65, 4, 7), B(66, 0, 1)}},
    {132, {B(66, 2, 7)}},
    {133, {B(67, 0, 3)}},
    {134, {B(67, 4, 7)}},
    {156, {B(68, 0, 5)}},
    {0, {B(68, 6, 7), B(69, 0, 2)}},
    {136, {B(69, 3, 7), B(70, 0, 0)}},
    {137, {B(70, 1, 4)}},
    {138, {B(70, 5, 6)}},
    {139, {B(70, 7, 7), B(71, 0, 0)}},
    {140, {B(71, 1, 2)}},
    {141, {B(71, 3, 5)}},
    {142, {B(71, 6, 7)}},
    {143, {B(72, 0, 2)}},
    {144, {B(72, 3, 5)}},
    {145, {B(72, 6, 7), B(73, 0, 0)}},
    {146, {B(73, 1, 3)}},
    {147, {B(73, 4, 7), B(74, 0, 0)}},
    {148, {B(74, 1, 3)}},
    {149, {B(74, 4, 7), B(76, 0, 1)}},
    {150, {B(75, 0, 3)}},
    {151, {B(75, 4, 7)}},
    {157, {B(76, 2, 5)}},
    {0, {B(76, 6, 7), Y(77, 77)}},
    {215, {Y(78, 83)}},
    {158, {Y(84, 87)}},
    {152, {B(88, 0, 5)}},
    {153, {B(88, 6, 7), B(89, 0, 3)}},
    {154, {B(89, 4, 7), B(90, 0, 1)}},
    {155, {B(90, 2, 7)}},
    {0, {Y(91, 95)}},
    {193, {Y(96, 96)}},
    {194, {Y(97, 97)}},
    {195, {Y(98, 99)}},
    {0, {Y(100, 107)}},
    {198, {Y(108, 109)}},
    {199, {B(110, 0, 3)}},
    {200, {B(110, 4, 7)}},
    {201, {B(111, 0, 3)}},
    {202, {B(111, 4, 7)}},
    {203, {B(112, 0, 5)}},
    {204, {B(112, 6, 7), B(113, 0, 1)}},
    {205, {B(113, 2, 5)}},
    {206, {B(113, 6, 7), B(114, 0, 3)}},
    {207, {B(114, 4, 5)}},
    {208, {B(114, 6, 7)}},
    {209, {B(115, 0, 3)}},
    {210, {B(115, 4, 7)}},
    {211, {Y(116, 119)}},
    {212, {Y(120, 121)}},
    {213, {Y(122, 123)}},
    {214, {Y(124, 127)}},
};

// Assigned codes as the query interface lists them.
std::set<int> assigned_codes() {
    // Written out separately from kLayout so that the two lists can check each other. Both ends of
    // a range count, which gives 118 codes.
    const std::pair<int, int> ranges[] = {{1, 14},    {32, 36},   {48, 48},   {65, 95},   {97, 99},
                                          {101, 105}, {112, 119}, {129, 158}, {193, 195}, {198, 215}};
    std::set<int> codes;
    for (auto [lo, hi] : ranges) {
        for (int c = lo; c <= hi; ++c) codes.insert(c);
    }
    return codes;
}

// These four answer with bytes in storage order, 12 for command 35 and 6 for the others. The
// remaining commands write one 32-bit number.
bool is_byte_string(int cmd) { return cmd == 5 || cmd == 34 || cmd == 35 || cmd == 215; }

// Record bits of a coverage entry, low bit of the value first.
std::vector<int> bits_of(const Coverage& c) {
    std::vector<int> bits;
    // Record bits are numbered byte * 8 + bit. Command 2, with byte 0 bit 7 and then byte 1 bits
    // 0-2, gives 7, 8, 9, 10: record bit 8 is bit 1 of its value.
    for (const Span& s : c.spans) {
        for (int b = s.first_byte * 8 + s.first_bit; b <= s.last_byte * 8 + s.last_bit; ++b)
            bits.push_back(b);
    }
    return bits;
}

TEST(RecordLayoutList, CoversEveryBitOnceAndEveryAssignedCode) {
    // Guards the transcription above: a slip there would weaken the walk.
    std::vector<int> owner(1024, -1);
    // Holds the nonzero commands seen so far, to catch a command listed twice and, at the end, one
    // that was left out.
    std::set<int> commands;
    for (const Coverage& c : kLayout) {
        // 135 shares its bits with 72 and would fail the single-owner check, so it is left out
        // here and added to the set after the loop.
        if (c.command == 135) continue;
        // Reserved rows all carry 0 and occur several times, so only real commands must be unique.
        if (c.command != 0) {
            EXPECT_TRUE(commands.insert(c.command).second) << c.command;
        }
        for (int b : bits_of(c)) {
            // -1 means not yet claimed. Reserved bits are claimed with 0, which keeps a declared
            // gap apart from a forgotten bit.
            EXPECT_EQ(owner[b], -1) << "bit " << b << " listed for " << owner[b] << " and " << c.command;
            owner[b] = c.command;
        }
        if (c.command != 0 && !is_byte_string(c.command)) {
            // A number is answered in 32 bits, and the walk below shifts a 1 to the bit's index,
            // so a wider row would be a slip and make that shift invalid.
            EXPECT_LE(bits_of(c).size(), 32u) << c.command;
        }
    }
    // The record is 128 bytes, so 1024 bits. Any bit still at -1 is missing from the table.
    for (int b = 0; b < 1024; ++b) EXPECT_NE(owner[b], -1) << "bit " << b;
    commands.insert(135);
    EXPECT_EQ(commands, assigned_codes());
}

class QueryTest : public RecordTest {};

// One set bit at a time over the whole record: exactly the commands whose
// ranges hold that bit answer something, and that is the bit at its place in
// the field. Reserved bits change no answer.
TEST_F(QueryTest, SingleBitWalkMatchesLayout) {
    // Fills both buffers before a query, so bytes that the command must not write are compared
    // too.
    constexpr unsigned char kSentinel = 0xCC;
    // A fresh record for each bit, queried with all 118 commands. This catches a field that is
    // misplaced, too wide or too narrow, and one that leaks into a neighbour.
    for (int n = 0; n < 1024; ++n) {
        Record rec{};
        // Bit 420, for example, is byte 52 bit 4, so that byte becomes 0x10 and the others stay 0.
        rec[n / 8] = static_cast<unsigned char>(1u << (n % 8));
        load(rec);
        for (const Coverage& c : kLayout) {
            if (c.command == 0) continue;
            const std::vector<int> bits = bits_of(c);
            // Place of record bit n within this field, or -1 when the field does not hold it. For
            // command 149, whose bits are 596-599 and 608-609, n = 608 gives index 4 and the value
            // 16.
            int index = -1;
            for (size_t i = 0; i < bits.size(); ++i) {
                if (bits[i] == n) index = static_cast<int>(i);
            }

            unsigned char expected[16];
            std::memset(expected, kSentinel, sizeof expected);
            if (is_byte_string(c.command)) {
                // Only the field's own length is cleared. The bytes behind it keep the sentinel
                // and so must come back untouched.
                std::memset(expected, 0, bits.size() / 8);
                if (index >= 0) expected[index / 8] = static_cast<unsigned char>(1u << (index % 8));
            } else {
                // Zero when the bit lies outside the field. Command 112 is the exception to the
                // plain shift: n = 421 makes its raw value 2, yet the answer expected is 0.
                uint32_t value = index >= 0 ? uint32_t{1} << index : 0;
                // Command 112 derives a flag: only a raw value of 1 sets it on
                // its own, and field 102 needs both bits set to do so.
                if (c.command == 112) value = n == 420 ? 1 : 0;
                std::memcpy(expected, &value, sizeof value);
            }

            // Four bytes longer than the longest answer, the 12 bytes of command 35, so that
            // writing too far shows up in the comparison.
            unsigned char out[16];
            std::memset(out, kSentinel, sizeof out);
            // ASSERT ends the walk at the first mismatch; with over 120,000 queries, one wrong
            // field could otherwise flood the output.
            ASSERT_EQ(get_dvr_hwinfo(c.command, out), 0);
            ASSERT_EQ(std::memcmp(out, expected, sizeof out), 0)
                << "record bit " << n << " (byte " << n / 8 << " bit " << n % 8 << "), command " << c.command;
        }
    }
}

// Relies on the fixture's starting record, as nothing is loaded. The 0xAA fill proves both halves:
// the answer's bytes are really written as 0, and the bytes after it are left alone.
TEST_F(QueryTest, AllZeroRecordAnswersZero) {
    for (int cmd : assigned_codes()) {
        unsigned char out[12];
        std::memset(out, 0xAA, sizeof out);
        ASSERT_EQ(get_dvr_hwinfo(cmd, out), 0);
        // Answer lengths in bytes: 12 for command 35, 6 for the other byte strings and 4 for a
        // number.
        const size_t size = cmd == 35 ? 12 : is_byte_string(cmd) ? 6 : 4;
        for (size_t i = 0; i < sizeof out; ++i) {
            EXPECT_EQ(out[i], i < size ? 0 : 0xAA) << "command " << cmd << " byte " << i;
        }
    }
}

TEST_F(QueryTest, ExamplesCrossingAndSplitFields) {
    Record rec{};
    // Field 89 crosses a byte border. Its low bit is 1 and its high bits are 3, so the value is 1
    // | 3 << 1 = 7.
    rec[45] = 0x80;  // low bit of field 89
    rec[46] = 0x03;  // its two high bits
    // Field 149 is in two pieces with other fields between them: 0xF | 2 << 4 = 0x2F. Reading on
    // into byte 75 instead would give 0x3F.
    rec[74] = 0xF0;  // low four bits of field 149
    rec[75] = 0xFF;  // fields 150 and 151, between the two pieces
    rec[76] = 0x02;  // high two bits of field 149
    load(rec);
    EXPECT_EQ(query(89), 7u);
    EXPECT_EQ(query(149), 0x2Fu);
    EXPECT_EQ(query(150), 0xFu);
    EXPECT_EQ(query(151), 0xFu);
}

TEST_F(QueryTest, ByteStringsInStorageOrder) {
    Record rec{};
    // Byte i holds i + 1, so an answer shows where it was read from: a 5 can only come from byte
    // 4.
    for (int i = 0; i < 128; ++i) rec[i] = static_cast<unsigned char>(i + 1);
    load(rec);
    const unsigned char mac[6] = {5, 6, 7, 8, 9, 10};
    const unsigned char ident[6] = {19, 20, 21, 22, 23, 24};
    // Command 35 joins bytes 24-27 and 56-63, hence the jump from 28 to 57.
    const unsigned char ext[12] = {25, 26, 27, 28, 57, 58, 59, 60, 61, 62, 63, 64};
    const unsigned char oem_mac[6] = {79, 80, 81, 82, 83, 84};
    // Not cleared between the queries, so only the length of the current answer may be compared;
    // the rest can be left from an earlier one.
    unsigned char out[12];
    get_dvr_hwinfo(5, out);
    EXPECT_EQ(std::memcmp(out, mac, 6), 0);
    get_dvr_hwinfo(34, out);
    EXPECT_EQ(std::memcmp(out, ident, 6), 0);
    get_dvr_hwinfo(35, out);
    EXPECT_EQ(std::memcmp(out, ext, 12), 0);
    get_dvr_hwinfo(215, out);
    EXPECT_EQ(std::memcmp(out, oem_mac, 6), 0);
    // Whole little-endian fields.
    EXPECT_EQ(query(4), 0x0403u);
    // Bytes 28-31 hold 0x1D to 0x20, and the lowest address gives the lowest part of the number.
    EXPECT_EQ(query(48), 0x201F1E1Du);
    EXPECT_EQ(query(212), 0x7A79u);
    EXPECT_EQ(query(214), 0x807F7E7Du);
}

TEST_F(QueryTest, DerivedFlag112) {
    struct Case {
        // Raw values of the two stored fields, both two bits wide, and the answer expected from
        // command 112. The raw value of field 112 itself is not what is answered: 2 gives 0 or 1
        // depending on field 102.
        unsigned f112, f102, expected;
    };
    const Case cases[] = {
        {1, 0, 1}, {1, 2, 1}, {1, 3, 1},  // raw 1 sets the flag whatever field 102 holds
        {2, 3, 1}, {2, 0, 0}, {2, 2, 0},  // otherwise only field 102 = 3 does
        {0, 3, 1}, {0, 0, 0}, {0, 1, 0}, {3, 3, 1}, {3, 1, 0},
    };
    for (const Case& c : cases) {
        Record rec{};
        rec[52] = static_cast<unsigned char>(c.f112 << 4);  // byte 52 bits 4-5
        rec[51] = static_cast<unsigned char>(c.f102 << 2);  // byte 51 bits 2-3
        load(rec);
        EXPECT_EQ(query(112), c.expected) << "field 112 = " << c.f112 << ", field 102 = " << c.f102;
        // The derivation works one way only: field 102 still answers its stored value.
        EXPECT_EQ(query(102), c.f102);
    }
}

TEST_F(QueryTest, Command135AnswersWhatCommand72Answers) {
    Record rec{};
    // Bit 292 is byte 36 bit 4, so the six bits cross a byte border: 0x2D puts 0xD in the upper
    // half of byte 36 and 2 in the low bits of byte 37.
    put_bits(rec, 292, 6, 0x2D);  // disk count
    load(rec);
    EXPECT_EQ(query(72), 0x2Du);
    EXPECT_EQ(query(135), 0x2Du);
}

// An unassigned code still returns 0, so a caller cannot tell it from the result. Only the log
// line and the untouched buffer show that nothing was answered.
TEST_F(QueryTest, UnassignedCodesLogAndLeaveOutAlone) {
    struct Case {
        int cmd;
        const char* line;
    };
    // Codes at and beyond the ends of the range, with their lines written out by hand. The code is
    // logged as unsigned hexadecimal: 216 as d8, -1 as ffffffff.
    const Case named[] = {
        {0, "LibVarnik : FILE -> ver, LINE -> 1179: Invalid Fvr Info Cmd:0\n"},
        {216, "LibVarnik : FILE -> ver, LINE -> 1179: Invalid Fvr Info Cmd:d8\n"},
        {-1, "LibVarnik : FILE -> ver, LINE -> 1179: Invalid Fvr Info Cmd:ffffffff\n"},
        {15, "LibVarnik : FILE -> ver, LINE -> 1179: Invalid Fvr Info Cmd:f\n"},
        {197, "LibVarnik : FILE -> ver, LINE -> 1179: Invalid Fvr Info Cmd:c5\n"},
        {INT_MIN, "LibVarnik : FILE -> ver, LINE -> 1179: Invalid Fvr Info Cmd:80000000\n"},
        {INT_MAX, "LibVarnik : FILE -> ver, LINE -> 1179: Invalid Fvr Info Cmd:7fffffff\n"},
    };
    std::vector<Case> cases(std::begin(named), std::end(named));
    // Every unassigned code in range, as the query interface lists them.
    std::vector<std::string> lines;
    // The gaps between the ranges of assigned_codes(). A code that gets assigned must move from
    // here to there, and the count below must follow.
    const std::pair<int, int> unassigned[] = {{15, 31},   {37, 47},   {49, 64},   {96, 96},   {100, 100},
                                              {106, 111}, {120, 128}, {159, 192}, {196, 196}, {197, 197}};
    int count = 0;
    for (auto [lo, hi] : unassigned) {
        for (int c = lo; c <= hi; ++c, ++count) {
            char line[96];
            (void)std::snprintf(line, sizeof line,
                                "LibVarnik : FILE -> ver, LINE -> 1179: Invalid Fvr Info Cmd:%x\n",
                                static_cast<unsigned>(c));
            lines.push_back(line);
        }
    }
    // 97 unassigned and 118 assigned codes make up 1 to 215 with none left over.
    EXPECT_EQ(count, 97);
    // The cases keep bare pointers into lines, so this second pass starts only once that vector is
    // complete: growing it could move the strings. The same ranges in the same order keep k in
    // step with c.
    size_t k = 0;
    for (auto [lo, hi] : unassigned) {
        for (int c = lo; c <= hi; ++c) cases.push_back({c, lines[k++].c_str()});
    }

    Record rec;
    // With all bits set, a field answered by mistake would not look like the 0x5A fill of the
    // buffer.
    rec.fill(0xFF);
    load(rec);
    for (const Case& c : cases) {
        unsigned char out[16];
        std::memset(out, 0x5A, sizeof out);
        ::testing::internal::CaptureStderr();
        // The result is kept and checked after the capture has ended, so a failure message cannot
        // land in the captured text.
        const int result = get_dvr_hwinfo(c.cmd, out);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.cmd;
        EXPECT_EQ(result, 0) << c.cmd;
        for (unsigned char b : out) EXPECT_EQ(b, 0x5A) << c.cmd;
    }
}

// ---- Device description file and the custom channel count.

std::vector<unsigned char> dev_desc(uint32_t org, uint32_t custom, size_t size = 40) {
    // Builds a file with org at byte 0, custom at byte 4 and 0xEE as filler. Both numbers are
    // stored in the byte order of the machine running the test.
    std::vector<unsigned char> f(size, 0xEE);
    const uint32_t words[2] = {org, custom};
    // A size below 8 cuts the numbers short: size 4 leaves org alone, without custom.
    std::memcpy(f.data(), words, std::min(size, sizeof words));
    return f;
}

constexpr const char* kDevDesc = "/mnt/mtd/Config/DevDesc";

class CustomChannelTest : public RecordTest {
protected:
    // Field 65 slave chips, field 66 master video channels, field 129 channels.
    void board_record(unsigned slaves, unsigned f66, unsigned f129) {
        Record rec{};
        // The shift binds tighter than the |, so slaves takes bits 0-3 and the low four bits of
        // f66 take bits 4-7. slaves is not masked and must stay below 16. An f66 of 16 has its low
        // four bits clear and appears only in byte 33, as 1.
        rec[32] = static_cast<unsigned char>(slaves | (f66 & 0xF) << 4);  // byte 32: 65 low, 66 low bits
        rec[33] = static_cast<unsigned char>(f66 >> 4);                   // byte 33 bits 0-1: 66 high bits
        rec[64] = static_cast<unsigned char>(f129);                       // byte 64 bits 0-5
        load(rec);
    }
    // Answer of cmd and what it printed on standard output.
    static std::pair<uint32_t, std::string> ask(int cmd) {
        ::testing::internal::CaptureStdout();
        // The query has to run before the capture is read; building the pair directly from both
        // calls would hide that order.
        const uint32_t v = query(cmd);
        return {v, ::testing::internal::GetCapturedStdout()};
    }
};

TEST_F(CustomChannelTest, DeviceDescriptionCases) {
    struct Case {
        const char* name;
        bool file;
        std::vector<unsigned char> contents;
        unsigned slaves;
        uint32_t expected;
        const char* printed;
    };
    // The custom count replaces the raw one only if there are no slave chips, the file opens,
    // nOrgChannel equals the raw count, and the custom count is neither 0 nor above the raw one.
    // Numbers missing from a short file count as 0. The line is printed whenever the file was
    // read, even if the raw count stays, so it shows which path was taken.
    const Case cases[] = {
        {"custom count applies", true, dev_desc(16, 8), 0, 8,
         "nCapChannel: 16, nCustomChannel: 8, nOrgChannel: 16\n"},
        {"custom count equal to raw", true, dev_desc(16, 16), 0, 16,
         "nCapChannel: 16, nCustomChannel: 16, nOrgChannel: 16\n"},
        {"custom count above raw", true, dev_desc(16, 20), 0, 16,
         "nCapChannel: 16, nCustomChannel: 20, nOrgChannel: 16\n"},
        {"made for another count", true, dev_desc(12, 8), 0, 16,
         "nCapChannel: 16, nCustomChannel: 8, nOrgChannel: 12\n"},
        // The values print as signed numbers; a count above the raw one by
        // the unsigned comparison never applies.
        {"custom count all ones", true, dev_desc(16, 0xFFFFFFFF), 0, 16,
         "nCapChannel: 16, nCustomChannel: -1, nOrgChannel: 16\n"},
        {"nOrgChannel all ones", true, dev_desc(0xFFFFFFFF, 8), 0, 16,
         "nCapChannel: 16, nCustomChannel: 8, nOrgChannel: -1\n"},
        {"custom count zero", true, dev_desc(16, 0), 0, 16,
         "nCapChannel: 16, nCustomChannel: 0, nOrgChannel: 16\n"},
        {"empty file", true, {}, 0, 16, "nCapChannel: 16, nCustomChannel: 0, nOrgChannel: 0\n"},
        {"only nOrgChannel", true, dev_desc(16, 8, 4), 0, 16,
         "nCapChannel: 16, nCustomChannel: 0, nOrgChannel: 16\n"},
        {"eight-byte file", true, dev_desc(16, 8, 8), 0, 8,
         "nCapChannel: 16, nCustomChannel: 8, nOrgChannel: 16\n"},
        {"long file", true, dev_desc(16, 8, 100), 0, 8,
         "nCapChannel: 16, nCustomChannel: 8, nOrgChannel: 16\n"},
        {"slave chips: file not opened", true, dev_desc(16, 8), 1, 16, ""},
        {"no file", false, {}, 0, 16, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case wrote, so that "no file" really runs without one. Removing
        // a file that is not there is no error.
        std::filesystem::remove(board_.root() + kDevDesc);
        if (c.file) board_.write_file(kDevDesc, c.contents);
        // Field 66 is always 16 here; only the file and the slave chips vary. Field 129 stays 0,
        // as command 66 alone is asked.
        board_record(c.slaves, 16, 0);
        auto [value, printed] = ask(66);
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(printed, c.printed);
    }
}

TEST_F(CustomChannelTest, UnopenableFileKeepsRawCount) {
    std::filesystem::create_directories(board_.root() + kDevDesc);  // fopen "rb+" fails on a directory
    // Both channel fields hold 16, so both commands must fall back to the raw count, and without
    // printing a line.
    board_record(0, 16, 16);
    EXPECT_EQ(ask(66), std::make_pair(uint32_t{16}, std::string()));
    EXPECT_EQ(ask(129), std::make_pair(uint32_t{16}, std::string()));
}

TEST_F(CustomChannelTest, Commands66And129ShareOnePair) {
    board_.write_file(kDevDesc, dev_desc(16, 8));
    // The file is made for 16 channels. Field 129 matches and becomes 8; field 66 holds 12, does
    // not match and stays 12, although 8 would be a smaller count.
    board_record(0, 12, 16);
    EXPECT_EQ(ask(129), std::make_pair(uint32_t{8},
                                       std::string("nCapChannel: 16, nCustomChannel: 8, nOrgChannel: 16\n")));
    // nCapChannel shows the raw count of the field that was asked for, so the same file prints a
    // different line here.
    EXPECT_EQ(ask(66), std::make_pair(uint32_t{12},
                                      std::string("nCapChannel: 12, nCustomChannel: 8, nOrgChannel: 16\n")));

    // Slave chips switch off the file for command 129 as well: the raw 16 comes back and nothing
    // is printed.
    board_record(3, 16, 16);
    EXPECT_EQ(ask(129), std::make_pair(uint32_t{16}, std::string()));
}

TEST_F(CustomChannelTest, ZeroRecordStillConsultsTheFile) {
    // The answer is 0 with or without this file, so the printed line is the only proof that a raw
    // count of 0 does not skip reading it.
    board_.write_file(kDevDesc, dev_desc(0, 0));
    auto [v66, out66] = ask(66);
    EXPECT_EQ(v66, 0u);
    EXPECT_EQ(out66, "nCapChannel: 0, nCustomChannel: 0, nOrgChannel: 0\n");
    auto [v129, out129] = ask(129);
    EXPECT_EQ(v129, 0u);
    EXPECT_EQ(out129, "nCapChannel: 0, nCustomChannel: 0, nOrgChannel: 0\n");
}

}  // namespace
