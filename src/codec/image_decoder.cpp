// SPDX-License-Identifier: MIT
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

namespace {

// The repair runs the full block check up to millions of times, printing
// every line each time: the fixed lines go out as constant text and the CRC
// lines are formatted by hand, one stream write each.
// A log line: a failed write has nowhere to be told.
void put(const char* line) { (void)std::fputs(line, stdout); }

char* put_hex(char* p, uint32_t v) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v % 16];
        v /= 16;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

// More than any line needs: the longest prefix is 25 bytes, the rest at most 31.
constexpr size_t kCrcLineSize = 96;

// "<prefix>crc = %x,crc_in=%x\n"
void put_crc_line(const char* prefix, uint32_t computed, uint32_t stored) {
    char buf[kCrcLineSize];
    size_t len = std::strlen(prefix);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes for fwrite, not a string
    std::memcpy(buf, prefix, len);
    char* p = buf + len;
    std::memcpy(p, "crc = ", 6);
    p = put_hex(p + 6, computed);
    std::memcpy(p, ",crc_in=", 8);
    p = put_hex(p + 8, stored);
    *p++ = '\n';
    (void)std::fwrite(buf, 1, static_cast<size_t>(p - buf), stdout);
}

// ---- The checks, silent: the exported calls print their lines around them.

bool image_crc_ok(const unsigned char* image, uint32_t& computed, uint32_t& stored) {
    computed = kqcrc32(0, image, kImageCrcOffset);
    stored = load_le32(image + kImageCrcOffset);
    return computed == stored;
}

bool md5_code_ok(const unsigned char* image, size_t quarter) {
    unsigned char tweaked[kBlockSize];
    tweak_block(quarter, image + data_pos(quarter, 0), tweaked);
    KQ_MD5_CTX ctx;
    unsigned char digest[16];
    KQ_MD5_Init(&ctx);
    KQ_MD5_Update(&ctx, tweaked, kBlockSize);
    KQ_MD5_Final(digest, &ctx);
    return std::memcmp(digest, image + code_pos(quarter, 0), kCodeSize) == 0;
}

bool crc_code_ok(const unsigned char* image, size_t quarter, uint32_t& computed, uint32_t& stored) {
    unsigned char tweaked[kBlockSize];
    tweak_block(quarter, image + data_pos(quarter, 0), tweaked);
    computed = kqcrc32(0, tweaked, kBlockSize);
    stored = load_le32(image + code_pos(quarter, 0));
    return computed == stored;
}

// The first quarter whose OR copy disagrees with its data copy, or -1.
int or_copy_failure(const unsigned char* image) {
    for (size_t q = 0; q < kQuarters; ++q) {
        unsigned char tweaked[kBlockSize];
        tweak_block(q, image + data_pos(q, 0), tweaked);
        for (size_t i = 0; i < or_length(q); ++i) {
            if ((tweaked[i] ^ kOrMask) != image[or_pos(q, i)]) return static_cast<int>(q);
        }
    }
    return -1;
}

}  // namespace

namespace varnik::codec {

Refusal image_refusal(const uint8_t image[kImageSize], uint32_t* computed, uint32_t* stored) {
    uint32_t c = 0, s = 0;
    Refusal r = Refusal::none;
    unsigned char copy[kImageSize];
    std::memcpy(copy, image, kImageSize);
    if (!image_crc_ok(copy, c, s)) {
        r = Refusal::image_crc;
    } else {
        swap_exchange(copy);
        uint32_t qc = 0, qs = 0;
        if (!md5_code_ok(copy, 0)) {
            r = Refusal::quarter0_md5;
        } else if (!crc_code_ok(copy, 1, qc, qs)) {
            r = Refusal::quarter1_crc;
        } else if (!crc_code_ok(copy, 2, qc, qs)) {
            r = Refusal::quarter2_crc;
        } else if (!md5_code_ok(copy, 3)) {
            r = Refusal::quarter3_md5;
        } else if (const int q = or_copy_failure(copy); q >= 0) {
            r = q == 3 ? Refusal::quarter3_or_copy : Refusal::or_copy;
        }
    }
    if (computed != nullptr) *computed = c;
    if (stored != nullptr) *stored = s;
    return r;
}

const char* refusal_name(Refusal r) {
    switch (r) {
        case Refusal::none:
            return "none";
        case Refusal::image_crc:
            return "image_crc";
        case Refusal::quarter0_md5:
            return "quarter0_md5";
        case Refusal::quarter1_crc:
            return "quarter1_crc";
        case Refusal::quarter2_crc:
            return "quarter2_crc";
        case Refusal::quarter3_md5:
            return "quarter3_md5";
        case Refusal::or_copy:
            return "or_copy";
        case Refusal::quarter3_or_copy:
            return "quarter3_or_copy";
    }
    return "refused";
}

}  // namespace varnik::codec

