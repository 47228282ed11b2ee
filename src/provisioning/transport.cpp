// SPDX-License-Identifier: MIT
// Server transport records: the identity record that carries a whole record
// image, and the MAC record that carries the MAC and the OEM MAC.
//
// A decoder trusts nothing it has not checked: tag first, then every bank
// code in bank order, then every copy against the first, then (MAC record)
// the codes over the copies. The first disagreement refuses the record with
// one line on standard output; nothing is corrected or outvoted, because a
// record that a server did not issue exactly must never reach a burn.
// The functions keep no state, take no lock and allocate nothing.
#include "provisioning/transport.h"

#include <cstdio>
#include <cstring>

#include "codec/crc32.h"
#include "common/bytes.h"
#include "provisioning/transport_format.h"
#include "varnik/varnik.h"

namespace varnik::provisioning::transport {
namespace {

constexpr size_t kMaxBankSize = kIdentityBankSize;

// Standard MD5 through the context calls; the one-call digests are the host's.
void md5(unsigned char digest[16], const unsigned char* buf, size_t len) {
    KQ_MD5_CTX ctx;
    KQ_MD5_Init(&ctx);
    KQ_MD5_Update(&ctx, buf, static_cast<uint32_t>(len));
    KQ_MD5_Final(digest, &ctx);
}

// Code of bank `number` (`size` bytes at `bank`), written to `code`
// (bank_code_size(number) bytes).
void bank_code(const unsigned char* bank, size_t size, size_t number, unsigned char* code) {
    unsigned char copy[kMaxBankSize];
    for (size_t j = 0; j < size; ++j) copy[j] = bank_transform(bank[j], j, number);
    if (number % 2 == 0) {
        unsigned char digest[16];
        md5(digest, copy, size);
        for (size_t k = 0; k < sizeof digest; ++k) digest[k] = digest_transform(digest[k], k);
        const uint32_t crc = kqcrc32(0, digest, sizeof digest);
        for (size_t k = 0; k < kEvenCodeSize; ++k) code[k] = static_cast<unsigned char>(crc >> (24 - 8 * k));
    } else {
        const uint32_t crc = kqcrc32(0, copy, static_cast<uint32_t>(size));
        unsigned char msb_first[4];
        bytes::store_be32(msb_first, crc);
        md5(code, msb_first, sizeof msb_first);
    }
}

bool bank_code_matches(const unsigned char* record, size_t body_offset, size_t bank_size, size_t number) {
    unsigned char code[kOddCodeSize];
    bank_code(record + body_offset + bank_size * number, bank_size, number, code);
    return std::memcmp(code, record + bank_code_offset(number), bank_code_size(number)) == 0;
}

void store_bank_code(unsigned char* record, size_t body_offset, size_t bank_size, size_t number) {
    bank_code(record + body_offset + bank_size * number, bank_size, number,
              record + bank_code_offset(number));
}

bool tag_matches(const unsigned char* record, const char* tag) {
    for (size_t i = 0; i < kTagSize; ++i)
        if (record[i] != static_cast<unsigned char>(tag[i])) return false;
    return true;
}

void store_tag(unsigned char* record, const char* tag) {
    std::memcpy(record, tag, kTagSize);
    record[6] = 0;
    record[7] = 0;
}

// ---- MAC record helpers: six bytes gathered in i order ----

void gather(const unsigned char* record, size_t (*pos)(size_t, size_t), size_t copy,
            unsigned char out[kMacBytes]) {
    for (size_t i = 0; i < kMacBytes; ++i) out[i] = record[pos(copy, i)];
}

void mac_md5(const unsigned char* record, size_t copy, unsigned char digest[kMdCodeSize]) {
    unsigned char bytes[kMacBytes];
    gather(record, mac_copy_pos, copy, bytes);
    md5(digest, bytes, kMacBytes);
}

// crc, crc2, crcBank1 and crc2Bank1 over the stored copies; the OR and the
// AND are formed in a scratch buffer so the record stays as it is.
void mac_crcs(const unsigned char* record, uint32_t out[kCrcCodes]) {
    unsigned char bytes[kMacBytes];
    gather(record, mac_copy_pos, 1, bytes);
    out[kCrc] = kqcrc32(0, bytes, kMacBytes);
    for (size_t i = 0; i < kMacBytes; ++i) bytes[i] = record[oem_copy_pos(0, i)] | record[oem_copy_pos(1, i)];
    out[kCrc2] = kqcrc32(0, bytes, kMacBytes);
    gather(record, mac_copy_pos, 3, bytes);
    out[kCrcBank1] = kqcrc32(0, bytes, kMacBytes);
    for (size_t i = 0; i < kMacBytes; ++i) bytes[i] = record[oem_copy_pos(2, i)] & record[oem_copy_pos(3, i)];
    out[kCrc2Bank1] = kqcrc32(0, bytes, kMacBytes);
}

constexpr unsigned char crc_byte(uint32_t crc, size_t k) {
    return static_cast<unsigned char>(crc >> (8 * k));
}

// A stored copy or code byte with its offset removed, modulo 256.
constexpr unsigned char unoffset(unsigned char stored, uint8_t offset) {
    return static_cast<unsigned char>(stored - offset);
}

Refusal refused(Check check, unsigned index, int line, unsigned first = 0, unsigned second = 0) {
    return Refusal{check, index, line, first, second};
}

}  // namespace

Refusal decode_identity(const unsigned char transport[2176], unsigned char image[1024]) {
    std::memset(image, 0, kImageSize);
    if (!tag_matches(transport, kIdentityTag)) return refused(Check::version_tag, 0, 45);
    for (size_t b = 0; b < kIdentityBanks; ++b) {
        if (bank_code_matches(transport, kIdentityBodyOffset, kIdentityBankSize, b)) continue;
        return refused(Check::bank_code, static_cast<unsigned>(b), b % 2 == 0 ? 89 : 130);
    }
    for (size_t i = 0; i < kImageHalf; ++i) {
        // The values are kept unreduced (32-bit) because the second half's
        // refusal line prints them that way.
        unsigned asc = transport[ascending_pos(0, i)] - unsigned{kIdentityCopyOffsets[kFirstAscending](i)};
        unsigned desc = transport[descending_pos(0, i)] - unsigned{kIdentityCopyOffsets[kFirstDescending](i)};
        if ((asc & 0xFF) != (desc & 0xFF)) return refused(Check::copies, static_cast<unsigned>(i), 142);
        image[i] = static_cast<unsigned char>(asc);

        asc = transport[ascending_pos(1, i)] - unsigned{kIdentityCopyOffsets[kSecondAscending](i)};
        desc = transport[descending_pos(1, i)] - unsigned{kIdentityCopyOffsets[kSecondDescending](i)};
        if ((asc & 0xFF) != (desc & 0xFF)) {
            return refused(Check::copies, static_cast<unsigned>(kImageHalf + i), 154, asc, desc);
        }
        image[kImageHalf + i] = static_cast<unsigned char>(asc);
    }
    return Refusal{};
}

Refusal decode_mac(const unsigned char transport[128], unsigned char mac[6], unsigned char oem_mac[6]) {
    std::memset(mac, 0, kMacBytes);
    std::memset(oem_mac, 0, kMacBytes);
    if (!tag_matches(transport, kMacTag)) return refused(Check::version_tag, 0, 313);
    if (!bank_code_matches(transport, kMacBodyOffset, kMacBankSize, 0))
        return refused(Check::bank_code, 0, 356);
    if (!bank_code_matches(transport, kMacBodyOffset, kMacBankSize, 1))
        return refused(Check::bank_code, 1, 397);

    auto mac_copy = [&](size_t c, size_t i) {
        return unoffset(transport[mac_copy_pos(c, i)], kMacCopyOffsets[c](i));
    };
    auto oem_copy = [&](size_t c, size_t i) {
        return unoffset(transport[oem_copy_pos(c, i)], kOemCopyOffsets[c](i));
    };
    for (size_t i = 0; i < kMacBytes; ++i) {
        const auto n = static_cast<unsigned>(i);
        mac[i] = mac_copy(0, i);
        if (mac_copy(1, i) != mac[i]) return refused(Check::mac_copies, n, 414);
        oem_mac[i] = oem_copy(0, i);
        if (oem_copy(1, i) != oem_mac[i]) return refused(Check::oem_mac_copies, n, 423);
        if (mac_copy(2, i) != mac[i] || mac_copy(3, i) != mac[i]) return refused(Check::mac_copies, n, 433);
        if (oem_copy(2, i) != oem_mac[i] || oem_copy(3, i) != oem_mac[i]) {
            return refused(Check::oem_mac_copies, n, 443);
        }
    }

    unsigned char digest1[kMdCodeSize];
    unsigned char digest2[kMdCodeSize];
    mac_md5(transport, 0, digest1);
    mac_md5(transport, 2, digest2);
    for (size_t k = 0; k < kMdCodeSize; ++k) {
        const auto n = static_cast<unsigned>(k);
        if (unoffset(transport[md_code_pos(0, k)], kMdCodeOffsets[0](k)) != digest1[k]) {
            return refused(Check::md5_code, n, 469);
        }
        if (unoffset(transport[md_code_pos(1, k)], kMdCodeOffsets[1](k)) != digest2[k]) {
            return refused(Check::md5_code, n, 475);
        }
    }

    uint32_t crcs[kCrcCodes];
    mac_crcs(transport, crcs);
    for (size_t k = 0; k < kCrcCodeSize; ++k) {
        for (size_t code = 0; code < kCrcCodes; ++code) {
            if (unoffset(transport[crc_code_pos(code, k)], kCrcCodeOffsets[code](k)) !=
                crc_byte(crcs[code], k)) {
                return refused(Check::crc_code, static_cast<unsigned>(k), 505);
            }
        }
    }
    return Refusal{};
}

const char* check_name(Check c) {
    switch (c) {
        case Check::none:
            return "none";
        case Check::version_tag:
            return "version_tag";
        case Check::bank_code:
            return "bank_code";
        case Check::copies:
            return "copies";
        case Check::mac_copies:
            return "mac_copies";
        case Check::oem_mac_copies:
            return "oem_mac_copies";
        case Check::md5_code:
            return "md5_code";
        case Check::crc_code:
            return "crc_code";
    }
    return "refused";
}

}  // namespace varnik::provisioning::transport

