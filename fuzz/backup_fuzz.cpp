// SPDX-License-Identifier: MIT
// The health check on a board whose backup copy ("__tempinfo") is the input:
// the backup decoder, then the phase the slot leads to (the input's length
// picks a blank slot, a good record or a damaged image).
#include <filesystem>

#include "fuzz_support.h"
#include "seed_images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& b = varnik::fuzz::board();
    static const std::vector<uint8_t> slots[3] = {std::vector<uint8_t>(1024, 0xFF),
                                                  varnik::fuzz::good_image(), varnik::fuzz::damaged_image()};
    b.raw_write("/dev/mtd0", varnik::fuzz::kNorSlot, slots[size % 3]);
    b.write_file("/mnt/mtd/Config/__tempinfo", varnik::fuzz::text(data, size));
    std::memset(&g_hwid, 0, sizeof g_hwid);
    g_cryptotype = -1;
    CryptoCreate();
    CryptoCheckHWID();
    return 0;
}
