// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "codec/format.h"
#include "codec/image.h"
#include "support/codec_reference.h"
#include "varnik/varnik.h"

using namespace varnik::codec;
using varnik::testing::line;
using varnik::testing::reference_crc32;
using varnik::testing::reseal;
using varnik::testing::stored_image_crc;

namespace {

using Record = std::array<unsigned char, 128>;
using Image = std::array<unsigned char, 1024>;

// First line expected once the image CRC has passed. An image refused at that CRC never gets this
// far, which is why crcall_line() leaves it out.
const std::string kEntry = "CryptoDecrypt,565 or_sel=1\n";

// The same seed gives the same record, so a failing run can be repeated. Each byte is the low 8
// bits of one generator output.
Record random_record(unsigned seed) {
    std::mt19937 gen(seed);
    Record r;
    for (auto& b : r) b = static_cast<unsigned char>(gen());
    return r;
}

// The line of a failed CRC code: CRC-32 of the quarter's tweaked block in
// the image under test against the code's first four bytes.
std::string crc_code_line(const Image& stored, size_t q) {
    // Works on a copy because the caller still passes the same image to image_refusal()
    // afterwards. The quarter checks run with the exchange undone, so the positions used below are
    // only right after swap_exchange().
    Image ordered = stored;
    swap_exchange(ordered.data());
    unsigned char tweaked[64];
    std::memcpy(tweaked, ordered.data() + data_pos(q, 0), 64);
    // The code covers the block with one byte raised by the quarter's addend, so a CRC over the
    // plain block would not match. The cast makes the sum wrap: 0xF0 plus an addend of 0x20 would
    // become 0x10.
    tweaked[kTweaks[q].index] = static_cast<unsigned char>(tweaked[kTweaks[q].index] + kTweaks[q].addend);
    const unsigned char* code = ordered.data() + code_pos(q, 0);
    // Least significant byte first: 78 56 34 12 reads as 0x12345678. The top byte is widened to
    // unsigned before the shift, since a value of 0x80 or more moved up by 24 would reach the sign
    // bit of an int.
    const uint32_t stored_code = code[0] | code[1] << 8 | code[2] << 16 | uint32_t{code[3]} << 24;
    return line("CryptoDecrypt_CRC,%d,crc = %x,crc_in=%x\n", q == 1 ? 387 : 406, reference_crc32(tweaked, 64),
                stored_code);
}

// Both lines of a refusal at the outermost check: the CRC check reports its two values, then
// CryptoDecryptFlashData adds its own line. The CRC runs over bytes 0 to 1019 of the image exactly
// as stored, with no exchange undone.
std::string crcall_line(const Image& img) {
    return line("CryptoDecrypt_CRCALL,230,crc = %x,crc_in=%x\nCryptoDecryptFlashData,680\n",
                reference_crc32(img.data(), 1020), stored_image_crc(img.data()));
}

// Gives each test a known record and a valid image of it. Tests damage copies of the image, then
// compare the return code, the printed lines and the output record with what that damage should
// cause.
class Decoder : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works on an image that was
    // never encoded.
    void SetUp() override {
        record_ = random_record(21);
        ASSERT_EQ(CryptoEncryptFlashData(record_.data(), valid_.data()), 0);
    }

    // Decodes into a record full of a marker; checks that the input image is
    // left alone and returns the captured standard output.
    std::string decode(const Image& img, int* rc, Record* out) {
        // The fill makes a stray write visible: after a refusal the record must still equal
        // marker(), byte for byte.
        out->fill(0xA5);
        const Image before = img;
        testing::internal::CaptureStdout();
        *rc = CryptoDecryptFlashData(img.data(), out->data());
        std::string text = testing::internal::GetCapturedStdout();
        EXPECT_EQ(img, before) << "the caller's image was written";
        return text;
    }

    Record record_;
    Image valid_;
};

// Must use the same fill value as decode(), or each refusal would look like a write to the output.
Record marker() {
    Record r;
    r.fill(0xA5);
    return r;
}

}  // namespace

TEST_F(Decoder, EverySingleByteChangeIsRefusedAtTheImageCrc) {
    for (unsigned p = 0; p < 1024; ++p) {
        Image img = valid_;
        // The mask runs from 1 to 255 and is never 0, so the byte really changes: position 254
        // gets 255 and position 255 starts again at 1. CRC-32 detects any change confined to one
        // byte, so no position can slip through, the stored CRC's own bytes included.
        img[p] ^= static_cast<unsigned char>(1 + p % 255);
        int rc;
        Record out;
        const std::string text = decode(img, &rc, &out);
        ASSERT_EQ(rc, -1) << "position " << p;
        ASSERT_EQ(text, crcall_line(img)) << "position " << p;
        ASSERT_EQ(out, marker()) << "position " << p;
        uint32_t computed = 0, stored = 0;
        // The silent check must give the same reason and hand back both CRC values, including when
        // the damage is in the stored CRC itself.
        ASSERT_EQ(image_refusal(img.data(), &computed, &stored), Refusal::image_crc) << "position " << p;
        ASSERT_EQ(computed, reference_crc32(img.data(), 1020));
        ASSERT_EQ(stored, stored_image_crc(img.data()));
    }
}

