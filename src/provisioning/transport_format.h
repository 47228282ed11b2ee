// SPDX-License-Identifier: MIT
// Fixed values of the two server transport records, shared by their encoders
// and decoders. A record can be read only where the same values are used, so
// they never change once a server issues records with them.
//
// Identity record (2176 bytes): tag "KQV101" at 0-5, 0x00 at 6-7, the eight
// bank codes from 8 (4 bytes for an even bank, 16 for an odd one), 0x00 at
// 88-127, and a body of eight 256-byte banks from 128. Body half h carries
// image bytes 512h..512h+511 twice: image byte 512h + i at half position 2i
// (ascending copy) and at 1023 - 2i (descending copy), each with its copy
// offset added.
//
// MAC record (128 bytes): tag "KQV801" at 0-5, 0x00 at 6-7, bank 0's code
// (4 bytes) at 8, bank 1's (16 bytes) at 12, 0x00 at 28-31, and two 48-byte
// banks from 32 holding four copies of the MAC, four of the OEM MAC, two MD5
// codes over MAC copies and four CRC-32 codes over MAC and OEM copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace varnik::provisioning::transport {

inline constexpr size_t kTagSize = 6;
inline constexpr size_t kCodesOffset = 8;
inline constexpr size_t kEvenCodeSize = 4;  // CRC-32, most significant byte first
inline constexpr size_t kOddCodeSize = 16;  // MD5 digest

// Bank codes sit one after another from byte 8, an even bank's 4 bytes then
// an odd bank's 16.
constexpr size_t bank_code_size(size_t bank) { return bank % 2 == 0 ? kEvenCodeSize : kOddCodeSize; }
constexpr size_t bank_code_offset(size_t bank) {
    return kCodesOffset + (kEvenCodeSize + kOddCodeSize) * (bank / 2) + (bank % 2 == 0 ? 0 : kEvenCodeSize);
}

// ---- Transforms ----

constexpr uint8_t rotl8(uint8_t v, unsigned r) {
    r &= 7;
    return r == 0 ? v : static_cast<uint8_t>((v << r) | (v >> (8 - r)));
}

// Bank transform: XOR, rotate and add, each by an amount that depends on the
// byte's index within the bank and on the bank's number. Every step is a
// bijection on the byte, so a changed body byte always changes the bytes
// the bank code is computed over.
constexpr uint8_t bank_transform(uint8_t v, size_t index, size_t bank) {
    const auto mask = static_cast<uint8_t>(0xA5 + 29 * index + 71 * bank);
    const auto add = static_cast<uint8_t>(0x3C + 7 * index * (bank + 1));
    return static_cast<uint8_t>(rotl8(static_cast<uint8_t>(v ^ mask), static_cast<unsigned>(index + bank)) +
                                add);
}

// Digest transform over the 16 MD5 bytes of an even bank's code.
constexpr uint8_t digest_transform(uint8_t v, size_t k) {
    const auto mask = static_cast<uint8_t>(0x6D + 19 * k);
    const auto add = static_cast<uint8_t>(0xB2 - 11 * k);
    return static_cast<uint8_t>(static_cast<uint8_t>(v ^ mask) + add);
}

// ---- Offsets ----

// An offset rule: mul * index + add, modulo 256. Rules of one family share
// mul modulo 8 (or 4) and differ in add modulo 8 (or 4), so two rules of a
// family never give the same offset at the same index.
struct OffsetRule {
    uint8_t mul;
    uint8_t add;
    constexpr uint8_t operator()(size_t index) const { return static_cast<uint8_t>(mul * index + add); }
};

// ---- Identity record ----

