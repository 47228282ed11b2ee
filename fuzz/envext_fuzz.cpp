// SPDX-License-Identifier: MIT
// The area-end file ("/sbin/envext"): the slot reads, and on every eighth
// input an extended-slot write, whose block arithmetic starts from it.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    varnik::fuzz::board().write_file("/sbin/envext", varnik::fuzz::text(data, size));
    varnik::fuzz::read_slots();
    if (size % 8 == 0) {
        unsigned char payload[892] = {1, 2, 3};
        SetHWIDExDateToFlash(payload, sizeof payload);
    }
    return 0;
}
