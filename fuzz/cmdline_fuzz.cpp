// SPDX-License-Identifier: MIT
// The kernel command line ("/proc/cmdline"): the boot medium detection, and
// the slot reads that start from it.
#include "flash/location.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    varnik::fuzz::board().write_file("/proc/cmdline", varnik::fuzz::text(data, size));
    varnik::flash::GetFlashBootType();
    varnik::fuzz::read_slots();
    return 0;
}
