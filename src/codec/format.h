// SPDX-License-Identifier: MIT
// Fixed values of the 1024-byte record image, shared by the encoder, the
// decoder and the repair. An image can be read only where these same values
// are used, so they never change once boards carry them.
//
// Image: magic 0xD2 0xD4 at 0-1; 488 coded bytes at the positions of the
// placement map; filler elsewhere; CRC-32 of bytes 0-1019 at 1020-1023
// (least significant byte first). Per quarter q (record bytes 32q..32q+31):
// a 64-byte data copy (the quarter block: 32 record bytes, then 32 fill
// bytes), an 8-byte check code (MD5 for quarters 0 and 3, CRC-32 + 0xFF x4
// for 1 and 2) and an OR copy (64 bytes, 8 for quarter 3) of the tweaked
// block XOR the OR mask.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace varnik::codec {

inline constexpr size_t kImageSize = 1024;
inline constexpr size_t kImageCrcOffset = 1020;
inline constexpr uint8_t kMagic0 = 0xD2;
inline constexpr uint8_t kMagic1 = 0xD4;
inline constexpr size_t kQuarters = 4;
inline constexpr size_t kBlockSize = 64;  // quarter block: record bytes + fill bytes
inline constexpr size_t kBlockRecordBytes = 32;
inline constexpr size_t kCodeSize = 8;
// The record the image carries, and where its MAC lies (the image stores
// the MAC bytes shifted, see kMacOffsets). The record layout takes these
// from here.
inline constexpr size_t kRecordSize = kQuarters * kBlockRecordBytes;
inline constexpr size_t kMacOffset = 4;  // record bytes 4-9
inline constexpr size_t kMacSize = 6;

// OR copy length of a quarter.
constexpr size_t or_length(size_t q) { return q == 3 ? 8 : 64; }
// Whether a quarter's check code is MD5 (else CRC-32).
constexpr bool uses_md5(size_t q) { return q == 0 || q == 3; }

// Region layout: first image position of each run. Runs are interleaved over
// the image so that no quarter's pieces sit side by side.
struct QuarterRuns {
    uint16_t data;  // 64 bytes
    uint16_t code;  // 8 bytes
    uint16_t orc;   // or_length(q) bytes
};
inline constexpr std::array<QuarterRuns, 4> kRuns = {{
    {777, 115, 370},  // quarter 0
    {262, 933, 622},  // quarter 1
    {519, 884, 9},    // quarter 2
    {160, 471, 730},  // quarter 3
}};

// MAC exchange: quarter 0's block bytes 4-9 (the MAC, offsets added) trade
// data-copy places with these record bytes of quarter 3's block.
inline constexpr std::array<uint8_t, kMacSize> kMacExchangeQ3 = {27, 3, 19, 8, 30, 14};

inline constexpr uint8_t kOrMask = 0xA7;

// Added to record bytes 4-9 before quarter block 0 is formed.
inline constexpr std::array<uint8_t, kMacSize> kMacOffsets = {0x17, 0x2B, 0x59, 0x83, 0xC1, 0xE5};

// Digest tweak: one fill byte of each block changed before hashing.
struct Tweak {
    uint8_t index;   // block byte, 32-63
    uint8_t addend;  // added modulo 256
};
inline constexpr std::array<Tweak, 4> kTweaks = {{{41, 0x3D}, {57, 0x91}, {35, 0x6B}, {50, 0xC4}}};

// MBDTEST_FILL_Context: 512 constant bytes; quarter q's fill bytes are the 32
// at 128q. Made by xorshift32 from kFillSeed, one byte per step (the low byte
// of the state).
inline constexpr uint32_t kFillSeed = 0x1D872B41u;
constexpr std::array<uint8_t, 512> make_fill_table() {
    std::array<uint8_t, 512> t{};
    uint32_t x = kFillSeed;
    for (auto& b : t) {
        // NOLINTBEGIN(readability-magic-numbers): xorshift32's own shift triple
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // NOLINTEND(readability-magic-numbers)
        b = static_cast<uint8_t>(x);
    }
    return t;
}
inline constexpr std::array<uint8_t, 512> MBDTEST_FILL_Context = make_fill_table();

constexpr const uint8_t* fill_bytes(size_t q) { return MBDTEST_FILL_Context.data() + 128 * q; }

// ---- Positions (images in decoding order unless "stored") ----

constexpr unsigned data_pos(size_t q, size_t i) { return kRuns[q].data + static_cast<unsigned>(i); }
constexpr unsigned code_pos(size_t q, size_t i) { return kRuns[q].code + static_cast<unsigned>(i); }
constexpr unsigned or_pos(size_t q, size_t i) { return kRuns[q].orc + static_cast<unsigned>(i); }

