// SPDX-License-Identifier: MIT
// Byte order, in one place: the record, the image, the redo copy and the
// files the library keeps store their numbers little-endian; burn inputs,
// the extended slot's CRC and the transport records' codes are most
// significant byte first.
#pragma once

#include <cstdint>

namespace varnik::bytes {

constexpr uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
constexpr uint32_t load_le32(const uint8_t* p) { return load_le16(p) | uint32_t{load_le16(p + 2)} << 16; }
constexpr uint64_t load_le64(const uint8_t* p) {
    return uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32;
}
constexpr void store_le16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void store_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void store_le64(uint8_t* p, uint64_t v) {
    store_le32(p, static_cast<uint32_t>(v));
    store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
constexpr uint32_t load_be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
constexpr uint32_t load_be32(const uint8_t* p) { return load_be16(p) << 16 | load_be16(p + 2); }
constexpr void store_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

}  // namespace varnik::bytes
