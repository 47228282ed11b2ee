// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec/format.h"
#include "support/codec_reference.h"
#include "varnik/varnik.h"

using namespace varnik::codec;
using varnik::testing::reference_crc32;
using varnik::testing::stored_image_crc;

namespace {

using Record = std::array<unsigned char, 128>;
using Image = std::array<unsigned char, 1024>;

// The standard fixes mt19937's output for a given seed, so a seed names the same record on every
// run and a failing case can be repeated.
Record random_record(unsigned seed) {
    std::mt19937 gen(seed);
    Record r;
    for (auto& b : r) b = static_cast<unsigned char>(gen());
    return r;
}

Record filled(unsigned char v) {
    Record r;
    r.fill(v);
    return r;
}

// MAC bytes whose offset sums pass 255 and wrap.
Record wrapping_mac() {
    Record r = random_record(11);
    // Half the offset short of 256, so adding the whole offset passes 255 for an offset of 2 or
    // more. An offset of 10 gives 251, and 251 + 10 = 261 is stored as 5.
    for (size_t i = 0; i < 6; ++i) r[4 + i] = static_cast<unsigned char>(0x100 - kMacOffsets[i] / 2);
    return r;
}

// The filler continues from the generator's current state, so a test that compares two images byte
// for byte calls srand before each encode. The check is an EXPECT because ASSERT macros return
// without a value and cannot be used in a function that returns an image.
Image encode(const Record& r) {
    Image img;
    EXPECT_EQ(CryptoEncryptFlashData(r.data(), img.data()), 0);
    return img;
}

// Positions in decoding order, before the MAC exchange: 256 for the data copies, 32 for the check
// codes and 200 for the OR copies. The set drops repeats, so an overlap in the map would show only
// as a smaller set.
std::set<unsigned> map_positions() {
    std::set<unsigned> s;
    for (size_t q = 0; q < 4; ++q) {
        for (size_t i = 0; i < kBlockSize; ++i) s.insert(data_pos(q, i));
        for (size_t i = 0; i < kCodeSize; ++i) s.insert(code_pos(q, i));
        for (size_t i = 0; i < or_length(q); ++i) s.insert(or_pos(q, i));
    }
    return s;
}

std::vector<unsigned> filler_positions() {
    const auto coded = map_positions();
    std::vector<unsigned> f;
    // Starts after the two magic bytes and stops before the four CRC bytes at 1020, which are
    // neither filler nor part of the map.
    for (unsigned p = 2; p < 1020; ++p)
        if (!coded.count(p)) f.push_back(p);
    return f;
}

// The pieces of one quarter read from an image in decoding order.
void expect_quarter_pieces(const Image& ordered, const Record& r, size_t q) {
    SCOPED_TRACE(testing::Message() << "quarter " << q);
    unsigned char block[64];
    for (size_t i = 0; i < 32; ++i) {
        unsigned char want = r[32 * q + i];
        // Bytes 4 to 9 of the first quarter are the MAC, stored with an offset added to each. The
        // cast keeps the sum modulo 256, as wrapping_mac needs.
        if (q == 0 && i >= 4 && i < 10) want = static_cast<unsigned char>(want + kMacOffsets[i - 4]);
        block[i] = want;
    }
    // Only 32 of a block's 64 bytes come from the record. The rest is fixed context, taken 128
    // bytes further on for each quarter.
    std::memcpy(block + 32, MBDTEST_FILL_Context.data() + 128 * q, 32);
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(ordered[data_pos(q, i)], block[i]) << "data copy byte " << i;

    // The tweak goes on a second buffer because the data copy holds the block without it, while
    // the OR copy and the check code are both made from the tweaked block. Tweaking before the
    // data copy check would fail at kTweaks[q].index.
    unsigned char tweaked[64];
    std::memcpy(tweaked, block, 64);
    tweaked[kTweaks[q].index] = static_cast<unsigned char>(tweaked[kTweaks[q].index] + kTweaks[q].addend);
    for (size_t i = 0; i < or_length(q); ++i)
        ASSERT_EQ(ordered[or_pos(q, i)], tweaked[i] ^ kOrMask) << "OR copy byte " << i;

    // The outer quarters keep the first 8 of the 16 MD5 bytes. The inner two keep a CRC-32, low
    // byte first, padded with four 0xFF bytes: 0xCBF43926 would be stored as 26 39 F4 CB FF FF FF
    // FF.
    if (q == 0 || q == 3) {
        unsigned char d[16];
        kq_md5_calc(d, tweaked, 64);
        EXPECT_EQ(std::memcmp(ordered.data() + code_pos(q, 0), d, 8), 0);
    } else {
        const uint32_t c = reference_crc32(tweaked, 64);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ordered[code_pos(q, i)], static_cast<uint8_t>(c >> (8 * i)));
        for (size_t i = 4; i < 8; ++i) EXPECT_EQ(ordered[code_pos(q, i)], 0xFF);
    }
}

}  // namespace

