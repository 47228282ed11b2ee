// SPDX-License-Identifier: MIT
// Requests the flash layer sends to the MTD character devices: the standard
// MTD requests it needs and the five of the board kernel's flash write-lock
// driver. All but the information request (read direction) are
// write-direction requests of type 'M'.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnik::flash {

inline constexpr unsigned long kMemGetInfo = 0x80204D01;      // arg: address of an MtdInfo, filled
inline constexpr unsigned long kMemGetBadBlock = 0x40084D0B;  // arg: address of a u64 byte offset
inline constexpr unsigned long kMemErase64 = 0x40104D14;      // arg: address of a FlashRegion

inline constexpr unsigned long KQMTD_GETLOCKVERSION = 0x40084DA0;  // arg: address of the version word
inline constexpr unsigned long KQ_MTDSETPASSWD = 0x40044DA1;       // arg: address of a u32 password
inline constexpr unsigned long KQ_MTDCHECKPASSWD = 0x40044DA2;     // arg: address of a u32 password
inline constexpr unsigned long KQ_MTDLOCK = 0x40104DA5;            // arg: address of a FlashRegion
inline constexpr unsigned long KQ_MTDUNLOCK = 0x40104DA6;          // arg: address of a FlashRegion

// What the MTD driver says of a device (its page is `writesize`).
struct MtdInfo {
    uint8_t type;
    uint32_t flags;
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
};
static_assert(sizeof(MtdInfo) == 32);
static_assert(offsetof(MtdInfo, writesize) == 16);

// The erase request and the lock driver's lock and unlock take the same
// 16-byte region.
struct FlashRegion {
    uint64_t start;
    uint64_t length;
};
static_assert(sizeof(FlashRegion) == 16);
static_assert(offsetof(FlashRegion, start) == 0);
static_assert(offsetof(FlashRegion, length) == 8);

}  // namespace varnik::flash
