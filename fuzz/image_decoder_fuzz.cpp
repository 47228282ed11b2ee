// SPDX-License-Identifier: MIT
// The record image decoder on any 1024 bytes: as stored, and in decoding
// order through the full block check and the single checks.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto image = varnik::fuzz::fixed(data, size, 1024);
    unsigned char record[128];
    if (CryptoDecryptFlashData(image.data(), record) == 0) CryptoEncryptFlashData(record, image.data());
    CryptoDecrypt(image.data(), size & 1);
    CryptoDecrypt_CRC(image.data(), static_cast<int>(size % 4));
    return 0;
}
