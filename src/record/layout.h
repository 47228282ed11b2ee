// SPDX-License-Identifier: MIT
// Named places of the 128-byte capability record. The bit-field table of
// every query command lives in record/field_table.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/format.h"

namespace varnik::record {

// Size and MAC place are the image format's (codec/format.h), named once.
using codec::kMacOffset;  // MAC address, bytes 4-9
using codec::kMacSize;
using codec::kRecordSize;
inline constexpr size_t kQuarterSize = codec::kBlockRecordBytes;  // record bytes per quarter

inline constexpr size_t kIdentOffset = 18;  // identifier block, bytes 18-23
inline constexpr size_t kIdentSize = 6;
// Extension block, as command 35 answers it: the tag and bytes 25-27, then
// bytes 56-63.
inline constexpr size_t kExtTagOffset = 24;
inline constexpr size_t kExtFirstSize = 4;
inline constexpr size_t kExtSecondOffset = 56;
inline constexpr size_t kExtSecondSize = 8;
inline constexpr size_t kExtSize = kExtFirstSize + kExtSecondSize;
inline constexpr size_t kOemMacOffset = 78;     // OEM MAC address, bytes 78-83
inline constexpr size_t kOemIdOffset = 120;     // field 212, 16-bit
inline constexpr size_t kField213Offset = 122;  // 16-bit
inline constexpr size_t kField214Offset = 124;  // 32-bit

// The extension tag that burn modes 9 and 10 store at byte 24; the extended
// burn summary treats the extension block as present only with it.
inline constexpr uint8_t kExtensionTag = 'X';

}  // namespace varnik::record
