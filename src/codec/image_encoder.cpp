// SPDX-License-Identifier: MIT
// Record to record image. The record is scrambled over the image by the
// placement map; every quarter carries its data copy, a check code and an OR
// copy, the rest is random filler, and a CRC-32 over the whole closes it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/crc32.h"
#include "codec/image.h"
#include "varnik/varnik.h"

using namespace varnik::codec;

namespace {
// Line numbers of the encoder's messages.
constexpr int kInputLengthLine = 903;  // "hwid len error"
constexpr int kEncryptFailLine = 1088;
}  // namespace

// Filler from the process's generator as the caller left it: never seeded
// here. Modulo 255 keeps every filler byte off 0xFF.
static int GetRand(unsigned char buf[kImageSize]) {
    for (size_t i = 0; i < kImageSize; ++i) buf[i] = static_cast<unsigned char>(rand() % 255);
    return 0;
}

extern "C" {

void CryptoEncrypt_Special(unsigned int quarter, const unsigned char block[64], unsigned char codes[64],
                           unsigned int positions[64]) {
    if (quarter >= kQuarters) return;
    for (size_t i = 0; i < kBlockSize; ++i) {
        codes[i] = block[i];
        positions[i] = stored_data_pos(quarter, i);
    }
}

void CryptoEncrypt_MD5(unsigned int quarter, const unsigned char block[64], unsigned char codes[64],
                       unsigned int positions[64]) {
    if (quarter >= kQuarters) return;
    unsigned char tweaked[kBlockSize];
    tweak_block(quarter, block, tweaked);
    KQ_MD5_CTX ctx;
    unsigned char digest[16];
    KQ_MD5_Init(&ctx);
    KQ_MD5_Update(&ctx, tweaked, kBlockSize);
    KQ_MD5_Final(digest, &ctx);
    for (size_t i = 0; i < kCodeSize; ++i) {
        codes[i] = digest[i];
        positions[i] = code_pos(quarter, i);
    }
}

void CryptoEncrypt_CRC(unsigned int quarter, const unsigned char block[64], unsigned char codes[64],
                       unsigned int positions[64]) {
    if (quarter >= kQuarters) return;
    unsigned char tweaked[kBlockSize];
    tweak_block(quarter, block, tweaked);
    store_le32(codes, kqcrc32(0, tweaked, kBlockSize));
    std::memset(codes + 4, 0xFF, 4);
    for (size_t i = 0; i < kCodeSize; ++i) positions[i] = code_pos(quarter, i);
}

void CryptoEncrypt_OR(unsigned int quarter, const unsigned char block[64], unsigned char codes[64],
                      unsigned int positions[64]) {
    if (quarter >= kQuarters) return;
    unsigned char tweaked[kBlockSize];
    tweak_block(quarter, block, tweaked);
    for (size_t i = 0; i < or_length(quarter); ++i) {
        codes[i] = tweaked[i] ^ kOrMask;
        positions[i] = or_pos(quarter, i);
    }
}

int CryptoEncrypt(const unsigned char* input, unsigned char image[1024], unsigned int len) {
    if (len < kQuarters * kBlockSize) {
        printf("hwid len error %s,%d\n", "CryptoEncrypt", kInputLengthLine);
        return -1;
    }
    unsigned char blocks[kQuarters * kBlockSize];
    std::memcpy(blocks, input, sizeof blocks);

    unsigned char local[kImageSize];
    GetRand(local);

    unsigned char codes[kBlockSize];
    unsigned int positions[kBlockSize];
    auto store = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) local[positions[i]] = codes[i];
    };
    for (unsigned q = 0; q < kQuarters; ++q) {
        const unsigned char* block = blocks + kBlockSize * q;
        CryptoEncrypt_Special(q, block, codes, positions);
        store(kBlockSize);
        if (uses_md5(q))
            CryptoEncrypt_MD5(q, block, codes, positions);
        else
            CryptoEncrypt_CRC(q, block, codes, positions);
        store(kCodeSize);
        CryptoEncrypt_OR(q, block, codes, positions);
        store(or_length(q));
    }

    // The image CRC covers the magic, so both come after every coded byte.
    local[0] = kMagic0;
    local[1] = kMagic1;
    store_le32(local + kImageCrcOffset, kqcrc32(0, local, kImageCrcOffset));
    std::memcpy(image, local, kImageSize);
    return 0;
}

int CryptoEncryptFlashData(const unsigned char record[128], unsigned char image[1024]) {
    unsigned char rec[kRecordSize];
    std::memcpy(rec, record, kRecordSize);
    for (size_t i = 0; i < kMacOffsets.size(); ++i)
        rec[kMacOffset + i] = static_cast<unsigned char>(rec[kMacOffset + i] + kMacOffsets[i]);

    unsigned char input[kQuarters * kBlockSize];
    for (size_t q = 0; q < kQuarters; ++q) {
        std::memcpy(input + kBlockSize * q, rec + kBlockRecordBytes * q, kBlockRecordBytes);
        std::memcpy(input + kBlockSize * q + kBlockRecordBytes, fill_bytes(q),
                    kBlockSize - kBlockRecordBytes);
    }

    unsigned char local[kImageSize];
    if (CryptoEncrypt(input, local, sizeof input) != 0) {
        printf("%s, %d\n", "CryptoEncryptFlashData", kEncryptFailLine);
        return -1;
    }
    std::memcpy(image, local, kImageSize);
    return 0;
}

}  // extern "C"
