// SPDX-License-Identifier: MIT
// MD5 of many 64-byte messages at once, for the repair's single-byte search:
// several messages share one pass of the compression function, one per lane
// of the CPU's vector unit. The path is chosen once from what the CPU offers,
// like the CRC-32's; every path gives the standard MD5 of each message, so
// callers never care which one ran. Library-internal.
#pragma once

#include <cstddef>

namespace varnik::codec {

// digests[i] = MD5 of the 64 bytes at blocks[i], for i below count.
using Md5Blocks64Fn = void (*)(const unsigned char* const* blocks, size_t count,
                               unsigned char (*digests)[16]);

struct Md5MultiPath {
    const char* name;  // "portable", "avx2", "avx512", "neon"
    size_t lanes;      // messages per pass of the compression function
    Md5Blocks64Fn run;
};

// The path this CPU uses, chosen at the first call.
const Md5MultiPath& md5_multi_path();

inline void md5_blocks64(const unsigned char* const* blocks, size_t count, unsigned char (*digests)[16]) {
    md5_multi_path().run(blocks, count, digests);
}

// One message at a time through the context functions: runs everywhere.
void md5_blocks64_portable(const unsigned char* const* blocks, size_t count, unsigned char (*digests)[16]);

#if defined(__x86_64__)
// AVX2, eight lanes to a register, 16 messages a pass. Only when
// md5_avx2_available().
void md5_blocks64_avx2(const unsigned char* const* blocks, size_t count, unsigned char (*digests)[16]);
bool md5_avx2_available();
// AVX-512 (F and VL), sixteen lanes to a register, 32 messages a pass. Only
// when md5_avx512_available().
void md5_blocks64_avx512(const unsigned char* const* blocks, size_t count, unsigned char (*digests)[16]);
bool md5_avx512_available();
#endif

#if defined(__aarch64__)
// Advanced SIMD (NEON), four lanes to a register, 8 messages a pass. Only
// when md5_neon_available().
void md5_blocks64_neon(const unsigned char* const* blocks, size_t count, unsigned char (*digests)[16]);
bool md5_neon_available();
#endif

}  // namespace varnik::codec