using namespace varnik::provisioning::transport;

extern "C" {

int KqFlashDateEncToServerDate(const unsigned char image[1024], unsigned char transport[2176]) {
    std::memset(transport, 0, kIdentityRecordSize);
    for (size_t i = 0; i < kImageHalf; ++i) {
        for (size_t h = 0; h < 2; ++h) {
            const unsigned char v = image[kImageHalf * h + i];
            transport[ascending_pos(h, i)] =
                static_cast<unsigned char>(v + kIdentityCopyOffsets[ascending_copy(h)](i));
            transport[descending_pos(h, i)] =
                static_cast<unsigned char>(v + kIdentityCopyOffsets[descending_copy(h)](i));
        }
    }
    store_tag(transport, kIdentityTag);
    for (size_t b = 0; b < kIdentityBanks; ++b)
        store_bank_code(transport, kIdentityBodyOffset, kIdentityBankSize, b);
    return 0;
}

int KqServerDateDecToFlashDate(const unsigned char transport[2176], unsigned char image[1024]) {
    static const char kName[] = "KqServerDateDecToFlashDate";
    const Refusal r = decode_identity(transport, image);
    const int n = static_cast<int>(r.index);
    switch (r.line) {
        case 0:
            return 0;
        case 45:
            printf("check vsion fail! %s, %d\n", kName, 45);
            break;
        case 89:
            printf("check bank[%d] 32 fail! %s %d\n", n, kName, 89);
            break;
        case 130:
            printf("check bank[%d] 5 fail! %s, %d\n", n, kName, 130);
            break;
        case 142:
            printf("check date [%d] 32 fail! %s, %d\n", n, kName, 142);
            break;
        default:
            // The second half's line counts the byte within its half.
            printf("check date [%d] 32 fail!, %s, %d, indate[0x%02x], 2indate[0x%02x]\n",
                   n - static_cast<int>(kImageHalf), kName, 154, r.first, r.second);
            break;
    }
    return -1;
}

int KqMacFlashDateEncToServerDate(const unsigned char mac[6], const unsigned char oemMac[6],
                                  unsigned char transport[128]) {
    std::memset(transport, 0, kMacRecordSize);
    for (size_t i = 0; i < kMacBytes; ++i) {
        for (size_t c = 0; c < kMacCopies; ++c) {
            transport[mac_copy_pos(c, i)] = static_cast<unsigned char>(mac[i] + kMacCopyOffsets[c](i));
            transport[oem_copy_pos(c, i)] = static_cast<unsigned char>(oemMac[i] + kOemCopyOffsets[c](i));
        }
    }
    for (size_t code = 0; code < 2; ++code) {
        unsigned char digest[kMdCodeSize];
        mac_md5(transport, code == 0 ? 0 : 2, digest);
        for (size_t k = 0; k < kMdCodeSize; ++k)
            transport[md_code_pos(code, k)] = static_cast<unsigned char>(digest[k] + kMdCodeOffsets[code](k));
    }
    uint32_t crcs[kCrcCodes];
    mac_crcs(transport, crcs);
    for (size_t code = 0; code < kCrcCodes; ++code)
        for (size_t k = 0; k < kCrcCodeSize; ++k)
            transport[crc_code_pos(code, k)] =
                static_cast<unsigned char>(crc_byte(crcs[code], k) + kCrcCodeOffsets[code](k));
    store_tag(transport, kMacTag);
    for (size_t b = 0; b < kMacBanks; ++b) store_bank_code(transport, kMacBodyOffset, kMacBankSize, b);
    return 0;
}

int KqMacServerDateDecToFlashDate(const unsigned char transport[128], unsigned char mac[6],
                                  unsigned char oemMac[6]) {
    static const char kName[] = "KqMacServerDateDecToFlashDate";
    const Refusal r = decode_mac(transport, mac, oemMac);
    const int n = static_cast<int>(r.index);
    switch (r.line) {
        case 0:
            return 0;
        case 313:
            printf("check vsion fail! %s, %d\n", kName, 313);
            break;
        case 356:
            printf("check bank[%d] fail! %s %d\n", 0, kName, 356);
            break;
        case 397:
            printf("check bank[%d] fail! %s, %d\n", 1, kName, 397);
            break;
        case 414:
        case 433:
            printf("check outKQmacData i=%d fail! %s, %d\n", n, kName, r.line);
            break;
        case 423:
        case 443:
            printf("check outOEMmacData i=%d fail! %s, %d\n", n, kName, r.line);
            break;
        case 469:
            printf("check MDindata i=%d fail! %s, %d\n", n, kName, 469);
            break;
        case 475:
            printf("check MDindata i=%d 2 fail! %s, %d\n", n, kName, 475);
            break;
        default:
            printf("check CrIndata[%d] fail! %s, %d\n", n, kName, 505);
            break;
    }
    return -1;
}

}  // extern "C"