inline constexpr size_t kIdentityRecordSize = 2176;
inline constexpr char kIdentityTag[kTagSize + 1] = "KQV101";
inline constexpr size_t kIdentityBanks = 8;
inline constexpr size_t kIdentityBankSize = 256;
inline constexpr size_t kIdentityCodesEnd = 88;  // 0x00 from here to the body
inline constexpr size_t kIdentityBodyOffset = 128;
inline constexpr size_t kIdentityHalfSize = 1024;  // body bytes per half
inline constexpr size_t kImageSize = 1024;
inline constexpr size_t kImageHalf = 512;  // image bytes per half

enum IdentityCopy : size_t { kFirstAscending, kFirstDescending, kSecondAscending, kSecondDescending };

// Multipliers 1 modulo 4, adds 0, 1, 2 and 3 modulo 4.
inline constexpr std::array<OffsetRule, 4> kIdentityCopyOffsets = {{
    {0x35, 0x3C},  // first half, ascending
    {0x59, 0x91},  // first half, descending
    {0x1D, 0xC6},  // second half, ascending
    {0xA5, 0x5B},  // second half, descending
}};

constexpr IdentityCopy ascending_copy(size_t half) { return half == 0 ? kFirstAscending : kSecondAscending; }
constexpr IdentityCopy descending_copy(size_t half) {
    return half == 0 ? kFirstDescending : kSecondDescending;
}

// Record positions of the two copies of image byte 512 * half + i.
constexpr size_t ascending_pos(size_t half, size_t i) {
    return kIdentityBodyOffset + kIdentityHalfSize * half + 2 * i;
}
constexpr size_t descending_pos(size_t half, size_t i) {
    return kIdentityBodyOffset + kIdentityHalfSize * half + (kIdentityHalfSize - 1) - 2 * i;
}
constexpr size_t identity_bank_of(size_t pos) { return (pos - kIdentityBodyOffset) / kIdentityBankSize; }

// ---- MAC record ----

inline constexpr size_t kMacRecordSize = 128;
inline constexpr char kMacTag[kTagSize + 1] = "KQV801";
inline constexpr size_t kMacBanks = 2;
inline constexpr size_t kMacBankSize = 48;
inline constexpr size_t kMacCodesEnd = 28;  // 0x00 from here to the body
inline constexpr size_t kMacBodyOffset = 32;
inline constexpr size_t kMacBytes = 6;
inline constexpr size_t kMacCopies = 4;

// Copy c (0-3 for copies 1-4) of MAC byte i and of OEM MAC byte i.
constexpr size_t mac_copy_pos(size_t c, size_t i) {
    constexpr size_t base[kMacCopies] = {32, 78, 80, 102};
    return c % 2 == 0 ? base[c] + 2 * i : base[c] - 2 * i;
}
constexpr size_t oem_copy_pos(size_t c, size_t i) {
    constexpr size_t base[kMacCopies] = {44, 66, 81, 103};
    return c % 2 == 0 ? base[c] + 2 * i : base[c] - 2 * i;
}

// MDindata codes: code 0 is MD5 over MAC copy 1's stored bytes (bank 0),
// code 1 over MAC copy 3's (bank 1).
inline constexpr size_t kMdCodes = 2;
inline constexpr size_t kMdCodeSize = 16;
constexpr size_t md_code_pos(size_t code, size_t k) {
    constexpr size_t base[kMdCodes] = {33, 104};
    constexpr size_t step[kMdCodes] = {2, 1};
    return base[code] + step[code] * k;
}

// CrIndata codes, bytes 0-3 of a CRC-32, least significant first.
enum CrcCode : size_t { kCrc, kCrc2, kCrcBank1, kCrc2Bank1 };
inline constexpr size_t kCrcCodes = 4;
inline constexpr size_t kCrcCodeSize = 4;
constexpr size_t crc_code_pos(size_t code, size_t k) {
    constexpr size_t base[kCrcCodes] = {65, 73, 120, 124};
    constexpr size_t step[kCrcCodes] = {2, 2, 1, 1};
    return base[code] + step[code] * k;
}