extern "C" {

int CryptoDecrypt_CRCALL(const unsigned char image[1024]) {
    uint32_t c = 0, s = 0;
    if (image_crc_ok(image, c, s)) return 0;
    put_crc_line("CryptoDecrypt_CRCALL,230,", c, s);
    return -1;
}

int CryptoDecrypt_MD5(const unsigned char image[1024], unsigned int quarter) {
    if (quarter != 0 && quarter != 3) {
        put("CryptoDecrypt_MD5,280\n");
        return -1;
    }
    if (md5_code_ok(image, quarter)) return 0;
    put(quarter == 0 ? "CryptoDecrypt_MD5,259\n" : "CryptoDecrypt_MD5,274\n");
    return -1;
}

// Only quarters 1 and 2 carry a CRC code; for any other quarter there is
// nothing to compare and the check answers 0, as callers have always seen.
int CryptoDecrypt_CRC(const unsigned char image[1024], int quarter) {
    if (quarter != 1 && quarter != 2) return 0;
    uint32_t c = 0, s = 0;
    if (crc_code_ok(image, static_cast<size_t>(quarter), c, s)) return 0;
    put_crc_line(quarter == 1 ? "CryptoDecrypt_CRC,387," : "CryptoDecrypt_CRC,406,", c, s);
    return -1;
}

int CryptoDecrypt_OR(const unsigned char image[1024]) {
    const int q = or_copy_failure(image);
    if (q < 0) return 0;
    put(q == 3 ? "CryptoDecrypt_OR,439\n" : "CryptoDecrypt_OR,461\n");
    return -1;
}

int CryptoDecrypt(const unsigned char image[1024], unsigned int or_sel) {
    // The checks only read, so they run on the caller's image in place.
    const unsigned char* copy = image;
    if (or_sel == 1)
        put("CryptoDecrypt,565 or_sel=1\n");
    else
        printf("CryptoDecrypt,565 or_sel=%d\n", static_cast<int>(or_sel));

    const char* failed = nullptr;
    if (CryptoDecrypt_MD5(copy, 0) != 0)
        failed = "CryptoDecrypt,570\n";
    else if (CryptoDecrypt_CRC(copy, 1) != 0)
        failed = "CryptoDecrypt,578\n";
    else if (CryptoDecrypt_CRC(copy, 2) != 0)
        failed = "CryptoDecrypt,586\n";
    else if (CryptoDecrypt_MD5(copy, 3) != 0)
        failed = "CryptoDecrypt,594\n";
    else if (or_sel == 1 && CryptoDecrypt_OR(copy) != 0)
        failed = "CryptoDecrypt,605\n";
    if (failed == nullptr) return 0;
    put(failed);
    return -1;
}

int CryptoDecryptFlashData(const unsigned char image[1024], unsigned char record[128]) {
    unsigned char copy[kImageSize];
    std::memcpy(copy, image, kImageSize);
    if (CryptoDecrypt_CRCALL(copy) != 0) {
        put("CryptoDecryptFlashData,680\n");
        return -1;
    }
    // The image CRC covers the image as stored; the checks read it in
    // decoding order.
    swap_exchange(copy);
    if (CryptoDecrypt(copy, 1) != 0) {
        put("CryptoDecryptFlashData,695\n");
        return -1;
    }

    unsigned char rec[kRecordSize];
    for (size_t q = 0; q < kQuarters; ++q)
        std::memcpy(rec + kBlockRecordBytes * q, copy + data_pos(q, 0), kBlockRecordBytes);
    for (size_t i = 0; i < kMacOffsets.size(); ++i)
        rec[kMacOffset + i] = static_cast<unsigned char>(rec[kMacOffset + i] - kMacOffsets[i]);
    std::memcpy(record, rec, kRecordSize);
    return 0;
}

}  // extern "C"
