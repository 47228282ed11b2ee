// SPDX-License-Identifier: MIT
// Independent references for the codec tests: a bit-at-a-time CRC-32 (no
// tables, nothing shared with the library) and helpers that seal a changed
// image again and spell the decoder's lines.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace varnik::testing {

inline uint32_t reference_crc32(const uint8_t* p, size_t n, uint32_t seed = 0) {
    uint32_t r = ~seed;
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
    }
    return ~r;
}

inline uint32_t stored_image_crc(const uint8_t* image) {
    return uint32_t{image[1020]} | uint32_t{image[1021]} << 8 | uint32_t{image[1022]} << 16 |
           uint32_t{image[1023]} << 24;
}

// Recomputes the image CRC of a changed image, as one who forges it would.
inline void reseal(uint8_t* image) {
    const uint32_t c = reference_crc32(image, 1020);
    for (int i = 0; i < 4; ++i) image[1020 + i] = static_cast<uint8_t>(c >> (8 * i));
}

inline std::string line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string line(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

}  // namespace varnik::testing
