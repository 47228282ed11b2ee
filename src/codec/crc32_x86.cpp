// SPDX-License-Identifier: MIT
// CRC-32 by carry-less multiplication (PCLMULQDQ): the message is folded
// 64 bytes at a time in four 128-bit lanes, the lanes are folded into one,
// and a Barrett reduction gives the 32-bit register. This file is built with
// -mpclmul -msse4.1; kqcrc32 calls it only after the CPU said it can.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "codec/crc32.h"

namespace varnik::codec {
namespace {

// P(x) in normal bit order, its x^32 term included.
constexpr uint64_t kPoly = 0x104C11DB7u;

// Fold constants of the reflected CRC: x^n mod P(x), bit-reflected and
// shifted left by one.
constexpr uint32_t xpow_mod(unsigned n) {
    constexpr auto low = static_cast<uint32_t>(kPoly);  // x^32 drops out with the carry
    uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ low : r << 1;
    return r;
}
constexpr uint64_t reflect(uint64_t v, unsigned bits) {
    uint64_t r = 0;
    for (unsigned i = 0; i < bits; ++i) r |= ((v >> i) & 1) << (bits - 1 - i);
    return r;
}
constexpr uint64_t fold_constant(unsigned n) { return reflect(xpow_mod(n), 32) << 1; }
// floor(x^64 / P(x)), the Barrett multiplier: long division, quotient of degree 32.
constexpr uint64_t barrett_quotient() {
    constexpr unsigned __int128 p = kPoly;
    unsigned __int128 num = static_cast<unsigned __int128>(1) << 64;
    uint64_t q = 0;
    for (int i = 64; i >= 32; --i) {
        if ((num >> i) & 1) {
            q |= uint64_t{1} << (i - 32);
            num ^= p << (i - 32);
        }
    }
    return q;
}

constexpr uint64_t kFold4Lo = fold_constant(4 * 128 + 32);  // a lane over 512 bits
constexpr uint64_t kFold4Hi = fold_constant(4 * 128 - 32);
constexpr uint64_t kFold1Lo = fold_constant(128 + 32);  // one block over 128 bits
constexpr uint64_t kFold1Hi = fold_constant(128 - 32);
constexpr uint64_t kFold64 = fold_constant(64);
constexpr uint64_t kPolyReflected = reflect(kPoly, 33);
constexpr uint64_t kBarrett = reflect(barrett_quotient(), 33);

// NOLINTBEGIN(readability-magic-numbers): the published fold constants, checking the derivation
static_assert(kFold4Lo == 0x154442BD4u && kFold4Hi == 0x1C6E41596u);
static_assert(kFold1Lo == 0x1751997D0u && kFold1Hi == 0x0CCAA009Eu);
static_assert(kFold64 == 0x163CD6124u && kPolyReflected == 0x1DB710641u && kBarrett == 0x1F7011641u);
// NOLINTEND(readability-magic-numbers)

constexpr size_t kBlock = 16;  // one 128-bit register

// Byte shuffles for the last partial block: loaded at offset r they shift a
// block up by 16 - r bytes, at offset 16 + r down by r bytes (0x80 clears).
alignas(kBlock) constexpr unsigned char kShuffle[3 * kBlock] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

inline __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// x moved 128 bits further along the message (k: the fold distance's pair).
inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

}  // namespace

uint32_t crc32_pclmul(uint32_t seed, const unsigned char* buf, size_t len) {
    if (len < kBlock) return crc32_portable(seed, buf, len);

    const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1Hi), static_cast<long long>(kFold1Lo));
    __m128i x = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(~seed)));
    buf += kBlock;
    len -= kBlock;

    // A block for each of the four lanes: they fold side by side.
    if (len >= 3 * kBlock) {
        const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kFold4Hi), static_cast<long long>(kFold4Lo));
        __m128i x1 = load(buf), x2 = load(buf + kBlock), x3 = load(buf + 2 * kBlock);
        buf += 3 * kBlock;
        len -= 3 * kBlock;
        for (; len >= 4 * kBlock; buf += 4 * kBlock, len -= 4 * kBlock) {
            x = _mm_xor_si128(fold(x, k4), load(buf));
            x1 = _mm_xor_si128(fold(x1, k4), load(buf + kBlock));
            x2 = _mm_xor_si128(fold(x2, k4), load(buf + 2 * kBlock));
            x3 = _mm_xor_si128(fold(x3, k4), load(buf + 3 * kBlock));
        }
        x = _mm_xor_si128(fold(x, k1), x1);
        x = _mm_xor_si128(fold(x, k1), x2);
        x = _mm_xor_si128(fold(x, k1), x3);
    }
    for (; len >= kBlock; buf += kBlock, len -= kBlock) x = _mm_xor_si128(fold(x, k1), load(buf));

    if (len > 0) {
        // x and the r tail bytes are 16 + r message bytes: the first r of them,
        // alone in a block, fold onto the last 16.
        const __m128i up = load(kShuffle + len);
        const __m128i down = load(kShuffle + kBlock + len);
        const __m128i head = _mm_shuffle_epi8(x, up);
        const __m128i rest = _mm_blendv_epi8(load(buf + len - kBlock), _mm_shuffle_epi8(x, down), up);
        x = _mm_xor_si128(fold(head, k1), rest);
    }

    // 128 bits to 64, then Barrett reduction to the 32-bit register.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i t = _mm_clmulepi64_si128(x, k1, 0x10);
    x = _mm_xor_si128(_mm_srli_si128(x, 8), t);
    t = _mm_srli_si128(x, 4);
    x = _mm_and_si128(x, low32);
    x = _mm_clmulepi64_si128(x, _mm_cvtsi64_si128(static_cast<long long>(kFold64)), 0x00);
    x = _mm_xor_si128(x, t);

    const __m128i pu =
        _mm_set_epi64x(static_cast<long long>(kBarrett), static_cast<long long>(kPolyReflected));
    t = _mm_and_si128(x, low32);
    t = _mm_clmulepi64_si128(t, pu, 0x10);
    t = _mm_and_si128(t, low32);
    t = _mm_clmulepi64_si128(t, pu, 0x00);
    x = _mm_xor_si128(x, t);
    return ~static_cast<uint32_t>(_mm_extract_epi32(x, 1));
}

}  // namespace varnik::codec

#endif  // __x86_64__
