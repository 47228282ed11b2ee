// SPDX-License-Identifier: MIT
// Record images the seeds and the targets start from: a good one of a fixed
// record, and the same with one record byte of quarter 1 changed (it still
// has the magic, fails to load, and the repair rebuilds it).
#pragma once

#include <cstdint>
#include <vector>

#include "codec/format.h"
#include "varnik/varnik.h"

namespace varnik::fuzz {

// The record image slot of the default simulated NOR board (/dev/mtd0).
inline constexpr uint64_t kNorSlot = 0x30000 - 1024;

inline std::vector<uint8_t> seed_record() {
    std::vector<uint8_t> r(128);
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 37 + 11);
    r[0] = 0x21;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::copy(mac, mac + 6, r.begin() + 4);
    return r;
}

inline std::vector<uint8_t> good_image() {
    std::vector<uint8_t> image(1024);
    CryptoEncryptFlashData(seed_record().data(), image.data());
    return image;
}

inline std::vector<uint8_t> damaged_image() {
    auto image = good_image();
    image[codec::stored_data_pos(1, 5)] ^= 0x5A;
    return image;
}

}  // namespace varnik::fuzz
