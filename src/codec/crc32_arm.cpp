// SPDX-License-Identifier: MIT
// CRC-32 with the ARMv8 CRC32 instructions (the IEEE polynomial, not CRC-32C):
// eight bytes per instruction, then single bytes. Built with +crc; kqcrc32
// calls it only when the kernel reports HWCAP_CRC32.
#if defined(__aarch64__)

#include <arm_acle.h>

#include <cstdint>
#include <cstring>

#include "codec/crc32.h"

namespace varnik::codec {

uint32_t crc32_armv8(uint32_t seed, const unsigned char* buf, size_t len) {
    uint32_t r = ~seed;
    for (; len >= 32; buf += 32, len -= 32) {
        uint64_t w[4];
        std::memcpy(w, buf, 32);
        r = __crc32d(r, w[0]);
        r = __crc32d(r, w[1]);
        r = __crc32d(r, w[2]);
        r = __crc32d(r, w[3]);
    }
    for (; len >= 8; buf += 8, len -= 8) {
        uint64_t w;
        std::memcpy(&w, buf, 8);
        r = __crc32d(r, w);
    }
    for (; len > 0; --len) r = __crc32b(r, *buf++);
    return ~r;
}

}  // namespace varnik::codec

#endif  // __aarch64__
