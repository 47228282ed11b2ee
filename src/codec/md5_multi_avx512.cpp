// SPDX-License-Identifier: MIT
// MD5 of 64-byte messages in the 512-bit AVX-512 registers: sixteen lanes to
// a register and two registers' worth (32 messages) a pass, so that one
// register's steps fill the wait for the other's. AVX-512 has the rotate and
// the three-input logic functions MD5 wants as single instructions, which
// the lane template's shifts and logic turn into when this file is built
// with -mavx512f; a step costs about half the instructions of the AVX2 one.
// md5_multi_path() picks it only after the CPU and the kernel said it can.
// Like the AVX2 file, it includes nothing with inline functions of its own
// beyond the lane template and the intrinsics.
#if defined(__x86_64__)

#include <immintrin.h>

#include "codec/md5_lanes.h"
#include "codec/md5_multi.h"

namespace varnik::codec {

namespace {

using Lanes32 = uint32_t __attribute__((vector_size(128)));
constexpr size_t kLanes = 32;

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

void md5_blocks64_avx512(const unsigned char* const* blocks, size_t count, unsigned char (*digests)[16]) {
    for (size_t first = 0; first < count; first += kLanes) {
        const size_t n = count - first < kLanes ? count - first : kLanes;
        // Word w of message 8h + i goes to lane 8h + i of x[w], eight
        // messages and eight words at a time; idle lanes take the group's
        // first message.
        alignas(64) uint32_t words[16][kLanes];
        for (size_t h = 0; h < kLanes / 8; ++h) {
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
        Lanes32 x[16];
        __builtin_memcpy(x, words, sizeof x);
        Lanes32 state[4];
        md5_64_lanes<Lanes32>(x, state);
        // Back to one digest of four words per message.
        alignas(64) uint32_t out[4][kLanes];
        __builtin_memcpy(out, state, sizeof out);
        for (size_t h = 0; h < kLanes / 8; ++h) {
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
