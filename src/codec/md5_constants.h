// SPDX-License-Identifier: MIT
// The fixed numbers of MD5 (RFC 1321) beyond its rounds, shared by the
// context functions and the lane template. Data only: files built for a
// vector unit include it without taking in any code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnik::codec::md5 {

inline constexpr size_t kBlockSize = 64;
// A, B, C, D before the first block.
inline constexpr uint32_t kInitialState[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
// The message's bit count fills the last 8 bytes of its last block, low word
// first: block words 14 and 15.
inline constexpr size_t kLengthOffset = kBlockSize - 8;
inline constexpr size_t kLengthWord = kLengthOffset / 4;

}  // namespace varnik::codec::md5
