// SPDX-License-Identifier: MIT
// CRC-32 table and the portable path, and the choice of path for kqcrc32.
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "codec/crc32.h"
#include "varnik/varnik.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace varnik::codec {
namespace {

constexpr uint32_t kPoly = kCrc32PolyReflected;

constexpr uint32_t table_entry(uint32_t n) {
    for (int k = 0; k < 8; ++k) n = (n & 1) ? (n >> 1) ^ kPoly : n >> 1;
    return n;
}

// Slice k advances a byte through k further zero bytes, so eight table
// lookups take in eight bytes at once.
using Slices = std::array<std::array<uint32_t, 256>, 8>;
constexpr Slices make_slices() {
    Slices t{};
    for (uint32_t n = 0; n < 256; ++n) t[0][n] = table_entry(n);
    for (size_t k = 1; k < 8; ++k)
        for (uint32_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}
alignas(64) constexpr Slices kSlices = make_slices();

// Byte k of a word, 0 the least significant.
constexpr uint32_t byte_at(uint64_t w, unsigned k) { return static_cast<uint32_t>(w >> (8 * k)) & 0xFF; }

}  // namespace
}  // namespace varnik::codec

#define VARNIK_CRC_E(n) varnik::codec::table_entry(n)
#define VARNIK_CRC_E4(n) VARNIK_CRC_E(n), VARNIK_CRC_E((n) + 1), VARNIK_CRC_E((n) + 2), VARNIK_CRC_E((n) + 3)
#define VARNIK_CRC_E16(n) \
    VARNIK_CRC_E4(n), VARNIK_CRC_E4((n) + 4), VARNIK_CRC_E4((n) + 8), VARNIK_CRC_E4((n) + 12)
#define VARNIK_CRC_E64(n) \
    VARNIK_CRC_E16(n), VARNIK_CRC_E16((n) + 16), VARNIK_CRC_E16((n) + 32), VARNIK_CRC_E16((n) + 48)

extern "C" constinit const uint32_t crc32_table[256] = {VARNIK_CRC_E64(0u), VARNIK_CRC_E64(64u),
                                                        VARNIK_CRC_E64(128u), VARNIK_CRC_E64(192u)};

namespace varnik::codec {

uint32_t crc32_portable(uint32_t seed, const unsigned char* buf, size_t len) {
    const auto& t = kSlices;
    uint32_t r = ~seed;
    for (; len >= 8; buf += 8, len -= 8) {
        uint64_t w;
        std::memcpy(&w, buf, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        w ^= r;
        r = t[7][byte_at(w, 0)] ^ t[6][byte_at(w, 1)] ^ t[5][byte_at(w, 2)] ^ t[4][byte_at(w, 3)] ^
            t[3][byte_at(w, 4)] ^ t[2][byte_at(w, 5)] ^ t[1][byte_at(w, 6)] ^ t[0][byte_at(w, 7)];
    }
    for (; len > 0; --len) r = t[0][(r ^ *buf++) & 0xFF] ^ (r >> 8);
    return ~r;
}

#if defined(__x86_64__)
// Tested here rather than beside the folding code, which is built for
// SSE4.1 and must not run before the test has passed.
bool crc32_pclmul_available() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_PCLMUL) && (c & bit_SSE4_1) && (c & bit_SSSE3);
}
#endif

#if defined(__aarch64__)
bool crc32_armv8_available() { return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0; }
#endif

namespace {

using CrcFn = uint32_t (*)(uint32_t, const unsigned char*, size_t);

CrcFn choose() {
#if defined(__x86_64__)
    if (crc32_pclmul_available()) return crc32_pclmul;
#endif
#if defined(__aarch64__)
    if (crc32_armv8_available()) return crc32_armv8;
#endif
    return crc32_portable;
}

uint32_t first_call(uint32_t seed, const unsigned char* buf, size_t len);

// The CPU is asked once; racing first calls all store the same answer.
std::atomic<CrcFn> g_path{first_call};

uint32_t first_call(uint32_t seed, const unsigned char* buf, size_t len) {
    CrcFn f = choose();
    g_path.store(f, std::memory_order_relaxed);
    return f(seed, buf, len);
}

}  // namespace

const char* crc32_path_name() {
    CrcFn f = choose();
#if defined(__x86_64__)
    if (f == crc32_pclmul) return "pclmul";
#endif
#if defined(__aarch64__)
    if (f == crc32_armv8) return "armv8";
#endif
    return "portable";
}

}  // namespace varnik::codec

uint32_t kqcrc32(uint32_t seed, const unsigned char* buf, uint32_t len) {
    return varnik::codec::g_path.load(std::memory_order_relaxed)(seed, buf, len);
}
