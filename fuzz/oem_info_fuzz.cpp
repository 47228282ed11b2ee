// SPDX-License-Identifier: MIT
// The OEM information file ("/mnt/mtd/Config/_infoSpecial"): its reader,
// a rewrite on top of it, and on every eighth input start-up, which lays
// its overrides over the working copy.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& b = varnik::fuzz::board();
    b.write_file("/mnt/mtd/Config/_infoSpecial", varnik::fuzz::text(data, size));
    if (size % 8 == 0) dvr_info_init();
    unsigned char buf[128];
    CryptoGetDevInfo(buf);
    auto value = varnik::fuzz::fixed(data, size, 4);
    CryptoBurnOEMInfo(static_cast<int>(2 + size % 3), value.data(), static_cast<int>(size));
    return 0;
}