TEST_F(Decoder, ErasedAndZeroImagesAreRefusedAtTheImageCrc) {
    // Erased NOR flash reads as 0xFF. The all-zero image matters as well: its stored CRC is 0, but
    // the CRC-32 of 1020 zero bytes is not, so it does not vouch for itself.
    for (unsigned char v : {0xFF, 0x00}) {
        Image img;
        img.fill(v);
        int rc;
        Record out;
        EXPECT_EQ(decode(img, &rc, &out), crcall_line(img));
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, marker());
    }
}

// One byte changed in the stored image and the image CRC forged: what the
// inner checks accept and what they refuse, line for line.
TEST_F(Decoder, ChangesBehindAForgedImageCrc) {
    // Finds a byte that no inner check reads: it gathers the positions of all data blocks, codes
    // and OR copies, then takes the first free one from 500 upwards.
    const unsigned filler = [] {
        std::set<unsigned> coded;
        for (size_t q = 0; q < 4; ++q) {
            for (size_t i = 0; i < kBlockSize; ++i) coded.insert(data_pos(q, i));
            for (size_t i = 0; i < kCodeSize; ++i) coded.insert(code_pos(q, i));
            for (size_t i = 0; i < or_length(q); ++i) coded.insert(or_pos(q, i));
        }
        unsigned p = 500;
        while (coded.count(p)) ++p;
        return p;
    }();
    // Lines run from the innermost function outwards: the failed check, then CryptoDecrypt, then
    // CryptoDecryptFlashData. The CRC tails lack the first of these because its values depend on
    // the damaged image.
    const std::string md5_q0 = "CryptoDecrypt_MD5,259\nCryptoDecrypt,570\nCryptoDecryptFlashData,695\n";
    const std::string md5_q3 = "CryptoDecrypt_MD5,274\nCryptoDecrypt,594\nCryptoDecryptFlashData,695\n";
    const std::string or_q012 = "CryptoDecrypt_OR,461\nCryptoDecrypt,605\nCryptoDecryptFlashData,695\n";
    const std::string or_q3 = "CryptoDecrypt_OR,439\nCryptoDecrypt,605\nCryptoDecryptFlashData,695\n";
    const std::string crc_q1 = "CryptoDecrypt,578\nCryptoDecryptFlashData,695\n";
    const std::string crc_q2 = "CryptoDecrypt,586\nCryptoDecryptFlashData,695\n";
    // A quarter holds 32 record bytes followed by fill, so record byte 104 is quarter 3, index 8
    // (96 + 8). A crc_quarter of 0 means no CRC line, which is unambiguous because quarter 0 is
    // checked by MD5. Bytes 5 and 7 of a CRC code's slot lie past its four CRC bytes, so changing
    // them is accepted.
    const struct {
        const char* what;
        unsigned pos;      // in the image as stored
        int crc_quarter;   // the CRC code line comes first, computed from the image
        std::string tail;  // lines after the entry line (and the CRC code line); empty: accepted
    } cases[] = {
        {"filler byte", filler, 0, ""},
        {"0xFF byte after quarter 1's CRC code", code_pos(1, 5), 0, ""},
        {"0xFF byte after quarter 2's CRC code", code_pos(2, 7), 0, ""},
        {"magic", 0, 0, ""},
        {"record byte 0", stored_data_pos(0, 0), 0, md5_q0},
        {"MAC byte (record byte 5)", stored_data_pos(0, 5), 0, md5_q0},
        {"quarter 0 fill byte at the tweak", stored_data_pos(0, kTweaks[0].index), 0, md5_q0},
        {"quarter 0 MD5 code", code_pos(0, 7), 0, md5_q0},
        {"record byte 35", stored_data_pos(1, 3), 1, crc_q1},
        {"quarter 1 CRC code", code_pos(1, 0), 1, crc_q1},
        {"quarter 2 fill byte", stored_data_pos(2, 45), 2, crc_q2},
        {"quarter 2 fill byte at the tweak", stored_data_pos(2, kTweaks[2].index), 2, crc_q2},
        {"record byte 104 (exchanged with the MAC)", stored_data_pos(3, 8), 0, md5_q3},
        {"record byte 120", stored_data_pos(3, 24), 0, md5_q3},
        {"record byte 127", stored_data_pos(3, 31), 0, md5_q3},
        {"quarter 3 MD5 code", code_pos(3, 0), 0, md5_q3},
        {"OR copy of record byte 0", or_pos(0, 0), 0, or_q012},
        {"OR copy of record byte 70", or_pos(2, 6), 0, or_q012},
        {"quarter 1 OR copy of a fill byte", or_pos(1, 60), 0, or_q012},
        {"OR copy of record byte 103", or_pos(3, 7), 0, or_q3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img = valid_;
        img[c.pos] ^= 0x40;
        // Without a new image CRC, each case would stop at the outermost check and the inner ones
        // would go untested.
        reseal(img.data());
        int rc;
        Record out;
        const std::string text = decode(img, &rc, &out);
        // The CRC line is built from the damaged image, since the change alters either the
        // computed or the stored value.
        const std::string want = kEntry + (c.crc_quarter ? crc_code_line(img, c.crc_quarter) : "") + c.tail;
        EXPECT_EQ(text, want);
        // The silent check names the check the printed lines name.
        const Refusal named = c.tail.empty()      ? Refusal::none
                              : c.tail == md5_q0  ? Refusal::quarter0_md5
                              : c.tail == crc_q1  ? Refusal::quarter1_crc
                              : c.tail == crc_q2  ? Refusal::quarter2_crc
                              : c.tail == md5_q3  ? Refusal::quarter3_md5
                              : c.tail == or_q012 ? Refusal::or_copy
                                                  : Refusal::quarter3_or_copy;
        EXPECT_EQ(image_refusal(img.data()), named) << refusal_name(image_refusal(img.data()));
        if (c.tail.empty()) {
            EXPECT_EQ(rc, 0);
            // An accepted change must not reach the record either: the decoded bytes are still the
            // original ones.
            EXPECT_EQ(out, record_);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(out, marker());
        }
    }
}

TEST_F(Decoder, FullBlockCheckLeavesOrCopiesOutUnlessAsked) {
    Image ordered = valid_;
    swap_exchange(ordered.data());
    // No reseal is needed, because CryptoDecrypt does not look at the image CRC.
    ordered[or_pos(1, 20)] ^= 0x01;

    testing::internal::CaptureStdout();
    // Only a selector of 1 compares the OR copies; 0 and 2 both pass over the damaged byte.
    EXPECT_EQ(CryptoDecrypt(ordered.data(), 0), 0);
    EXPECT_EQ(CryptoDecrypt(ordered.data(), 2), 0);
    EXPECT_EQ(CryptoDecrypt(ordered.data(), 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CryptoDecrypt,565 or_sel=0\nCryptoDecrypt,565 or_sel=2\n"
              "CryptoDecrypt,565 or_sel=1\nCryptoDecrypt_OR,461\nCryptoDecrypt,605\n");
}

// Without the exchange undone, quarter 0's data copy holds quarter 3's bytes.
TEST_F(Decoder, ImageAsStoredFailsQuarterZero) {
    testing::internal::CaptureStdout();
    // The image itself is valid and only its byte order is wrong, so anyone calling CryptoDecrypt
    // directly must run swap_exchange() first.
    EXPECT_EQ(CryptoDecrypt(valid_.data(), 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kEntry + "CryptoDecrypt_MD5,259\nCryptoDecrypt,570\n");
}

TEST_F(Decoder, SingleChecksPassSilentlyAndMd5RefusesQuartersItDoesNotCover) {
    Image ordered = valid_;
    swap_exchange(ordered.data());
    testing::internal::CaptureStdout();
    // The image CRC is taken over the stored order, so this check gets the untouched image while
    // the quarter checks get the reordered copy.
    EXPECT_EQ(CryptoDecrypt_CRCALL(valid_.data()), 0);
    EXPECT_EQ(CryptoDecrypt_MD5(ordered.data(), 0), 0);
    EXPECT_EQ(CryptoDecrypt_CRC(ordered.data(), 1), 0);
    EXPECT_EQ(CryptoDecrypt_CRC(ordered.data(), 2), 0);
    EXPECT_EQ(CryptoDecrypt_MD5(ordered.data(), 3), 0);
    EXPECT_EQ(CryptoDecrypt_OR(ordered.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    // Quarter 1 is intact but carries a CRC code, and quarter 4 does not exist; both get the same
    // line and -1.
    EXPECT_EQ(CryptoDecrypt_MD5(ordered.data(), 1), -1);
    EXPECT_EQ(CryptoDecrypt_MD5(ordered.data(), 4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CryptoDecrypt_MD5,280\nCryptoDecrypt_MD5,280\n");

    // A CRC check of a quarter without a CRC code compares nothing and
    // answers 0 without a line.
    testing::internal::CaptureStdout();
    // A result of 0 therefore proves something only for quarters 1 and 2.
    for (int q : {0, 3, 4, -1}) EXPECT_EQ(CryptoDecrypt_CRC(ordered.data(), q), 0) << q;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
