// SPDX-License-Identifier: MIT
// Where the identity area lies: the boot medium from the kernel command line,
// the partition that holds the area from the MTD partition table, and the
// area end E from the board's area-end file or, without it, from a fixed
// rule on the partition sizes. Nothing is cached: every slot access locates
// afresh, since the files are the only authority.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/tool_api.h"
#include "flash/medium.h"

namespace varnik::flash {

// eMMC has no erase blocks; the slot writer rewrites 64 KiB at a time there
// (the medium's fixed block, see flash/medium.h).
inline constexpr uint32_t kEmmcBlockSize = find_medium(kBootEmmc)->fixed_block;
// Line of the "erase size ... refused" message (unit "crypto").
inline constexpr int kEraseSizeLine = 1133;

// Slot kinds and their distances from the area end.
inline constexpr uint32_t kSlotImage = 0;     // record image, 1024 bytes
inline constexpr uint32_t kSlotSpare = 1;     // up to 1024 raw bytes
inline constexpr uint32_t kSlotExtended = 2;  // 896 bytes
inline constexpr uint32_t kImageSlotSize = 1024;
inline constexpr uint32_t kSpareSlotSize = 1024;
inline constexpr uint32_t kExtendedSlotSize = 896;
// 0 for a kind outside 0-2.
constexpr uint32_t slot_distance(uint32_t kind) {
    switch (kind) {
        case kSlotImage:
            return kImageSlotSize;
        case kSlotSpare:
            return kImageSlotSize + kSpareSlotSize;
        case kSlotExtended:
            return kImageSlotSize + kExtendedSlotSize;
        default:
            return 0;
    }
}

struct UbootInfo {
    uint32_t chipType;
    uint32_t partSize;
    uint32_t eraseSize;
    uint32_t areaEnd;
    uint32_t slotDistance;
    uint32_t position;
    uint32_t eBootType;
    uint32_t mtdIndex;
};
// Eight 32-bit words in this order, as the firmware lays them out.
static_assert(sizeof(UbootInfo) == 8 * sizeof(uint32_t));
static_assert(offsetof(UbootInfo, areaEnd) == 3 * sizeof(uint32_t));
static_assert(offsetof(UbootInfo, mtdIndex) == 7 * sizeof(uint32_t));

// Boot medium from "/proc/cmdline"; logs "LibVarnik : eBootType:%d.".
int32_t GetFlashBootType();

// Looks up the last partition whose name contains `name`; answers the flash
// size class of the whole table (-1 without the header line, 0 when the
// table cannot be opened). Size and erase size are zeroed first; the index
// is written only on a match.
int32_t GetCommFlashPartInfo(const char* name, uint32_t* size, uint32_t* eraseSize, uint32_t* mtdIndex);

// The location from the partition table alone (no area-end file): 0 or -1.
int GetUbootInfo(UbootInfo* info);

enum class Located {
    ok,
    fallback_failed,             // no area-end file, and GetUbootInfo failed
    fallback_failed_unreadable,  // the file exists but cannot be opened, and GetUbootInfo failed
    lookup_failed,               // the file was read, the partition lookup found nothing
};

// The area location that starts every slot access. Fills a zeroed info; the
// caller sets slotDistance. On NAND the area end is 0 until the good-block
// search moves it.
VARNIK_TOOL_API Located locate_area(UbootInfo* info);

inline constexpr size_t kDevicePathSize = 32;
// "/dev/mmcblk0p1" on eMMC, "/dev/mtd%d" otherwise.
VARNIK_TOOL_API void device_path(const UbootInfo& info, char (&path)[kDevicePathSize]);

}  // namespace varnik::flash
