// SPDX-License-Identifier: MIT
// The identity block of the default simulated NOR board as the redo target
// lays it down before every input, and the checks of a redo copy file
// (redo.h), which the seeds are written with and the target seals inputs
// with. Shared by make_seeds (the library alone) and the target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/crc32.h"
#include "codec/image.h"
#include "common/bytes.h"
#include "flash/redo.h"
#include "seed_images.h"
#include "varnik/varnik.h"

namespace varnik::fuzz::redo {

// /dev/mtd0 erases 64 KiB; the area ends at 0x30000 (no area-end file), so
// the block is 0x20000-0x2FFFF and the area its last 2048 bytes.
inline constexpr const char* kDevice = "/dev/mtd0";
inline constexpr uint64_t kBlockStart = 0x20000;
inline constexpr uint32_t kBlockSize = 0x10000;
inline constexpr uint32_t kAreaBegin = 0xF800;
inline constexpr uint32_t kAreaEnd = 0x10000;
inline constexpr uint32_t kImageAt = kAreaEnd - 1024;
inline constexpr uint32_t kExtAt = kAreaEnd - 1920;
inline constexpr uint32_t kExtLen = 892;
static_assert(kBlockStart + kImageAt == kNorSlot);

inline constexpr size_t kHeader = 128;
inline constexpr size_t kV1Header = 80;

// Data outside the area with erased stretches (whole cells, part of a cell,
// the run up to the area), an extended-slot payload and the good image.
inline std::vector<uint8_t> intact_block() {
    std::vector<uint8_t> b(kBlockSize);
    for (uint32_t i = 0; i < kAreaBegin; ++i) b[i] = static_cast<uint8_t>((i * 131 + 7) % 251);
    std::memset(b.data() + 0x3000, 0xFF, 0x1000);
    std::memset(b.data() + 0x6100, 0xFF, 0x80);
    std::memset(b.data() + 0xE000, 0xFF, kAreaBegin - 0xE000);
    std::memset(b.data() + kAreaBegin, 0xFF, kAreaEnd - kAreaBegin);
    for (uint32_t i = 0; i < kExtLen; ++i) b[kExtAt + i] = static_cast<uint8_t>(i * 7 + 3);
    // The image encode draws rand() filler: the same image in every process.
    std::srand(1);
    const auto image = good_image();
    std::memcpy(b.data() + kImageAt, image.data(), image.size());
    return b;
}

// Recomputes the checks of a copy that names its version: the payload's
// MD5 and the header CRC-32 (version 2), the block CRC-32 and the header
// CRC-32 (version 1). Anything else is left as it is.
inline void seal(std::vector<uint8_t>& f) {
    if (f.size() >= kHeader && std::memcmp(f.data(), "VKRD", 4) == 0 && bytes::load_le32(f.data() + 4) == 2) {
        kq_md5_calc(f.data() + 76, f.data() + kHeader, static_cast<uint32_t>(f.size() - kHeader));
        bytes::store_le32(f.data() + 124, kqcrc32(0, f.data(), 124));
    } else if (f.size() >= kV1Header && std::memcmp(f.data(), "VKRD", 4) == 0 &&
               bytes::load_le32(f.data() + 4) == 1) {
        const uint32_t size = bytes::load_le32(f.data() + 48);
        const size_t n = std::min<size_t>(size, f.size() - kV1Header);
        bytes::store_le32(f.data() + 52, kqcrc32(0, f.data() + kV1Header, static_cast<uint32_t>(n)));
        bytes::store_le32(f.data() + 76, kqcrc32(0, f.data(), 76));
    }
}

// A version-2 copy of rewriting `old_block` into `new_block`, as the writer
// makes it (after an erase: the whole new block's runs).
inline std::vector<uint8_t> copy_v2(const std::vector<uint8_t>& old_block,
                                    const std::vector<uint8_t>& new_block) {
    const flash::RedoHeader h = flash::make_redo_header(kDevice, kBlockStart, kBlockSize, kAreaBegin,
                                                        kAreaEnd, old_block.data(), new_block.data());
    const uint8_t* old_area = old_block.data() + kAreaBegin;
    std::vector<uint8_t> f(flash::encode_redo(h, old_area, new_block.data(), nullptr));
    flash::encode_redo(h, old_area, new_block.data(), f.data());
    return f;
}

// The same rewrite as a version-1 copy: 80-byte header, then the new block.
inline std::vector<uint8_t> copy_v1(const std::vector<uint8_t>& old_block,
                                    const std::vector<uint8_t>& new_block) {
    std::vector<uint8_t> f(kV1Header, 0);
    std::memcpy(f.data(), "VKRD", 4);
    bytes::store_le32(f.data() + 4, 1);
    std::memcpy(f.data() + 8, kDevice, std::strlen(kDevice));
    bytes::store_le64(f.data() + 40, kBlockStart);
    bytes::store_le32(f.data() + 48, kBlockSize);
    codec::image_mac(old_block.data() + kImageAt, f.data() + 60);
    codec::image_mac(new_block.data() + kImageAt, f.data() + 66);
    f.insert(f.end(), new_block.begin(), new_block.end());
    seal(f);
    return f;
}

}  // namespace varnik::fuzz::redo
