// SPDX-License-Identifier: MIT
// MD5 (RFC 1321) over the caller's context, and the one-call digests.
#include <bit>
#include <cstddef>
#include <cstring>

#include "codec/md5_constants.h"
#include "common/bytes.h"
#include "varnik/varnik.h"

// NOLINTBEGIN(readability-magic-numbers): the context's layout as the public header gives it
static_assert(offsetof(KQ_MD5_CTX, count) == 0 && offsetof(KQ_MD5_CTX, state) == 8 &&
                  offsetof(KQ_MD5_CTX, buffer) == 24 && offsetof(KQ_MD5_CTX, digest) == 88 &&
                  sizeof(KQ_MD5_CTX) == 104,
              "the one-call digests fill bit count and state as one run of words");
// NOLINTEND(readability-magic-numbers)

namespace {

using varnik::codec::md5::kBlockSize;
using varnik::codec::md5::kInitialState;
using varnik::codec::md5::kLengthOffset;
using varnik::codec::md5::kLengthWord;

constexpr unsigned char PADDING[kBlockSize] = {0x80};

// Bit count 0 and the RFC 1321 initial state, in context order.
constexpr uint32_t kStandardStart[6] = {
    0, 0, kInitialState[0], kInitialState[1], kInitialState[2], kInitialState[3]};
// The V4 digest's own initial state (the square roots of 2, 3, 5 and 10 as
// fractions: nothing hidden in them). Hosts compare V4 digests with ones made
// elsewhere, so this never changes.
constexpr uint32_t kV4Start[6] = {0, 0, 0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};

using varnik::bytes::load_le32;
using varnik::bytes::store_le32;

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Round functions written so that their terms can be computed side by side.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, m, k, s) ((a) = (b) + rotl((a) + f(b, c, d) + (m) + (k), s))

// The compression function: four rounds of sixteen steps over one block,
// given as its sixteen little-endian words.
// NOLINTNEXTLINE(readability-function-size): the 64 steps written out, as the algorithm gives them
void Transform(uint32_t state[4], const uint32_t x[16]) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

inline void transform_bytes(uint32_t state[4], const unsigned char* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(block + size_t{4} * i);
    Transform(state, x);
}

void md5_from(const uint32_t start[6], unsigned char digest[16], const unsigned char* buf, uint32_t len) {
    KQ_MD5_CTX ctx;
    std::memcpy(&ctx, start, sizeof kStandardStart);
    KQ_MD5_Update(&ctx, buf, len);
    KQ_MD5_Final(digest, &ctx);
}

}  // namespace

extern "C" {

void KQ_MD5_Init(KQ_MD5_CTX* ctx) {
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = kInitialState[0];
    ctx->state[1] = kInitialState[1];
    ctx->state[2] = kInitialState[2];
    ctx->state[3] = kInitialState[3];
}

void KQ_MD5_Update(KQ_MD5_CTX* ctx, const unsigned char* buf, uint32_t len) {
    if (len == 0) return;
    uint32_t index = (ctx->count[0] >> 3) % kBlockSize;
    // The bit count, len * 8, over two words: what the shift leaves in the
    // low word, and what it carries out of it.
    const uint32_t bits = len << 3;
    ctx->count[0] += bits;
    if (ctx->count[0] < bits) ctx->count[1]++;
    ctx->count[1] += len >> (32 - 3);

    uint32_t i = 0;
    if (index != 0) {
        const uint32_t room = kBlockSize - index;
        if (len < room) {
            std::memcpy(ctx->buffer + index, buf, len);
            return;
        }
        std::memcpy(ctx->buffer + index, buf, room);
        transform_bytes(ctx->state, ctx->buffer);
        i = room;
    }
    // Whole blocks are compressed straight from the caller's buffer. The
    // context's buffer still ends up as if every byte had passed through it:
    // the last whole block, overwritten from the start by the tail, because
    // callers own the context and may look at it.
    const uint32_t direct_from = i;
    for (; len - i >= kBlockSize; i += kBlockSize) transform_bytes(ctx->state, buf + i);
    if (i > direct_from) {
        const uint32_t tail = len - i;
        std::memcpy(ctx->buffer + tail, buf + i - kBlockSize + tail, kBlockSize - tail);
    }
    if (len > i) std::memcpy(ctx->buffer, buf + i, len - i);
}

void KQ_MD5_Final(unsigned char digest[16], KQ_MD5_CTX* ctx) {
    const uint32_t bits[2] = {ctx->count[0], ctx->count[1]};
    const uint32_t index = (ctx->count[0] >> 3) % kBlockSize;
    // Padding up to the bit count's place in this block, or in the next.
    KQ_MD5_Update(ctx, PADDING,
                  index < kLengthOffset ? kLengthOffset - index : kLengthOffset + kBlockSize - index);

    uint32_t x[16];
    for (size_t i = 0; i < kLengthWord; ++i) x[i] = load_le32(ctx->buffer + size_t{4} * i);
    x[kLengthWord] = bits[0];
    x[kLengthWord + 1] = bits[1];
    Transform(ctx->state, x);

    for (int i = 0; i < 4; ++i) store_le32(ctx->digest + size_t{4} * i, ctx->state[i]);
    std::memcpy(digest, ctx->digest, 16);
}

void kq_md5_calc(unsigned char digest[16], const unsigned char* buf, uint32_t len) {
    KQ_MD5_CTX ctx;
    KQ_MD5_Init(&ctx);
    KQ_MD5_Update(&ctx, buf, len);
    KQ_MD5_Final(digest, &ctx);
}

void kq_md5_calcV3(unsigned char digest[16], const unsigned char* buf, uint32_t len) {
    md5_from(kStandardStart, digest, buf, len);
}

void kq_md5_calcV4(unsigned char digest[16], const unsigned char* buf, uint32_t len) {
    md5_from(kV4Start, digest, buf, len);
}

}  // extern "C"
