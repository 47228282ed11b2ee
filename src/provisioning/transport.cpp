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
#include <iterator>

#include "codec/crc32.h"
#include "common/bytes.h"
#include "provisioning/transport_format.h"
#include "record/layout.h"
#include "varnik/varnik.h"

namespace varnik::provisioning::transport {
namespace {

constexpr size_t kMaxBankSize = kIdentityBankSize;
static_assert(kMacBytes == record::kMacSize && kImageSize == codec::kImageSize,
              "the transport records carry the record's MAC and its image");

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
        static_assert(kEvenCodeSize == sizeof crc);
        bytes::store_be32(code, crc);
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

// Every refusal once: its place in the decoder (row), the check, the line
// number the exported decoder reports and the text of its line on standard
// output. The text takes the decoder's name and the line number last;
// `shows` says what comes first.
enum class Shows : uint8_t {
    name_line,    // nothing else
    index,        // the refusal's index
    half_values,  // the byte's index within its half, and (after the line) the two copies' values
};
template <typename Row>
struct RefusalLine {
    Row row;
    Check check;
    int line;
    Shows shows;
    const char* text;
};

enum class IdLine : size_t { tag, even_bank, odd_bank, first_half, second_half };
// clang-format off
constexpr RefusalLine<IdLine> kIdentityLines[] = {
    {IdLine::tag,         Check::version_tag, 45,  Shows::name_line,   "check vsion fail! %s, %d\n"},
    {IdLine::even_bank,   Check::bank_code,   89,  Shows::index,       "check bank[%d] 32 fail! %s %d\n"},
    {IdLine::odd_bank,    Check::bank_code,   130, Shows::index,       "check bank[%d] 5 fail! %s, %d\n"},
    {IdLine::first_half,  Check::copies,      142, Shows::index,       "check date [%d] 32 fail! %s, %d\n"},
    {IdLine::second_half, Check::copies,      154, Shows::half_values,
     "check date [%d] 32 fail!, %s, %d, indate[0x%02x], 2indate[0x%02x]\n"},
};
// clang-format on

enum class MacLine : size_t {
    tag,
    bank0,
    bank1,
    mac_copy2,     // MAC copy 2
    oem_copy2,     // OEM MAC copy 2
    mac_copies34,  // MAC copies 3 and 4
    oem_copies34,  // OEM MAC copies 3 and 4
    md5_first,     // the MD5 code over MAC copy 1
    md5_second,    // the MD5 code over MAC copy 3
    crc,
};
// clang-format off
constexpr RefusalLine<MacLine> kMacLines[] = {
    {MacLine::tag,          Check::version_tag,    313, Shows::name_line, "check vsion fail! %s, %d\n"},
    {MacLine::bank0,        Check::bank_code,      356, Shows::index,     "check bank[%d] fail! %s %d\n"},
    {MacLine::bank1,        Check::bank_code,      397, Shows::index,     "check bank[%d] fail! %s, %d\n"},
    {MacLine::mac_copy2,    Check::mac_copies,     414, Shows::index,     "check outKQmacData i=%d fail! %s, %d\n"},
    {MacLine::oem_copy2,    Check::oem_mac_copies, 423, Shows::index,     "check outOEMmacData i=%d fail! %s, %d\n"},
    {MacLine::mac_copies34, Check::mac_copies,     433, Shows::index,     "check outKQmacData i=%d fail! %s, %d\n"},
    {MacLine::oem_copies34, Check::oem_mac_copies, 443, Shows::index,     "check outOEMmacData i=%d fail! %s, %d\n"},
    {MacLine::md5_first,    Check::md5_code,       469, Shows::index,     "check MDindata i=%d fail! %s, %d\n"},
    {MacLine::md5_second,   Check::md5_code,       475, Shows::index,     "check MDindata i=%d 2 fail! %s, %d\n"},
    {MacLine::crc,          Check::crc_code,       505, Shows::index,     "check CrIndata[%d] fail! %s, %d\n"},
};
// clang-format on

// Each row at its own place, and no line number named twice.
template <typename Row, size_t N>
constexpr bool rows_in_place(const RefusalLine<Row> (&rows)[N]) {
    for (size_t a = 0; a < N; ++a) {
        if (static_cast<size_t>(rows[a].row) != a || rows[a].check == Check::none) return false;
        for (size_t b = a + 1; b < N; ++b)
            if (rows[a].line == rows[b].line) return false;
    }
    return true;
}
static_assert(rows_in_place(kIdentityLines) && std::size(kIdentityLines) == size_t(IdLine::second_half) + 1);
static_assert(rows_in_place(kMacLines) && std::size(kMacLines) == size_t(MacLine::crc) + 1);

template <typename Row, size_t N>
Refusal refused(const RefusalLine<Row> (&rows)[N], Row row, unsigned index, unsigned first = 0,
                unsigned second = 0) {
    const auto& r = rows[static_cast<size_t>(row)];
    return Refusal{r.check, index, r.line, first, second};
}
Refusal refused(IdLine row, unsigned index, unsigned first = 0, unsigned second = 0) {
    return refused(kIdentityLines, row, index, first, second);
}
Refusal refused(MacLine row, unsigned index) { return refused(kMacLines, row, index); }

// Prints the refusal's line as the exported decoder `name` does.
template <typename Row, size_t N>
void print_refusal(const RefusalLine<Row> (&rows)[N], const Refusal& refusal, const char* name) {
    for (const auto& row : rows) {
        if (row.line != refusal.line) continue;
        const int n = static_cast<int>(refusal.index);
        switch (row.shows) {
            case Shows::name_line:
                std::printf(row.text, name, row.line);
                break;
            case Shows::index:
                std::printf(row.text, n, name, row.line);
                break;
            case Shows::half_values:
                // The values are kept unreduced (32-bit): printed as such.
                std::printf(row.text, n - static_cast<int>(kImageHalf), name, row.line, refusal.first,
                            refusal.second);
                break;
        }
        return;
    }
}

}  // namespace

Refusal decode_identity(const unsigned char transport[kIdentityRecordSize], unsigned char image[kImageSize]) {
    std::memset(image, 0, kImageSize);
    if (!tag_matches(transport, kIdentityTag)) return refused(IdLine::tag, 0);
    for (size_t b = 0; b < kIdentityBanks; ++b) {
        if (bank_code_matches(transport, kIdentityBodyOffset, kIdentityBankSize, b)) continue;
        return refused(b % 2 == 0 ? IdLine::even_bank : IdLine::odd_bank, static_cast<unsigned>(b));
    }
    for (size_t i = 0; i < kImageHalf; ++i) {
        // The values are kept unreduced (32-bit) because the second half's
        // refusal line prints them that way.
        unsigned asc = transport[ascending_pos(0, i)] - unsigned{kIdentityCopyOffsets[kFirstAscending](i)};
        unsigned desc = transport[descending_pos(0, i)] - unsigned{kIdentityCopyOffsets[kFirstDescending](i)};
        if ((asc & 0xFF) != (desc & 0xFF)) return refused(IdLine::first_half, static_cast<unsigned>(i));
        image[i] = static_cast<unsigned char>(asc);

        asc = transport[ascending_pos(1, i)] - unsigned{kIdentityCopyOffsets[kSecondAscending](i)};
        desc = transport[descending_pos(1, i)] - unsigned{kIdentityCopyOffsets[kSecondDescending](i)};
        if ((asc & 0xFF) != (desc & 0xFF)) {
            return refused(IdLine::second_half, static_cast<unsigned>(kImageHalf + i), asc, desc);
        }
        image[kImageHalf + i] = static_cast<unsigned char>(asc);
    }
    return Refusal{};
}

Refusal decode_mac(const unsigned char transport[kMacRecordSize], unsigned char mac[kMacBytes],
                   unsigned char oem_mac[kMacBytes]) {
    std::memset(mac, 0, kMacBytes);
    std::memset(oem_mac, 0, kMacBytes);
    if (!tag_matches(transport, kMacTag)) return refused(MacLine::tag, 0);
    if (!bank_code_matches(transport, kMacBodyOffset, kMacBankSize, 0)) return refused(MacLine::bank0, 0);
    if (!bank_code_matches(transport, kMacBodyOffset, kMacBankSize, 1)) return refused(MacLine::bank1, 1);

    auto mac_copy = [&](size_t c, size_t i) {
        return unoffset(transport[mac_copy_pos(c, i)], kMacCopyOffsets[c](i));
    };
    auto oem_copy = [&](size_t c, size_t i) {
        return unoffset(transport[oem_copy_pos(c, i)], kOemCopyOffsets[c](i));
    };
    for (size_t i = 0; i < kMacBytes; ++i) {
        const auto n = static_cast<unsigned>(i);
        mac[i] = mac_copy(0, i);
        if (mac_copy(1, i) != mac[i]) return refused(MacLine::mac_copy2, n);
        oem_mac[i] = oem_copy(0, i);
        if (oem_copy(1, i) != oem_mac[i]) return refused(MacLine::oem_copy2, n);
        if (mac_copy(2, i) != mac[i] || mac_copy(3, i) != mac[i]) return refused(MacLine::mac_copies34, n);
        if (oem_copy(2, i) != oem_mac[i] || oem_copy(3, i) != oem_mac[i]) {
            return refused(MacLine::oem_copies34, n);
        }
    }

    unsigned char digest1[kMdCodeSize];
    unsigned char digest2[kMdCodeSize];
    mac_md5(transport, 0, digest1);
    mac_md5(transport, 2, digest2);
    for (size_t k = 0; k < kMdCodeSize; ++k) {
        const auto n = static_cast<unsigned>(k);
        if (unoffset(transport[md_code_pos(0, k)], kMdCodeOffsets[0](k)) != digest1[k]) {
            return refused(MacLine::md5_first, n);
        }
        if (unoffset(transport[md_code_pos(1, k)], kMdCodeOffsets[1](k)) != digest2[k]) {
            return refused(MacLine::md5_second, n);
        }
    }

    uint32_t crcs[kCrcCodes];
    mac_crcs(transport, crcs);
    for (size_t k = 0; k < kCrcCodeSize; ++k) {
        for (size_t code = 0; code < kCrcCodes; ++code) {
            if (unoffset(transport[crc_code_pos(code, k)], kCrcCodeOffsets[code](k)) !=
                crc_byte(crcs[code], k)) {
                return refused(MacLine::crc, static_cast<unsigned>(k));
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

int KqFlashDateEncToServerDate(const unsigned char image[kImageSize],
                               unsigned char transport[kIdentityRecordSize]) {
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

int KqServerDateDecToFlashDate(const unsigned char transport[kIdentityRecordSize],
                               unsigned char image[kImageSize]) {
    const Refusal r = decode_identity(transport, image);
    if (r.check == Check::none) return 0;
    print_refusal(kIdentityLines, r, "KqServerDateDecToFlashDate");
    return -1;
}

int KqMacFlashDateEncToServerDate(const unsigned char mac[kMacBytes], const unsigned char oemMac[kMacBytes],
                                  unsigned char transport[kMacRecordSize]) {
    std::memset(transport, 0, kMacRecordSize);
    for (size_t i = 0; i < kMacBytes; ++i) {
        for (size_t c = 0; c < kMacCopies; ++c) {
            transport[mac_copy_pos(c, i)] = static_cast<unsigned char>(mac[i] + kMacCopyOffsets[c](i));
            transport[oem_copy_pos(c, i)] = static_cast<unsigned char>(oemMac[i] + kOemCopyOffsets[c](i));
        }
    }
    for (size_t code = 0; code < kMdCodes; ++code) {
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

int KqMacServerDateDecToFlashDate(const unsigned char transport[kMacRecordSize], unsigned char mac[kMacBytes],
                                  unsigned char oemMac[kMacBytes]) {
    const Refusal r = decode_mac(transport, mac, oemMac);
    if (r.check == Check::none) return 0;
    print_refusal(kMacLines, r, "KqMacServerDateDecToFlashDate");
    return -1;
}

}  // extern "C"
