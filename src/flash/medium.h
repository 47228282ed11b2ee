// SPDX-License-Identifier: MIT
// What differs between the flash media a board boots from, in one place.
// Location, reader and writer (and the simulated board) read these rows and
// ask no medium by name: a new medium is a row here and a model in the
// simulated board.
#pragma once

#include <cstdint>

namespace varnik::flash {

// Boot medium codes ("eBootType"), as GetFlashBootType answers them.
inline constexpr int32_t kBootNor = 0;
inline constexpr int32_t kBootEmmc = 1;
inline constexpr int32_t kBootNand = 2;

struct FlashMedium {
    int32_t boot_type;
    const char* name;
    // The MTD partition that holds the identity area, or nullptr when the
    // medium is a block device outside the partition table.
    const char* partition;
    // The device: a fixed path, or nullptr for "/dev/mtd<index>".
    const char* device;
    // Block size when the partition table gives none (block devices).
    uint32_t fixed_block;
    // Flash that is erased before it is programmed (MEMERASE64).
    bool erase_needed;
    // Bad blocks: the area moves to the first good block, and the area-end
    // file does not apply.
    bool good_block_search;
    // A block device: writes stay in the page cache until fsync, and the
    // read-back must bypass it. An MTD device writes through and answers
    // fsync with EINVAL.
    bool page_cache;
};

// clang-format off
inline constexpr FlashMedium kMedia[] = {
    {kBootNor,  "NOR",  "boot",  nullptr,          0,       true,  false, false},
    {kBootEmmc, "eMMC", nullptr, "/dev/mmcblk0p1", 0x10000, false, false, true},
    {kBootNand, "NAND", "priv",  nullptr,          0,       true,  true,  false},
};
// clang-format on

// The row of a boot medium code, or nullptr for a code no board has.
constexpr const FlashMedium* find_medium(int32_t boot_type) {
    for (const FlashMedium& m : kMedia) {
        if (m.boot_type == boot_type) return &m;
    }
    return nullptr;
}

}  // namespace varnik::flash
