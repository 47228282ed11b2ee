// SPDX-License-Identifier: MIT
// The MAC transport decoder on any 128 bytes; what it accepts must encode
// back to the same two MACs.
#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto transport = varnik::fuzz::fixed(data, size, 128);
    unsigned char mac[6], oem[6], again[128], mac2[6], oem2[6];
    if (KqMacServerDateDecToFlashDate(transport.data(), mac, oem) != 0) return 0;
    KqMacFlashDateEncToServerDate(mac, oem, again);
    if (KqMacServerDateDecToFlashDate(again, mac2, oem2) != 0 || std::memcmp(mac, mac2, 6) != 0 ||
        std::memcmp(oem, oem2, 6) != 0)
        std::abort();
    return 0;
}