struct RecordCase {
    const char* name;
    Record record;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in RecordCase's namespace.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class EncodedRecord : public testing::TestWithParam<RecordCase> {};

// The image as stored: magic, closing CRC, filler never 0xFF, and in decoding
// order every quarter's data copy, OR copy and check code as the format says.
TEST_P(EncodedRecord, ImageFollowsTheFormatAndDecodesBack) {
    const Record r = GetParam().record;
    const Image img = encode(r);
    EXPECT_EQ(img[0], 0xD2);
    EXPECT_EQ(img[1], 0xD4);
    // Checked on the image as stored, before swap_exchange, because the closing CRC covers the
    // first 1020 bytes in their stored order, filler included.
    EXPECT_EQ(stored_image_crc(img.data()), reference_crc32(img.data(), 1020));
    for (unsigned p : filler_positions()) ASSERT_NE(img[p], 0xFF) << "filler at " << p;

    // The exchange works in place, so it runs on a copy. The decoder below needs img in its stored
    // order.
    Image ordered = img;
    swap_exchange(ordered.data());
    for (size_t q = 0; q < 4; ++q) expect_quarter_pieces(ordered, r, q);

    Record out;
    // A value the decoder must overwrite, so an output left untouched cannot pass for a decoded
    // record.
    out.fill(0x5C);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CryptoDecryptFlashData(img.data(), out.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CryptoDecrypt,565 or_sel=1\n");
    EXPECT_EQ(out, r);
}

// The names become test name suffixes, so they must be unique and free of spaces. In AllFF every
// nonzero MAC offset wraps, as 0xFF + 2 gives 0x01.
INSTANTIATE_TEST_SUITE_P(
    Records, EncodedRecord,
    testing::Values(RecordCase{"Random1", random_record(1)}, RecordCase{"Random2", random_record(2)},
                    RecordCase{"AllZero", filled(0x00)}, RecordCase{"AllFF", filled(0xFF)},
                    RecordCase{"WrappingMac", wrapping_mac()}),
    [](const testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

TEST(Encoder, TwoEncodingsDifferAndDecodeAlike) {
    const Record r = random_record(3);
    const Image a = encode(r), b = encode(r);
    EXPECT_NE(a, b);
    size_t filler_differs = 0;
    for (unsigned p : filler_positions()) filler_differs += a[p] != b[p];
    // Two random filler bytes can be equal by chance, so the bound stays well below the 530 filler
    // positions (1018 less the 488 coded ones).
    EXPECT_GT(filler_differs, 400u);
    // No swap_exchange is needed here: the exchange moves bytes only between mapped positions, so
    // the set is the same in stored and decoding order.
    for (unsigned p : map_positions()) ASSERT_EQ(a[p], b[p]) << p;

    Record ra{}, rb{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(CryptoDecryptFlashData(a.data(), ra.data()), 0);
    EXPECT_EQ(CryptoDecryptFlashData(b.data(), rb.data()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ra, r);
    EXPECT_EQ(rb, r);
}

// With the generator in the same state, a record that differs in one byte
// changes that byte's data copy, its OR-copy byte (bytes 0-103 have one), its
// quarter's check code and the image CRC, and nothing else.
TEST(Encoder, OneRecordByteChangesOnlyItsQuarterPieces) {
    const Record base = random_record(4);
    for (size_t k = 0; k < 128; ++k) {
        SCOPED_TRACE(testing::Message() << "record byte " << k);
        Record changed = base;
        changed[k] ^= 0x5A;
        srand(99);
        Image a = encode(base);
        // Seeding again gives both images the same filler, which leaves the changed record byte as
        // the only source of differences.
        srand(99);
        Image b = encode(changed);
        swap_exchange(a.data());
        swap_exchange(b.data());

        // Record byte 100 is byte 4 of quarter 3 and has an OR copy. Byte 104 is byte 8 of that
        // quarter, past its OR copy's 8 bytes, so only its data copy and the check codes may
        // change.
        const size_t q = k / 32, i = k % 32;
        std::set<unsigned> allowed = {data_pos(q, i), 1020, 1021, 1022, 1023};
        if (i < or_length(q)) allowed.insert(or_pos(q, i));
        for (size_t c = 0; c < kCodeSize; ++c) allowed.insert(code_pos(q, c));
        size_t code_changes = 0;
        for (unsigned p = 0; p < 1024; ++p) {
            if (a[p] == b[p]) continue;
            ASSERT_TRUE(allowed.count(p)) << "position " << p << " changed";
            code_changes += p >= code_pos(q, 0) && p < code_pos(q, kCodeSize);
        }
        EXPECT_NE(a[data_pos(q, i)], b[data_pos(q, i)]);
        if (i < or_length(q)) {
            EXPECT_NE(a[or_pos(q, i)], b[or_pos(q, i)]);
        }
        // One change is enough to ask for: a digest byte may come out equal by chance, and the
        // last four code bytes of quarters 1 and 2 stay 0xFF.
        EXPECT_GT(code_changes, 0u);
    }
}

TEST(Encoder, LengthBelowOneFullInputIsRefused) {
    unsigned char input[300];
    for (size_t i = 0; i < sizeof input; ++i) input[i] = static_cast<unsigned char>(i);
    Image img;
    // The pattern shows that a refused call writes nothing to the image.
    img.fill(0x3C);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CryptoEncrypt(input, img.data(), 255), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hwid len error CryptoEncrypt,903\n");
    for (unsigned char b : img) ASSERT_EQ(b, 0x3C);

    // A longer input encodes its first 256 bytes only.
    unsigned char other[300];
    std::memcpy(other, input, sizeof other);
    // The two inputs now differ only from byte 256 on, so with equal seeds the images match only
    // if the tail is ignored.
    std::memset(other + 256, 0xEE, 44);
    Image a, b;
    srand(5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CryptoEncrypt(input, a.data(), 300), 0);
    srand(5);
    EXPECT_EQ(CryptoEncrypt(other, b.data(), 256), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(a, b);
}

// The coders name each of the 488 positions once; only the data copy moves
// through the MAC exchange.
TEST(Encoder, CodersCoverThePlacementMapOnce) {
    unsigned char block[64];
    for (size_t i = 0; i < 64; ++i) block[i] = static_cast<unsigned char>(3 * i + 1);
    std::multiset<unsigned> seen;
    for (unsigned q = 0; q < 4; ++q) {
        unsigned char codes[64];
        unsigned positions[64];
        CryptoEncrypt_Special(q, block, codes, positions);
        for (size_t i = 0; i < 64; ++i) {
            EXPECT_EQ(codes[i], block[i]);
            seen.insert(positions[i]);
            const bool in_own_run = positions[i] >= data_pos(q, 0) && positions[i] < data_pos(q, 64);
            // The six MAC bytes of quarter 0 trade places with the six bytes of quarter 3 listed
            // in kMacExchangeQ3, so exactly these must land outside their own quarter's run.
            const bool exchanged = (q == 0 && i >= 4 && i < 10) ||
                                   (q == 3 && std::find(kMacExchangeQ3.begin(), kMacExchangeQ3.end(), i) !=
                                                  kMacExchangeQ3.end());
            EXPECT_EQ(in_own_run, !exchanged) << "quarter " << q << " byte " << i;
        }
        if (q == 0 || q == 3)
            CryptoEncrypt_MD5(q, block, codes, positions);
        else
            CryptoEncrypt_CRC(q, block, codes, positions);
        for (size_t i = 0; i < 8; ++i) EXPECT_EQ(positions[i], code_pos(q, i));
        seen.insert(positions, positions + 8);
        CryptoEncrypt_OR(q, block, codes, positions);
        for (size_t i = 0; i < or_length(q); ++i) EXPECT_EQ(positions[i], or_pos(q, i));
        seen.insert(positions, positions + or_length(q));
    }
    // The multiset keeps repeats, so this counts every position reported. The comparison with the
    // map then catches one that is missing or foreign.
    EXPECT_EQ(seen.size(), 488u);
    EXPECT_EQ(std::set<unsigned>(seen.begin(), seen.end()), map_positions());

    // A quarter the image does not have leaves the outputs alone.
    unsigned char codes[64];
    unsigned positions[64];
    std::memset(codes, 0x11, sizeof codes);
    std::memset(positions, 0x22, sizeof positions);
    CryptoEncrypt_Special(4, block, codes, positions);
    CryptoEncrypt_MD5(4, block, codes, positions);
    CryptoEncrypt_CRC(7, block, codes, positions);
    CryptoEncrypt_OR(4, block, codes, positions);
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(codes[i], 0x11);
        EXPECT_EQ(positions[i], 0x22222222u);
    }
}
