// SPDX-License-Identifier: MIT
// MD5 of 64-byte messages in the 256-bit AVX2 registers: eight lanes to a
// register, and two registers' worth (16 messages) a pass, so that one
// register's steps fill the wait for the other's (each MD5 step depends on
// the one before). This file is built with -mavx2; md5_multi_path() picks it
// only after the CPU said it can. It includes nothing with inline functions
// of its own beyond the lane template and the intrinsics, so no AVX2 code can
// stand in for a portable caller's.
#if defined(__x86_64__)

#include <immintrin.h>

#include "codec/md5_lanes.h"
#include "codec/md5_multi.h"

namespace varnik::codec {

namespace {

using Lanes16 = uint32_t __attribute__((vector_size(64)));

// Rows of eight words become columns: r[i] word j goes to r[j] word i.
inline void transpose8(__m256i r[8]) {
    __m256i t[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    __m256i u[8];
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

}  // namespace

void md5_blocks64_avx2(const unsigned char* const* blocks, size_t count, unsigned char (*digests)[16]) {
    for (size_t first = 0; first < count; first += 16) {
        const size_t n = count - first < 16 ? count - first : 16;
        // Word w of message 8h + i goes to lane i of half h of x[w]; idle
        // lanes take the group's first message.
        alignas(64) uint32_t words[16][16];
        for (size_t h = 0; h < 2; ++h) {
            for (size_t c = 0; c < 2; ++c) {
                __m256i r[8];
                for (size_t i = 0; i < 8; ++i) {
                    const size_t m = 8 * h + i;
                    r[i] = _mm256_loadu_si256(
                        reinterpret_cast<const __m256i*>(blocks[first + (m < n ? m : 0)] + 32 * c));
                }
                transpose8(r);
                for (size_t w = 0; w < 8; ++w)
                    _mm256_store_si256(reinterpret_cast<__m256i*>(&words[8 * c + w][8 * h]), r[w]);
            }
        }
        Lanes16 x[16];
        __builtin_memcpy(x, words, sizeof x);
        Lanes16 state[4];
        md5_64_lanes<Lanes16>(x, state);
        // Back to one digest of four words per message.
        alignas(64) uint32_t out[4][16];
        __builtin_memcpy(out, state, sizeof out);
        for (size_t h = 0; h < 2; ++h) {
            __m256i r[8];
            for (size_t j = 0; j < 4; ++j)
                r[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(&out[j][8 * h]));
            for (size_t j = 4; j < 8; ++j) r[j] = _mm256_setzero_si256();
            transpose8(r);
            for (size_t i = 0; i < 8; ++i) {
                const size_t m = 8 * h + i;
                if (m < n)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(digests[first + m]),
                                     _mm256_castsi256_si128(r[i]));
            }
        }
    }
}

}  // namespace varnik::codec

#endif  // __x86_64__
