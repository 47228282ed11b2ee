// SPDX-License-Identifier: MIT
// The MD5 compression function written once over a lane type: a plain 32-bit
// word for one message, or a GCC vector of words for as many messages side by
// side, each lane one message. Only the operators +, ^, &, |, ~ and the
// shifts are used, so the compiler maps them onto whatever vector unit the
// including file is built for.
//
// Everything here has internal linkage on purpose: the file built with -mavx2
// and the portable one must never share an instantiation, or the linker could
// hand the portable caller the AVX2 copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/md5_constants.h"

namespace varnik::codec {
namespace {

// Little-endian words, as MD5 reads and writes them: one load or store on
// a little-endian CPU.
inline uint32_t md5_load_le32(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
#else
    uint32_t v = 0;
    for (size_t b = 0; b < 4; ++b) v |= uint32_t{p[b]} << (8 * b);
    return v;
#endif
}
inline void md5_store_le32(unsigned char* p, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    __builtin_memcpy(p, &v, 4);
#else
    for (size_t b = 0; b < 4; ++b) p[b] = static_cast<unsigned char>(v >> (8 * b));
#endif
}

#define VARNIK_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define VARNIK_MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define VARNIK_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define VARNIK_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// The message word and the constant go in first, off the chain of steps:
// only f waits for the step before.
#define VARNIK_MD5_STEP(f, a, b, c, d, m, k, s)           \
    do {                                                  \
        (a) += (m) + (k);                                 \
        (a) += f(b, c, d);                                \
        (a) = (b) + (((a) << (s)) | ((a) >> (32 - (s)))); \
    } while (0)
// G as a sum: its two terms share no bit, and the one without b goes in
// before b is known.
#define VARNIK_MD5_STEP_G(a, b, c, d, m, k, s)            \
    do {                                                  \
        (a) += (m) + (k) + ((c) & ~(d));                  \
        (a) += (b) & (d);                                 \
        (a) = (b) + (((a) << (s)) | ((a) >> (32 - (s)))); \
    } while (0)

// One block of sixteen little-endian words per lane, added into state.
template <class V>
// NOLINTNEXTLINE(readability-function-size): the 64 steps written out, as the algorithm gives them
__attribute__((always_inline)) inline void md5_compress_lanes(V state[4], const V x[16]) {
    V a = state[0], b = state[1], c = state[2], d = state[3];

    VARNIK_MD5_STEP(VARNIK_MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7);
    VARNIK_MD5_STEP(VARNIK_MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12);
    VARNIK_MD5_STEP(VARNIK_MD5_F, c, d, a, b, x[2], 0x242070dbu, 17);
    VARNIK_MD5_STEP(VARNIK_MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
    VARNIK_MD5_STEP(VARNIK_MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7);
    VARNIK_MD5_STEP(VARNIK_MD5_F, d, a, b, c, x[5], 0x4787c62au, 12);
    VARNIK_MD5_STEP(VARNIK_MD5_F, c, d, a, b, x[6], 0xa8304613u, 17);
    VARNIK_MD5_STEP(VARNIK_MD5_F, b, c, d, a, x[7], 0xfd469501u, 22);
    VARNIK_MD5_STEP(VARNIK_MD5_F, a, b, c, d, x[8], 0x698098d8u, 7);
    VARNIK_MD5_STEP(VARNIK_MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12);
    VARNIK_MD5_STEP(VARNIK_MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17);
    VARNIK_MD5_STEP(VARNIK_MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22);
    VARNIK_MD5_STEP(VARNIK_MD5_F, a, b, c, d, x[12], 0x6b901122u, 7);
    VARNIK_MD5_STEP(VARNIK_MD5_F, d, a, b, c, x[13], 0xfd987193u, 12);
    VARNIK_MD5_STEP(VARNIK_MD5_F, c, d, a, b, x[14], 0xa679438eu, 17);
    VARNIK_MD5_STEP(VARNIK_MD5_F, b, c, d, a, x[15], 0x49b40821u, 22);

    VARNIK_MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562u, 5);
    VARNIK_MD5_STEP_G(d, a, b, c, x[6], 0xc040b340u, 9);
    VARNIK_MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51u, 14);
    VARNIK_MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aau, 20);
    VARNIK_MD5_STEP_G(a, b, c, d, x[5], 0xd62f105du, 5);
    VARNIK_MD5_STEP_G(d, a, b, c, x[10], 0x02441453u, 9);
    VARNIK_MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681u, 14);
    VARNIK_MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8u, 20);
    VARNIK_MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6u, 5);
    VARNIK_MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6u, 9);
    VARNIK_MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87u, 14);
    VARNIK_MD5_STEP_G(b, c, d, a, x[8], 0x455a14edu, 20);
    VARNIK_MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905u, 5);
    VARNIK_MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8u, 9);
    VARNIK_MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9u, 14);
    VARNIK_MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8au, 20);

    VARNIK_MD5_STEP(VARNIK_MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4);
    VARNIK_MD5_STEP(VARNIK_MD5_H, d, a, b, c, x[8], 0x8771f681u, 11);
    VARNIK_MD5_STEP(VARNIK_MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16);
    VARNIK_MD5_STEP(VARNIK_MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23);
    VARNIK_MD5_STEP(VARNIK_MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4);
    VARNIK_MD5_STEP(VARNIK_MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
    VARNIK_MD5_STEP(VARNIK_MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
    VARNIK_MD5_STEP(VARNIK_MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23);
    VARNIK_MD5_STEP(VARNIK_MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4);
    VARNIK_MD5_STEP(VARNIK_MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11);
    VARNIK_MD5_STEP(VARNIK_MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16);
    VARNIK_MD5_STEP(VARNIK_MD5_H, b, c, d, a, x[6], 0x04881d05u, 23);
    VARNIK_MD5_STEP(VARNIK_MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4);
    VARNIK_MD5_STEP(VARNIK_MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11);
    VARNIK_MD5_STEP(VARNIK_MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
    VARNIK_MD5_STEP(VARNIK_MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23);

    VARNIK_MD5_STEP(VARNIK_MD5_I, a, b, c, d, x[0], 0xf4292244u, 6);
    VARNIK_MD5_STEP(VARNIK_MD5_I, d, a, b, c, x[7], 0x432aff97u, 10);
    VARNIK_MD5_STEP(VARNIK_MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15);
    VARNIK_MD5_STEP(VARNIK_MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21);
    VARNIK_MD5_STEP(VARNIK_MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6);
    VARNIK_MD5_STEP(VARNIK_MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
    VARNIK_MD5_STEP(VARNIK_MD5_I, c, d, a, b, x[10], 0xffeff47du, 15);
    VARNIK_MD5_STEP(VARNIK_MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21);
    VARNIK_MD5_STEP(VARNIK_MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
    VARNIK_MD5_STEP(VARNIK_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
    VARNIK_MD5_STEP(VARNIK_MD5_I, c, d, a, b, x[6], 0xa3014314u, 15);
    VARNIK_MD5_STEP(VARNIK_MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21);
    VARNIK_MD5_STEP(VARNIK_MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6);
    VARNIK_MD5_STEP(VARNIK_MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10);
    VARNIK_MD5_STEP(VARNIK_MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
    VARNIK_MD5_STEP(VARNIK_MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef VARNIK_MD5_F
#undef VARNIK_MD5_G
#undef VARNIK_MD5_H
#undef VARNIK_MD5_I
#undef VARNIK_MD5_STEP
#undef VARNIK_MD5_STEP_G

// The digest state of one 64-byte message per lane, its sixteen words in x:
// the message block and the fixed padding block (0x80, zeros, a length of
// 512 bits) are compressed for all lanes at once.
template <class V>
__attribute__((always_inline)) inline void md5_64_lanes(const V x[16], V state[4]) {
    state[0] = V{} + md5::kInitialState[0];
    state[1] = V{} + md5::kInitialState[1];
    state[2] = V{} + md5::kInitialState[2];
    state[3] = V{} + md5::kInitialState[3];
    md5_compress_lanes<V>(state, x);
    V pad[16];
    for (size_t w = 0; w < 16; ++w) pad[w] = V{};
    pad[0] = V{} + 0x80u;
    pad[md5::kLengthWord] = V{} + uint32_t{md5::kBlockSize * 8};
    md5_compress_lanes<V>(state, pad);
}

// MD5 of `count` 64-byte messages, Lanes at a time, each message's words in
// its lane. A short last group fills its idle lanes with its first message
// and drops their digests. V is a vector of Lanes 32-bit words (or uint32_t
// for one lane).
template <class V, size_t Lanes>
inline void md5_blocks64_in_lanes(const unsigned char* const* blocks, size_t count,
                                  unsigned char (*digests)[16]) {
    for (size_t first = 0; first < count; first += Lanes) {
        const size_t n = count - first < Lanes ? count - first : Lanes;
        // Gathered word by word into plain memory, then taken as whole vectors.
        alignas(sizeof(V)) uint32_t words[16][Lanes];
        for (size_t lane = 0; lane < Lanes; ++lane) {
            const unsigned char* p = blocks[first + (lane < n ? lane : 0)];
            for (size_t w = 0; w < 16; ++w) words[w][lane] = md5_load_le32(p + 4 * w);
        }
        V x[16];
        __builtin_memcpy(x, words, sizeof x);
        V state[4];
        md5_64_lanes<V>(x, state);
        alignas(sizeof(V)) uint32_t out[4][Lanes];
        __builtin_memcpy(out, state, sizeof out);
        for (size_t lane = 0; lane < n; ++lane)
            for (size_t j = 0; j < 4; ++j) md5_store_le32(digests[first + lane] + 4 * j, out[j][lane]);
    }
}

}  // namespace
}  // namespace varnik::codec
