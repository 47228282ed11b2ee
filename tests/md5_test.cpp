// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "varnik/varnik.h"

namespace {

std::string hex(const unsigned char d[16]) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

using OneCall = void (*)(unsigned char*, const unsigned char*, uint32_t);

std::string digest_of(OneCall f, const std::vector<unsigned char>& m) {
    unsigned char d[16];
    f(d, m.data(), static_cast<uint32_t>(m.size()));
    return hex(d);
}

std::vector<unsigned char> message(size_t n) {
    std::vector<unsigned char> m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 37 + 11);
    return m;
}

}  // namespace

// The test suite of RFC 1321, through the context and both standard one-calls.
TEST(Md5, Rfc1321Suite) {
    const struct {
        std::string msg;
        const char* digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : suite) {
        SCOPED_TRACE(c.msg);
        const auto len = static_cast<uint32_t>(c.msg.size());
        unsigned char d[16];
        KQ_MD5_CTX ctx;
        KQ_MD5_Init(&ctx);
        KQ_MD5_Update(&ctx, bytes(c.msg), len);
        KQ_MD5_Final(d, &ctx);
        EXPECT_EQ(hex(d), c.digest);
        EXPECT_EQ(hex(ctx.digest), c.digest);
        kq_md5_calc(d, bytes(c.msg), len);
        EXPECT_EQ(hex(d), c.digest);
        kq_md5_calcV3(d, bytes(c.msg), len);
        EXPECT_EQ(hex(d), c.digest);
    }
}

// Lengths around the padding boundary: from 56 bytes on a second block is
// needed at the end. Digests from an independent implementation.
TEST(Md5, LengthsAroundThePaddingBoundary) {
    const struct {
        size_t len;
        const char* digest;
    } cases[] = {
        {55, "d872aa0473a24da995ce4ac518ade767"},  {56, "e23567645846677c205de80f9779081b"},
        {63, "4775b66278a8fc132ff80923378216cd"},  {64, "71e123b70c7aa64826fcfe472694cd1c"},
        {119, "87f72c7241c5fe218bb4df8c0aba3232"}, {120, "bf240b8b7407fba3805adeec63a03b77"},
    };
    for (const auto& c : cases) EXPECT_EQ(digest_of(kq_md5_calc, message(c.len)), c.digest) << c.len;
}

TEST(Md5, DigestDoesNotDependOnHowInputIsSplit) {
    const auto m = message(1000);
    const std::string whole = digest_of(kq_md5_calc, m);
    std::mt19937 gen(7);
    for (int trial = 0; trial < 200; ++trial) {
        KQ_MD5_CTX ctx;
        KQ_MD5_Init(&ctx);
        size_t at = 0;
        while (at < m.size()) {
            size_t n = std::min<size_t>(gen() % 150, m.size() - at);
            KQ_MD5_Update(&ctx, m.data() + at, static_cast<uint32_t>(n));
            if (gen() % 4 == 0) KQ_MD5_Update(&ctx, nullptr, 0);
            at += n;
        }
        unsigned char d[16];
        KQ_MD5_Final(d, &ctx);
        ASSERT_EQ(hex(d), whole) << "trial " << trial;
    }
}

// The bit count leads the context, low word first, and carries into the
// high word.
TEST(Md5, ContextKeepsBitCountBeforeState) {
    KQ_MD5_CTX ctx;
    std::memset(&ctx, 0x5A, sizeof ctx);
    KQ_MD5_Init(&ctx);
    EXPECT_EQ(ctx.count[0], 0u);
    EXPECT_EQ(ctx.count[1], 0u);
    EXPECT_EQ(ctx.state[0], 0x67452301u);
    EXPECT_EQ(ctx.state[3], 0x10325476u);
    const unsigned char three[3] = {1, 2, 3};
    KQ_MD5_Update(&ctx, three, 3);
    EXPECT_EQ(ctx.count[0], 24u);

    ctx.count[0] = 0xFFFFFFF8u;  // one byte short of 2^32 bits, as after 512 MiB
    ctx.count[1] = 0;
    KQ_MD5_Update(&ctx, three, 2);
    EXPECT_EQ(ctx.count[0], 8u);
    EXPECT_EQ(ctx.count[1], 1u);
}

TEST(Md5, V3IsStandardAndV4IsItsOwnDigest) {
    for (size_t len : {0, 1, 3, 55, 56, 64, 100, 1020}) {
        SCOPED_TRACE(len);
        const auto m = message(len);
        const std::string standard = digest_of(kq_md5_calc, m);
        EXPECT_EQ(digest_of(kq_md5_calcV3, m), standard);
        const std::string v4 = digest_of(kq_md5_calcV4, m);
        EXPECT_NE(v4, standard);
        EXPECT_EQ(digest_of(kq_md5_calcV4, m), v4);
    }
    EXPECT_NE(digest_of(kq_md5_calcV4, message(1)), digest_of(kq_md5_calcV4, message(2)));
}

// The context's buffer holds what byte-by-byte buffering leaves there: each
// input byte goes to the index, and a full buffer is compressed and the index
// starts again at 0. Whole blocks taken straight from the input must leave
// the same bytes behind. The model below only moves bytes; it hashes nothing.
TEST(Md5, BufferHoldsWhatByteByByteBufferingLeaves) {
    const auto m = message(700);
    std::mt19937 gen(11);
    for (int trial = 0; trial < 100; ++trial) {
        KQ_MD5_CTX ctx;
        std::memset(&ctx, 0xC3, sizeof ctx);
        KQ_MD5_Init(&ctx);
        unsigned char model[64];
        std::memset(model, 0xC3, sizeof model);
        size_t index = 0;
        size_t at = 0;
        while (at < m.size()) {
            const size_t n = std::min<size_t>(trial % 3 == 0 ? 64 + gen() % 3 : gen() % 200, m.size() - at);
            KQ_MD5_Update(&ctx, m.data() + at, static_cast<uint32_t>(n));
            for (size_t k = 0; k < n; ++k) {
                model[index++] = m[at + k];
                if (index == 64) index = 0;
            }
            at += n;
            ASSERT_EQ(ctx.count[0], 8 * at) << "trial " << trial;
            ASSERT_EQ(std::memcmp(ctx.buffer, model, 64), 0)
                << "trial " << trial << " after " << at << " bytes";
        }
    }
}