// The six exchange pairs: {quarter 0 MAC byte position, quarter 3 partner position}.
struct ExchangePair {
    unsigned q0;
    unsigned q3;
};
constexpr std::array<ExchangePair, kMacSize> make_exchange() {
    std::array<ExchangePair, kMacSize> p{};
    for (size_t i = 0; i < kMacSize; ++i)
        p[i] = {data_pos(0, kMacOffset + i), data_pos(3, kMacExchangeQ3[i])};
    return p;
}
inline constexpr std::array<ExchangePair, kMacSize> kExchange = make_exchange();

// Data-copy position of block byte i of quarter q in the image as stored.
constexpr unsigned stored_data_pos(size_t q, size_t i) {
    if (q == 0 && i >= kMacOffset && i < kMacOffset + kMacSize) return kExchange[i - kMacOffset].q3;
    if (q == 3) {
        for (size_t k = 0; k < kMacSize; ++k)
            if (kMacExchangeQ3[k] == i) return kExchange[k].q0;
    }
    return data_pos(q, i);
}

// Swaps the exchange pairs: stored order <-> decoding order.
inline void swap_exchange(uint8_t* image) {
    for (const auto& p : kExchange) {
        uint8_t t = image[p.q0];
        image[p.q0] = image[p.q3];
        image[p.q3] = t;
    }
}

// ---- Compile-time proof of the format's rules ----

namespace detail {

constexpr size_t kCoded = 488;

constexpr size_t run_lengths() {
    size_t n = 0;
    for (size_t q = 0; q < kQuarters; ++q) n += kBlockSize + kCodeSize + or_length(q);
    return n;
}

constexpr std::array<unsigned, kCoded> all_positions() {
    std::array<unsigned, kCoded> out{};
    size_t n = 0;
    for (size_t q = 0; q < 4; ++q) {
        for (size_t i = 0; i < kBlockSize; ++i) out[n++] = data_pos(q, i);
        for (size_t i = 0; i < kCodeSize; ++i) out[n++] = code_pos(q, i);
        for (size_t i = 0; i < or_length(q); ++i) out[n++] = or_pos(q, i);
    }
    return out;
}

constexpr bool positions_distinct_and_legal() {
    auto pos = all_positions();
    bool seen[kImageSize] = {};
    for (unsigned p : pos) {
        if (p < 2 || p >= kImageCrcOffset) return false;
        if (seen[p]) return false;
        seen[p] = true;
    }
    return true;
}

constexpr bool runs_disjoint() {
    struct Run {
        unsigned start, len;
    };
    Run runs[kQuarters * 3] = {};  // data, code and OR copy of each quarter
    size_t n = 0;
    for (size_t q = 0; q < 4; ++q) {
        runs[n++] = {kRuns[q].data, static_cast<unsigned>(kBlockSize)};
        runs[n++] = {kRuns[q].code, static_cast<unsigned>(kCodeSize)};
        runs[n++] = {kRuns[q].orc, static_cast<unsigned>(or_length(q))};
    }
    for (size_t a = 0; a < std::size(runs); ++a)
        for (size_t b = a + 1; b < std::size(runs); ++b)
            if (runs[a].start < runs[b].start + runs[b].len && runs[b].start < runs[a].start + runs[a].len)
                return false;
    return true;
}

constexpr bool tweaks_on_fill_bytes() {
    for (const auto& t : kTweaks)
        if (t.index < kBlockRecordBytes || t.index >= kBlockSize) return false;
    return true;
}

constexpr bool exchange_well_formed() {
    for (size_t i = 0; i < kMacSize; ++i) {
        if (kMacExchangeQ3[i] >= kBlockRecordBytes) return false;
        for (size_t k = i + 1; k < kMacSize; ++k)
            if (kMacExchangeQ3[i] == kMacExchangeQ3[k]) return false;
        if (kExchange[i].q0 != data_pos(0, kMacOffset + i)) return false;
        if (kExchange[i].q3 < data_pos(3, 0) || kExchange[i].q3 >= data_pos(3, kBlockRecordBytes))
            return false;
    }
    return true;
}

}  // namespace detail

static_assert(detail::run_lengths() == detail::kCoded, "488 coded bytes");
static_assert(detail::positions_distinct_and_legal(), "positions distinct, none at 0, 1 or 1020-1023");
static_assert(detail::runs_disjoint(), "the twelve runs do not overlap");
static_assert(detail::tweaks_on_fill_bytes(), "tweak index among block bytes 32-63");
static_assert(detail::exchange_well_formed(),
              "pairs join quarter 0's MAC bytes with quarter 3's record bytes");

}  // namespace varnik::codec
