// SPDX-License-Identifier: MIT
// The MTD partition table ("/proc/mtd"): the partition lookups, the location
// from the table alone, and the slot reads that use it.
#include "flash/location.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    varnik::fuzz::board().write_file("/proc/mtd", varnik::fuzz::text(data, size));
    uint32_t part = 0, erase = 0, index = 0;
    varnik::flash::GetCommFlashPartInfo("boot", &part, &erase, &index);
    varnik::flash::GetCommFlashPartInfo("priv", &part, &erase, &index);
    varnik::flash::UbootInfo info{};
    varnik::flash::GetUbootInfo(&info);
    varnik::fuzz::read_slots();
    return 0;
}
