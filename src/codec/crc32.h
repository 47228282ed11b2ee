// SPDX-License-Identifier: MIT
// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, register starting at
// the complement of the seed, result complemented), shared by the image codec,
// the extended data slot and the transport records. Library-internal.
//
// kqcrc32 picks the fastest path the CPU offers once, at the first call; every
// path gives the same result, so callers never care which one ran.
#pragma once

#include <cstddef>
#include <cstdint>

// Passing an earlier result as seed continues that CRC over the next piece.
uint32_t kqcrc32(uint32_t seed, const unsigned char* buf, uint32_t len);

namespace varnik::codec {

// The polynomial, reflected (bit 0 is x^31).
inline constexpr uint32_t kCrc32PolyReflected = 0xEDB88320u;

// Table-driven, eight bytes per step: runs everywhere.
uint32_t crc32_portable(uint32_t seed, const unsigned char* buf, size_t len);

#if defined(__x86_64__)
// Carry-less multiplication folding (PCLMULQDQ, SSE4.1). Only when
// crc32_pclmul_available().
uint32_t crc32_pclmul(uint32_t seed, const unsigned char* buf, size_t len);
bool crc32_pclmul_available();
#endif

#if defined(__aarch64__)
// The ARMv8 CRC32 instructions. Only when crc32_armv8_available().
uint32_t crc32_armv8(uint32_t seed, const unsigned char* buf, size_t len);
bool crc32_armv8_available();
#endif

// Name of the path kqcrc32 uses on this CPU ("portable", "pclmul", "armv8").
const char* crc32_path_name();

}  // namespace varnik::codec
