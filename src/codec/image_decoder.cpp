// Record image to record: a strict gate. Every copy and code must agree; the
// decoder never lets one copy of a byte stand in for another and repairs
// nothing (that is the maintenance layer's job). Each check only reads, and
// all working copies live on the stack.
#include <cstdio>
#include <cstring>

#include "codec/crc32.h"
#include "codec/image.h"
#include "varnik/varnik.h"

using namespace varnik::codec;

extern "C" {

int CryptoDecrypt_CRCALL(const unsigned char image[1024]) {
    const uint32_t c = kqcrc32(0, image, kImageCrcOffset);
    const uint32_t s = load_le32(image + kImageCrcOffset);
    if (c == s) return 0;
    printf("%s,%d,crc = %x,crc_in=%x\n", "CryptoDecrypt_CRCALL", 230, c, s);
    return -1;
}

int CryptoDecrypt_MD5(const unsigned char image[1024], unsigned int quarter) {
    if (quarter != 0 && quarter != 3) {
        printf("%s,%d\n", "CryptoDecrypt_MD5", 280);
        return -1;
    }
    unsigned char tweaked[kBlockSize];
    tweak_block(quarter, image + data_pos(quarter, 0), tweaked);
    KQ_MD5_CTX ctx;
    unsigned char digest[16];
    KQ_MD5_Init(&ctx);
    KQ_MD5_Update(&ctx, tweaked, kBlockSize);
    KQ_MD5_Final(digest, &ctx);
    if (std::memcmp(digest, image + code_pos(quarter, 0), kCodeSize) == 0) return 0;
    printf("%s,%d\n", "CryptoDecrypt_MD5", quarter == 0 ? 259 : 274);
    return -1;
}

// Only quarters 1 and 2 carry a CRC code. Any other quarter is refused
// (without a line): a check that compared nothing must not report a pass.
int CryptoDecrypt_CRC(const unsigned char image[1024], int quarter) {
    if (quarter != 1 && quarter != 2) return -1;
    unsigned char tweaked[kBlockSize];
    tweak_block(quarter, image + data_pos(quarter, 0), tweaked);
    const uint32_t c = kqcrc32(0, tweaked, kBlockSize);
    const uint32_t s = load_le32(image + code_pos(quarter, 0));
    if (c == s) return 0;
    printf("%s,%d,crc = %x,crc_in=%x\n", "CryptoDecrypt_CRC", quarter == 1 ? 387 : 406, c, s);
    return -1;
}

int CryptoDecrypt_OR(const unsigned char image[1024]) {
    for (size_t q = 0; q < kQuarters; ++q) {
        unsigned char tweaked[kBlockSize];
        tweak_block(q, image + data_pos(q, 0), tweaked);
        for (size_t i = 0; i < or_length(q); ++i) {
            if ((tweaked[i] ^ kOrMask) != image[or_pos(q, i)]) {
                printf("%s,%d\n", "CryptoDecrypt_OR", q == 3 ? 439 : 461);
                return -1;
            }
        }
    }
    return 0;
}

int CryptoDecrypt(const unsigned char image[1024], unsigned int or_sel) {
    unsigned char copy[kImageSize];
    std::memcpy(copy, image, kImageSize);
    printf("%s,%d or_sel=%d\n", "CryptoDecrypt", 565, static_cast<int>(or_sel));

    int line = 0;
    if (CryptoDecrypt_MD5(copy, 0) != 0)
        line = 570;
    else if (CryptoDecrypt_CRC(copy, 1) != 0)
        line = 578;
    else if (CryptoDecrypt_CRC(copy, 2) != 0)
        line = 586;
    else if (CryptoDecrypt_MD5(copy, 3) != 0)
        line = 594;
    else if (or_sel == 1 && CryptoDecrypt_OR(copy) != 0)
        line = 605;
    if (line == 0) return 0;
    printf("%s,%d\n", "CryptoDecrypt", line);
    return -1;
}

int CryptoDecryptFlashData(const unsigned char image[1024], unsigned char record[128]) {
    unsigned char copy[kImageSize];
    std::memcpy(copy, image, kImageSize);
    if (CryptoDecrypt_CRCALL(copy) != 0) {
        printf("%s,%d\n", "CryptoDecryptFlashData", 680);
        return -1;
    }
    // The image CRC covers the image as stored; the checks read it in
    // decoding order.
    swap_exchange(copy);
    if (CryptoDecrypt(copy, 1) != 0) {
        printf("%s,%d\n", "CryptoDecryptFlashData", 695);
        return -1;
    }

    unsigned char rec[kRecordSize];
    for (size_t q = 0; q < kQuarters; ++q)
        std::memcpy(rec + kBlockRecordBytes * q, copy + data_pos(q, 0), kBlockRecordBytes);
    for (size_t i = 0; i < kMacOffsets.size(); ++i)
        rec[kMacFirst + i] = static_cast<unsigned char>(rec[kMacFirst + i] - kMacOffsets[i]);
    std::memcpy(record, rec, kRecordSize);
    return 0;
}

}  // extern "C"