// Copy offsets, multipliers 1 modulo 8, adds 0-7 modulo 8 across all eight.
inline constexpr std::array<OffsetRule, kMacCopies> kMacCopyOffsets = {{
    {0x29, 0xC1},  // MAC copy 1
    {0x89, 0x6C},  // MAC copy 2
    {0x11, 0x93},  // MAC copy 3
    {0x61, 0x0E},  // MAC copy 4
}};
inline constexpr std::array<OffsetRule, kMacCopies> kOemCopyOffsets = {{
    {0x71, 0x58},  // OEM copy 1
    {0x39, 0xE5},  // OEM copy 2
    {0xB1, 0x2A},  // OEM copy 3
    {0x49, 0x77},  // OEM copy 4
}};

// Code offsets, multipliers 5 modulo 8, adds distinct modulo 8.
inline constexpr std::array<OffsetRule, kMdCodes> kMdCodeOffsets = {{
    {0x1D, 0xD3},  // MDindata code 1
    {0x35, 0x46},  // MDindata code 2
}};
inline constexpr std::array<OffsetRule, kCrcCodes> kCrcCodeOffsets = {{
    {0x4D, 0x8F},  // crc
    {0x65, 0x21},  // crc2
    {0x9D, 0x7C},  // crcBank1
    {0xC5, 0xEA},  // crc2Bank1
}};

// ---- Compile-time proof of the layout rules ----

namespace detail {

constexpr bool codes_contiguous(size_t banks, size_t end) {
    size_t next = kCodesOffset;
    for (size_t b = 0; b < banks; ++b) {
        if (bank_code_offset(b) != next) return false;
        next += bank_code_size(b);
    }
    return next == end;
}

constexpr bool identity_body_covered_once() {
    uint8_t hits[kIdentityRecordSize] = {};
    for (size_t h = 0; h < 2; ++h)
        for (size_t i = 0; i < kImageHalf; ++i) {
            ++hits[ascending_pos(h, i)];
            ++hits[descending_pos(h, i)];
        }
    for (size_t p = 0; p < kIdentityRecordSize; ++p)
        if (hits[p] != (p >= kIdentityBodyOffset ? 1 : 0)) return false;
    return true;
}

constexpr bool identity_copies_in_two_banks_of_their_half() {
    for (size_t h = 0; h < 2; ++h)
        for (size_t i = 0; i < kImageHalf; ++i) {
            const size_t a = identity_bank_of(ascending_pos(h, i));
            const size_t d = identity_bank_of(descending_pos(h, i));
            if (a == d || a / 4 != h || d / 4 != h) return false;
        }
    return true;
}

template <size_t N>
constexpr bool rules_differ_everywhere(const std::array<OffsetRule, N>& rules, size_t indices) {
    for (size_t i = 0; i < indices; ++i)
        for (size_t a = 0; a < N; ++a)
            for (size_t b = a + 1; b < N; ++b)
                if (rules[a](i) == rules[b](i)) return false;
    return true;
}

constexpr std::array<OffsetRule, 8> all_mac_copy_offsets() {
    std::array<OffsetRule, 8> r{};
    for (size_t c = 0; c < kMacCopies; ++c) {
        r[c] = kMacCopyOffsets[c];
        r[kMacCopies + c] = kOemCopyOffsets[c];
    }
    return r;
}

constexpr std::array<OffsetRule, 6> all_code_offsets() {
    return {{kMdCodeOffsets[0], kMdCodeOffsets[1], kCrcCodeOffsets[0], kCrcCodeOffsets[1], kCrcCodeOffsets[2],
             kCrcCodeOffsets[3]}};
}

// Each MAC-record body byte belongs to exactly one field, and every field
// lies within its own bank (MAC and OEM copies 1-2 and their codes in bank 0,
// copies 3-4 and theirs in bank 1).
constexpr bool mac_fields_cover_body_once() {
    uint8_t hits[kMacRecordSize] = {};
    bool in_bank = true;
    auto mark = [&](size_t pos, size_t bank) {
        ++hits[pos];
        if (pos < kMacBodyOffset + kMacBankSize * bank || pos >= kMacBodyOffset + kMacBankSize * (bank + 1))
            in_bank = false;
    };
    for (size_t c = 0; c < kMacCopies; ++c)
        for (size_t i = 0; i < kMacBytes; ++i) {
            mark(mac_copy_pos(c, i), c / 2);
            mark(oem_copy_pos(c, i), c / 2);
        }
    for (size_t code = 0; code < kMdCodes; ++code)
        for (size_t k = 0; k < kMdCodeSize; ++k) mark(md_code_pos(code, k), code);
    for (size_t code = 0; code < kCrcCodes; ++code)
        for (size_t k = 0; k < kCrcCodeSize; ++k) mark(crc_code_pos(code, k), code / 2);
    for (size_t p = 0; p < kMacRecordSize; ++p)
        if (hits[p] != (p >= kMacBodyOffset ? 1 : 0)) return false;
    return in_bank;
}

constexpr bool rotations_are_bijections() {
    for (unsigned r = 0; r < 8; ++r) {
        bool seen[256] = {};
        for (unsigned v = 0; v < 256; ++v) {
            const uint8_t t = rotl8(static_cast<uint8_t>(v), r);
            if (seen[t]) return false;
            seen[t] = true;
        }
    }
    return true;
}

constexpr bool bank_transform_is_bijection(size_t banks, size_t bank_size) {
    for (size_t b = 0; b < banks; ++b)
        for (size_t j = 0; j < bank_size; ++j) {
            bool seen[256] = {};
            for (unsigned v = 0; v < 256; ++v) {
                const uint8_t t = bank_transform(static_cast<uint8_t>(v), j, b);
                if (seen[t]) return false;
                seen[t] = true;
            }
        }
    return true;
}

}  // namespace detail

