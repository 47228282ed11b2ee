// SPDX-License-Identifier: MIT
// The device description file ("/mnt/mtd/Config/DevDesc"): the custom
// channel lookup behind commands 66 and 129, and the banner that asks it.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    varnik::fuzz::board().write_file("/mnt/mtd/Config/DevDesc", varnik::fuzz::text(data, size));
    // Raw counts from the input's first byte, no slave chips: the lookup
    // compares them with the file's values.
    unsigned char rec[128] = {};
    const unsigned char count = size > 0 ? data[0] & 0x3F : 0;
    rec[32] = static_cast<unsigned char>((count & 0x0F) << 4);
    rec[33] = static_cast<unsigned char>(count >> 4);
    rec[64] = count;
    set_crypto_temp_hwid(rec, sizeof rec);
    uint32_t v;
    get_dvr_hwinfo(66, &v);
    get_dvr_hwinfo(129, &v);
    show_dvr_info();
    return 0;
}
