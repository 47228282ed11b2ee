// SPDX-License-Identifier: MIT
#include "flash/location.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "platform/platform.h"
#include "varnik/varnik.h"

extern "C" uint32_t CryptoGetHiChipType(void) { return 7; }

namespace varnik::flash {

namespace {

int32_t size_class(uint64_t total) {
    if (total == 0x800000) return 1;
    if (total == 0x1000000) return 0;
    if (total == 0x2000000) return 2;
    if (total >= 0x8000000) return 64;  // 128 MiB and more
    return 0;
}

}  // namespace

int32_t GetFlashBootType() {
    FILE* f = platform::open_board_file("/proc/cmdline");
    if (f == nullptr) return kBootNor;
    int32_t type = kBootNor;
    char piece[512];
    while (std::fgets(piece, sizeof piece, f) != nullptr) {
        if (std::strstr(piece, "blkdevparts") != nullptr) {
            type = kBootEmmc;
            break;
        }
        // "nand" also covers "hinand" and "kq_sfc_nand".
        if (std::strstr(piece, "nand") != nullptr) {
            type = kBootNand;
            break;
        }
    }
    (void)std::fclose(f);  // read only
    (void)std::fprintf(stderr, "LibVarnik : eBootType:%d.\n", type);
    return type;
}

int32_t GetCommFlashPartInfo(const char* name, uint32_t* size, uint32_t* eraseSize, uint32_t* mtdIndex) {
    *size = 0;
    *eraseSize = 0;
    FILE* f = platform::open_board_file("/proc/mtd");
    if (f == nullptr) return 0;
    char line[256];
    if (std::fgets(line, sizeof line, f) == nullptr || std::strstr(line, "dev:") == nullptr) {
        (void)std::fclose(f);
        return -1;
    }
    // Sizes add up in 64 bits: a table of 4 GiB or more is a large flash,
    // not a wrapped small one.
    uint64_t total = 0;
    while (std::fgets(line, sizeof line, f) != nullptr && std::strstr(line, "mtd") != nullptr) {
        int index = 0;
        unsigned part_size = 0;
        unsigned erase_size = 0;
        // The name field runs from the opening quote to the next white
        // space, closing quote included, and is cut at 63 characters.
        char field[64];
        if (std::sscanf(line, "mtd%d: %x %x \"%63s", &index, &part_size, &erase_size, field) != 4) {
            continue;  // a line we cannot read says nothing about the flash
        }
        total += part_size;
        if (std::strstr(field, name) != nullptr) {
            *mtdIndex = static_cast<uint32_t>(index);
            *size = part_size;
            *eraseSize = erase_size;
        }
    }
    (void)std::fclose(f);
    return size_class(total);
}

int GetUbootInfo(UbootInfo* info) {
    info->eBootType = static_cast<uint32_t>(GetFlashBootType());
    const FlashMedium* medium = find_medium(static_cast<int32_t>(info->eBootType));
    // The partition table says nothing about a block device.
    if (medium == nullptr || medium->partition == nullptr) return -1;
    uint32_t size = 0;
    uint32_t erase = 0;
    uint32_t index = 0;
    const int32_t cls = GetCommFlashPartInfo(medium->partition, &size, &erase, &index);
    if (size == 0 || erase == 0) return -1;
    info->partSize = size;
    info->eraseSize = erase;
    info->mtdIndex = index;
    info->chipType = CryptoGetHiChipType();
    info->slotDistance = kImageSlotSize;
    uint32_t end = 0;  // with bad blocks the good-block search decides E
    if (!medium->good_block_search) {
        // The fixed rule of boards without an area-end file.
        // NOLINTBEGIN(readability-magic-numbers): the rule's partition sizes and area ends, one case a line
        if (size == 0x20000) {
            end = 0x10000;
        } else if (cls == 1) {  // NOLINT(bugprone-branch-clone): the rule's cases, one a line
            end = 0x20000;
        } else if (size == 0x40000) {
            end = 0x30000;
        } else if (size == 0x30000) {
            end = 0x20000;
        } else {
            end = 0x40000;
        }
        // NOLINTEND(readability-magic-numbers)
    }
    info->areaEnd = end;
    info->position = end;
    return 0;
}

namespace {

// Larger than the erase block of any flash a board carries (NOR sectors are
// at most 256 KiB, NAND blocks a few MiB).
constexpr uint32_t kLargestEraseBlock = 16u << 20;

// The erase size of an MTD partition that a writer could use: a power of two
// no larger than the partition or any real flash block. Anything else comes
// from a broken or hostile "/proc/mtd", and allocating it could take all of
// the board's memory.
bool plausible_erase_size(const UbootInfo& info) {
    const uint32_t e = info.eraseSize;
    return (e & (e - 1)) == 0 && e <= kLargestEraseBlock && e <= info.partSize;
}

Located locate_unchecked(UbootInfo* info);

}  // namespace

Located locate_area(UbootInfo* info) {
    const Located located = locate_unchecked(info);
    const FlashMedium* medium = find_medium(static_cast<int32_t>(info->eBootType));
    if (located != Located::ok || medium == nullptr || medium->partition == nullptr ||
        plausible_erase_size(*info))
        return located;
    log::error(log::kCryptoUnit, kEraseSizeLine, "erase size 0x%x of /dev/mtd%u refused\n", info->eraseSize,
               info->mtdIndex);
    return Located::lookup_failed;
}

namespace {

Located locate_unchecked(UbootInfo* info) {
    // A look that fails is no proof that the file is missing: its open decides.
    const bool looked_absent = platform::board().file_kind("/sbin/envext") == platform::FileKind::absent;
    FILE* f = looked_absent ? nullptr : platform::open_board_file("/sbin/envext");
    const bool exists = !looked_absent && (f != nullptr || errno != ENOENT);
    if (f == nullptr) {
        if (GetUbootInfo(info) == 0) return Located::ok;
        return exists ? Located::fallback_failed_unreadable : Located::fallback_failed;
    }
    info->eBootType = static_cast<uint32_t>(GetFlashBootType());
    char line[32];
    unsigned value = 0;
    if (std::fgets(line, sizeof line, f) != nullptr && std::sscanf(line, "0x%x", &value) == 1) {
        info->areaEnd = value >> 1;
    }
    info->position = info->areaEnd;
    info->chipType = CryptoGetHiChipType();
    (void)std::fclose(f);
    const FlashMedium* medium = find_medium(static_cast<int32_t>(info->eBootType));
    if (medium == nullptr) return Located::lookup_failed;
    if (medium->partition == nullptr) {
        info->eraseSize = medium->fixed_block;
        return Located::ok;
    }
    GetCommFlashPartInfo(medium->partition, &info->partSize, &info->eraseSize, &info->mtdIndex);
    if (info->eraseSize == 0) return Located::lookup_failed;
    if (medium->good_block_search) {
        // The number in the file does not apply where blocks go bad: the
        // good-block search decides the area end.
        info->areaEnd = 0;
        info->position = 0;
    }
    return Located::ok;
}

}  // namespace

void device_path(const UbootInfo& info, char (&path)[kDevicePathSize]) {
    const FlashMedium* medium = find_medium(static_cast<int32_t>(info.eBootType));
    if (medium != nullptr && medium->device != nullptr) {
        (void)std::snprintf(path, sizeof path, "%s", medium->device);
    } else {
        (void)std::snprintf(path, sizeof path, "/dev/mtd%d", static_cast<int>(info.mtdIndex));
    }
}

}  // namespace varnik::flash
