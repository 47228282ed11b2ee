// SPDX-License-Identifier: MIT
// The portable multi-message MD5 and the choice of path.
#include "codec/md5_multi.h"

#include "varnik/varnik.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace varnik::codec {

void md5_blocks64_portable(const unsigned char* const* blocks, size_t count, unsigned char (*digests)[16]) {
    for (size_t i = 0; i < count; ++i) {
        KQ_MD5_CTX ctx;
        KQ_MD5_Init(&ctx);
        KQ_MD5_Update(&ctx, blocks[i], 64);
        KQ_MD5_Final(digests[i], &ctx);
    }
}

#if defined(__x86_64__)
namespace {
// XCR0 state components the kernel saves: SSE and AVX registers (bits 1 and
// 2), and for AVX-512 the mask registers and both parts of the 512-bit ones
// (bits 5 to 7).
constexpr unsigned kXcr0Avx = (1u << 1) | (1u << 2);
constexpr unsigned kXcr0Avx512 = kXcr0Avx | (1u << 5) | (1u << 6) | (1u << 7);
}  // namespace

// Tested here, in code built without -mavx2: the CPU must offer AVX2 and
// the kernel must save the 256-bit registers.
bool md5_avx2_available() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    unsigned xcr0_lo, xcr0_hi;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & kXcr0Avx) != kXcr0Avx) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_AVX2) != 0;
}

// AVX-512 F and VL, and the kernel saves the mask and 512-bit registers too.
bool md5_avx512_available() {
    if (!md5_avx2_available()) return false;
    unsigned a, b, c, d;
    unsigned xcr0_lo, xcr0_hi;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & kXcr0Avx512) != kXcr0Avx512) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    constexpr unsigned kAvx512F = 1u << 16;
    constexpr unsigned kAvx512VL = 1u << 31;
    return (b & kAvx512F) != 0 && (b & kAvx512VL) != 0;
}
#endif

#if defined(__aarch64__)
bool md5_neon_available() { return (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0; }
#endif

namespace {

Md5MultiPath choose() {
#if defined(__x86_64__)
    if (md5_avx512_available()) return {"avx512", 32, md5_blocks64_avx512};
    if (md5_avx2_available()) return {"avx2", 16, md5_blocks64_avx2};
#endif
#if defined(__aarch64__)
    if (md5_neon_available()) return {"neon", 8, md5_blocks64_neon};
#endif
    return {"portable", 1, md5_blocks64_portable};
}

}  // namespace

const Md5MultiPath& md5_multi_path() {
    static const Md5MultiPath path = choose();
    return path;
}

}  // namespace varnik::codec
