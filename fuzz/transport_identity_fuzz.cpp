// SPDX-License-Identifier: MIT
// The identity transport decoder on any 2176 bytes; what it accepts must
// encode back to the same record.
#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto transport = varnik::fuzz::fixed(data, size, 2176);
    std::vector<uint8_t> image(1024), again(2176), image2(1024);
    if (KqServerDateDecToFlashDate(transport.data(), image.data()) != 0) return 0;
    KqFlashDateEncToServerDate(image.data(), again.data());
    if (KqServerDateDecToFlashDate(again.data(), image2.data()) != 0 || image != image2) std::abort();
    return 0;
}
