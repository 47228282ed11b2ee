// SPDX-License-Identifier: MIT
// Rebuilding a record from a damaged record image. The exported functions
// are declared in the public header; these are the repair's fixed limits.
#pragma once

#include "codec/format.h"

namespace varnik::maintenance {

// The combination search stops after this many seconds (platform alarm).
inline constexpr unsigned kRepairTimeLimitSeconds = 120;

// Most damage entries one repair can collect (105): every record byte of
// quarters 0 to 2, quarter 3's eight bytes with an OR copy, one single-byte
// find.
inline constexpr int kMaxDamageEntries =
    3 * static_cast<int>(codec::kBlockRecordBytes) + static_cast<int>(codec::or_length(3)) + 1;
// The search makes at most 2^105 - 1 tests: a bound callers plan for.
static_assert(kMaxDamageEntries == 105);  // NOLINT(readability-magic-numbers): the documented figure itself

// The damage flags the repair hands back: one bit per record byte.
inline constexpr size_t kDamageFlagSize = codec::kRecordSize / 8;
static_assert(kDamageFlagSize == 16);

}  // namespace varnik::maintenance
