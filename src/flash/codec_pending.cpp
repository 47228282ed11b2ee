// TEMPORARY until the codec branch is merged: weak stand-ins with the same
// contracts (magic, CRC-32 of bytes 0-1019), so the flash layer links.
#include "flash/codec_pending.h"

#include <cstring>

#include "varnik/varnik.h"

__attribute__((weak)) uint32_t kqcrc32(uint32_t seed, const unsigned char* buf, uint32_t len) {
    uint32_t r = ~seed;
    for (uint32_t i = 0; i < len; ++i) {
        r ^= buf[i];
        for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
    }
    return ~r;
}

extern "C" __attribute__((weak)) int CryptoEncryptFlashData(const unsigned char record[128],
                                                            unsigned char image[1024]) {
    std::memset(image, 0x5A, 1024);
    image[0] = 0xD2;
    image[1] = 0xD4;
    std::memcpy(image + 2, record, 128);
    uint32_t crc = kqcrc32(0, image, 1020);
    std::memcpy(image + 1020, &crc, 4);
    return 0;
}

extern "C" __attribute__((weak)) int CryptoDecryptFlashData(const unsigned char image[1024],
                                                            unsigned char record[128]) {
    uint32_t crc;
    std::memcpy(&crc, image + 1020, 4);
    if (image[0] != 0xD2 || image[1] != 0xD4 || crc != kqcrc32(0, image, 1020)) return -1;
    std::memcpy(record, image + 2, 128);
    return 0;
}