static_assert(detail::codes_contiguous(kIdentityBanks, kIdentityCodesEnd),
              "identity bank codes fill bytes 8-87");
static_assert(detail::codes_contiguous(kMacBanks, kMacCodesEnd), "MAC bank codes fill bytes 8-27");
static_assert(kIdentityBodyOffset + kIdentityBanks * kIdentityBankSize == kIdentityRecordSize);
static_assert(2 * kIdentityHalfSize == kIdentityBanks * kIdentityBankSize && 2 * kImageHalf == kImageSize);
static_assert(kMacBodyOffset + kMacBanks * kMacBankSize == kMacRecordSize);
static_assert(detail::identity_body_covered_once(), "every identity body byte belongs to exactly one copy");
static_assert(detail::identity_copies_in_two_banks_of_their_half(),
              "the two copies of one image byte lie in different banks of their half");
static_assert(detail::rules_differ_everywhere(kIdentityCopyOffsets, kImageHalf),
              "identity copy offsets differ");
static_assert(detail::rules_differ_everywhere(detail::all_mac_copy_offsets(), kMacBytes),
              "MAC copy offsets differ");
static_assert(detail::rules_differ_everywhere(detail::all_code_offsets(), kCrcCodeSize),
              "code offsets differ");
static_assert(detail::rules_differ_everywhere(kMdCodeOffsets, kMdCodeSize), "MDindata code offsets differ");
static_assert(detail::mac_fields_cover_body_once(),
              "every MAC-record byte 32-127 belongs to exactly one field");
// XOR and addition are bijections on a byte, and so is every rotation; the
// whole of the identity banks is too much for the compiler's evaluation
// budget, so the MAC banks are checked exhaustively.
static_assert(detail::rotations_are_bijections(), "every byte rotation is a bijection");
static_assert(detail::bank_transform_is_bijection(kMacBanks, kMacBankSize),
              "the bank transform is a bijection on the byte for every index of the MAC banks");

}  // namespace varnik::provisioning::transport
