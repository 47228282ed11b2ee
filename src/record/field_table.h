// SPDX-License-Identifier: MIT
// The layout of the capability record as data: one entry per query command,
// in record order. Queries, summaries, the banner and the tool's field
// listing all read this table; nothing else knows a bit position.
//
// Record bit n is bit (n mod 8) of byte (n div 8). A run of w bits starting
// at record bit s has the value whose bit i is record bit s + i, so a run
// that crosses a byte boundary reads like a little-endian word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "record/layout.h"

namespace varnik::record {

// A run of record bits: bit i of the run is record bit first + i.
struct BitRun {
    uint16_t first;
    uint16_t width;
};

enum class FieldKind : uint8_t {
    kPlain,          // one run of at most 32 bits, answered zero-extended to 32 bits
    kSplit,          // two runs; the second supplies the high bits
    kBytes,          // one or two whole-byte runs, copied out in storage order
    kCustomChannel,  // a plain channel count that the device description file may lower
    kDerivedFlag,    // 1 when the run reads 1 or field `other` is all ones, else 0
    kAlias,          // answers exactly what command `other` answers
};

struct Field {
    uint8_t command;
    FieldKind kind;
    BitRun run[2];  // run[1] is used by kSplit and kBytes only
    uint8_t other;  // kDerivedFlag, kAlias
};

namespace table_detail {
constexpr Field plain(int cmd, int first, int width) {
    return {uint8_t(cmd), FieldKind::kPlain, {{uint16_t(first), uint16_t(width)}, {0, 0}}, 0};
}
constexpr Field split(int cmd, int first0, int width0, int first1, int width1) {
    return {uint8_t(cmd),
            FieldKind::kSplit,
            {{uint16_t(first0), uint16_t(width0)}, {uint16_t(first1), uint16_t(width1)}},
            0};
}
constexpr Field bytes(int cmd, int offset, int size, int offset1 = 0, int size1 = 0) {
    return {uint8_t(cmd),
            FieldKind::kBytes,
            {{uint16_t(offset * 8), uint16_t(size * 8)}, {uint16_t(offset1 * 8), uint16_t(size1 * 8)}},
            0};
}
constexpr Field custom_channel(int cmd, int first, int width) {
    return {uint8_t(cmd), FieldKind::kCustomChannel, {{uint16_t(first), uint16_t(width)}, {0, 0}}, 0};
}
constexpr Field derived_flag(int cmd, int first, int width, int other) {
    return {
        uint8_t(cmd), FieldKind::kDerivedFlag, {{uint16_t(first), uint16_t(width)}, {0, 0}}, uint8_t(other)};
}
constexpr Field alias(int cmd, int other) {
    return {uint8_t(cmd), FieldKind::kAlias, {{0, 0}, {0, 0}}, uint8_t(other)};
}
}  // namespace table_detail

// Command codes the library itself asks for by what they hold.
inline constexpr int kCmdMac = 5;
inline constexpr int kCmdIdent = 34;
inline constexpr int kCmdExtension = 35;
inline constexpr int kCmdSlaveChips = 65;
inline constexpr int kCmdOemId = 212;
inline constexpr int kCmdOemMac = 215;

// clang-format off
inline constexpr Field kFields[] = {
    table_detail::plain(1, 0, 7),
    table_detail::plain(2, 7, 4),
    table_detail::plain(3, 11, 5),
    table_detail::plain(4, 16, 16),
    table_detail::bytes(kCmdMac, kMacOffset, kMacSize),    // MAC address
    table_detail::plain(6, 80, 4),
    table_detail::plain(7, 84, 3),
    table_detail::plain(8, 87, 3),
    table_detail::plain(9, 90, 2),
    table_detail::plain(36, 92, 4),
    table_detail::plain(10, 96, 3),
    table_detail::plain(11, 99, 3),
    table_detail::plain(12, 102, 5),
    table_detail::plain(13, 107, 5),
    table_detail::plain(14, 112, 6),
    // 118-127 reserved
    table_detail::plain(32, 128, 8),
    table_detail::plain(33, 136, 8),                       // production model
    table_detail::bytes(kCmdIdent, kIdentOffset, kIdentSize),  // identifier block
    // Extension block: tag and bytes 25-27, then bytes 56-63.
    table_detail::bytes(kCmdExtension, kExtTagOffset, kExtFirstSize, kExtSecondOffset, kExtSecondSize),
    table_detail::plain(48, 224, 32),
    table_detail::plain(kCmdSlaveChips, 256, 4),           // slave chip count
    table_detail::custom_channel(66, 260, 6),              // master video channels
    table_detail::plain(67, 266, 6),
    table_detail::plain(68, 272, 6),
    table_detail::plain(69, 278, 6),
    table_detail::plain(70, 284, 4),
    table_detail::plain(71, 288, 4),
    table_detail::plain(72, 292, 6),                       // disk count
    table_detail::alias(135, 72),
    table_detail::plain(73, 298, 6),
    table_detail::plain(74, 304, 4),
    table_detail::plain(75, 308, 2),
    table_detail::plain(76, 310, 2),
    table_detail::plain(77, 312, 2),
    table_detail::plain(78, 314, 3),
    table_detail::plain(79, 317, 3),
    table_detail::plain(80, 320, 3),
    table_detail::plain(81, 323, 3),
    table_detail::plain(82, 326, 3),
    table_detail::plain(83, 329, 3),
    // 332-334 reserved
    table_detail::plain(99, 335, 4),
    table_detail::plain(118, 339, 5),
    table_detail::plain(119, 344, 4),
    // 348-351 reserved
    table_detail::plain(84, 352, 3),                       // master chip
    table_detail::plain(85, 355, 3),
    table_detail::plain(86, 358, 3),
    table_detail::plain(87, 361, 3),
    table_detail::plain(88, 364, 3),
    table_detail::plain(89, 367, 3),
    table_detail::plain(90, 370, 3),
    table_detail::plain(91, 373, 3),
    table_detail::plain(92, 376, 3),
    table_detail::plain(93, 379, 5),
    table_detail::plain(94, 384, 4),
    table_detail::plain(95, 388, 5),
    table_detail::plain(97, 393, 4),
    table_detail::plain(98, 397, 3),
    // 400-407 reserved
    table_detail::plain(101, 408, 2),
    table_detail::plain(102, 410, 2),
    table_detail::plain(103, 412, 4),
    table_detail::plain(104, 416, 2),
    table_detail::plain(105, 418, 2),
    table_detail::derived_flag(112, 420, 2, 102),
    table_detail::plain(113, 422, 2),
    table_detail::plain(114, 424, 4),
    table_detail::plain(115, 428, 2),
    table_detail::plain(116, 430, 6),
    table_detail::plain(117, 436, 6),
    // 442-447 reserved; 448-511 second part of command 35
    table_detail::custom_channel(129, 512, 6),
    table_detail::plain(130, 518, 6),
    table_detail::plain(131, 524, 6),
    table_detail::plain(132, 530, 6),
    table_detail::plain(133, 536, 4),
    table_detail::plain(134, 540, 4),
    table_detail::plain(156, 544, 6),
    // 550-554 reserved
    table_detail::plain(136, 555, 6),
    table_detail::plain(137, 561, 4),
    table_detail::plain(138, 565, 2),
    table_detail::plain(139, 567, 2),
    table_detail::plain(140, 569, 2),
    table_detail::plain(141, 571, 3),
    table_detail::plain(142, 574, 2),
    table_detail::plain(143, 576, 3),
    table_detail::plain(144, 579, 3),
    table_detail::plain(145, 582, 3),
    table_detail::plain(146, 585, 3),
    table_detail::plain(147, 588, 5),
    table_detail::plain(148, 593, 3),
    // Low four bits in byte 74, high two in byte 76; byte 75 lies between.
    table_detail::split(149, 596, 4, 608, 2),
    table_detail::plain(150, 600, 4),
    table_detail::plain(151, 604, 4),
    table_detail::plain(157, 610, 4),
    // 614-623 reserved
    table_detail::bytes(kCmdOemMac, kOemMacOffset, kMacSize),  // OEM MAC address
    table_detail::plain(158, 672, 32),
    table_detail::plain(152, 704, 6),
    table_detail::plain(153, 710, 6),
    table_detail::plain(154, 716, 6),
    table_detail::plain(155, 722, 6),
    // 728-767 reserved
    table_detail::plain(193, 768, 8),
    table_detail::plain(194, 776, 8),
    table_detail::plain(195, 784, 16),
    // 800-863 reserved
    table_detail::plain(198, 864, 16),
    table_detail::plain(199, 880, 4),
    table_detail::plain(200, 884, 4),
    table_detail::plain(201, 888, 4),
    table_detail::plain(202, 892, 4),
    table_detail::plain(203, 896, 6),
    table_detail::plain(204, 902, 4),
    table_detail::plain(205, 906, 4),
    table_detail::plain(206, 910, 6),
    table_detail::plain(207, 916, 2),
    table_detail::plain(208, 918, 2),
    table_detail::plain(209, 920, 4),
    table_detail::plain(210, 924, 4),
    table_detail::plain(211, 928, 32),
    table_detail::plain(kCmdOemId, kOemIdOffset * 8, 16),  // OEM identifier, override file
    table_detail::plain(213, kField213Offset * 8, 16),     // override file
    table_detail::plain(214, kField214Offset * 8, 32),     // override file
};
// clang-format on

inline constexpr int kMaxCommand = 215;
// Codes 1-kMaxCommand that answer; the table holds one entry for each.
inline constexpr size_t kAssignedCommands = 118;
inline constexpr size_t kFieldCount = std::size(kFields);

// Dispatch table of get_dvr_hwinfo: entry cmd - 1 for codes 1-215 holds the
// index of the command's field plus one, or 0 for an unassigned code.
inline constexpr std::array<uint8_t, kMaxCommand> kDispatch = [] {
    std::array<uint8_t, kMaxCommand> d{};
    for (size_t i = 0; i < kFieldCount; ++i) d[kFields[i].command - 1] = static_cast<uint8_t>(i + 1);
    return d;
}();

// The entry of a command, or nullptr when the code is not assigned.
constexpr const Field* find_field(int cmd) {
    if (cmd < 1 || cmd > kMaxCommand || kDispatch[cmd - 1] == 0) return nullptr;
    return &kFields[kDispatch[cmd - 1] - 1];
}

// Value of a run of at most 32 bits.
constexpr uint32_t read_run(const unsigned char* rec, BitRun run) {
    const unsigned byte = run.first / 8u;
    const unsigned shift = run.first % 8u;
    const unsigned nbytes = (shift + run.width + 7u) / 8u;
    uint64_t acc = 0;
    for (unsigned i = 0; i < nbytes; ++i) acc |= uint64_t{rec[byte + i]} << (8u * i);
    return static_cast<uint32_t>((acc >> shift) & ((uint64_t{1} << run.width) - 1u));
}

// Bytes a command writes to its caller's buffer.
constexpr size_t answer_size(const Field& f) {
    return f.kind == FieldKind::kBytes ? (f.run[0].width + f.run[1].width) / 8u : sizeof(uint32_t);
}

// ---- Checks of the table itself, so that a slip in an entry fails the build.
namespace table_detail {

constexpr bool commands_distinct_and_in_range() {
    for (size_t i = 0; i < kFieldCount; ++i) {
        if (kFields[i].command < 1 || kFields[i].command > kMaxCommand) return false;
        for (size_t j = i + 1; j < kFieldCount; ++j) {
            if (kFields[i].command == kFields[j].command) return false;
        }
    }
    return true;
}

constexpr int run_count(const Field& f) {
    switch (f.kind) {
        case FieldKind::kAlias:
            return 0;
        case FieldKind::kSplit:
            return 2;
        case FieldKind::kBytes:
            return f.run[1].width != 0 ? 2 : 1;
        default:
            return 1;
    }
}

constexpr bool runs_well_formed() {
    for (const Field& f : kFields) {
        const int total = f.run[0].width + (run_count(f) == 2 ? f.run[1].width : 0);
        for (int r = 0; r < run_count(f); ++r) {
            const BitRun run = f.run[r];
            if (run.width == 0 || run.first + run.width > kRecordSize * 8) return false;
            const unsigned nbytes = run.width / 8u;
            if (f.kind == FieldKind::kBytes &&
                (run.first % 8 != 0 || run.width % 8 != 0 || (nbytes != 4 && nbytes != 6 && nbytes != 8))) {
                return false;  // whole bytes, 4, 6 or 8 of them
            }
        }
        // A byte answer is a MAC address, an identifier block or the extension block.
        const size_t answer = static_cast<size_t>(total) / 8u;
        if (f.kind == FieldKind::kBytes && answer != kMacSize && answer != kIdentSize && answer != kExtSize)
            return false;
        if (f.kind != FieldKind::kBytes && f.kind != FieldKind::kAlias && total > 32) return false;
    }
    return true;
}

constexpr bool runs_disjoint() {
    bool used[kRecordSize * 8] = {};
    for (const Field& f : kFields) {
        for (int r = 0; r < run_count(f); ++r) {
            for (int b = f.run[r].first; b < f.run[r].first + f.run[r].width; ++b) {
                if (used[b]) return false;
                used[b] = true;
            }
        }
    }
    return true;
}

constexpr bool references_resolve() {
    for (const Field& f : kFields) {
        if (f.kind != FieldKind::kAlias && f.kind != FieldKind::kDerivedFlag) continue;
        if (f.other < 1 || f.other > kMaxCommand || kDispatch[f.other - 1] == 0) return false;
        if (kFields[kDispatch[f.other - 1] - 1].kind != FieldKind::kPlain) return false;
    }
    return true;
}

}  // namespace table_detail

static_assert(kFieldCount == kAssignedCommands);
static_assert(table_detail::commands_distinct_and_in_range());
static_assert(table_detail::runs_well_formed());
static_assert(table_detail::runs_disjoint(), "no record bit is read by two fields");
static_assert(table_detail::references_resolve());
static_assert(kFieldCount < 255, "dispatch entries hold an index plus one in a byte");
static_assert([] {
    int unassigned = 0;
    for (uint8_t entry : kDispatch) unassigned += entry == 0;
    return unassigned == kMaxCommand - static_cast<int>(kAssignedCommands);
}());
static_assert(read_run(std::array<unsigned char, 2>{0x80, 0x03}.data(), BitRun{7, 3}) == 7);

}  // namespace varnik::record
