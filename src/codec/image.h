// SPDX-License-Identifier: MIT
// Pieces of the record image built from the fixed values of format.h, shared
// by the encoder, the decoder and the repair.
#pragma once

#include <cstdint>
#include <cstring>

#include "codec/format.h"
#include "common/bytes.h"
#include "common/tool_api.h"

namespace varnik::codec {

static_assert(kRecordSize == 128, "four quarters make the record");
static_assert(kMacOffset + kMacOffsets.size() <= kBlockRecordBytes, "the MAC lies in quarter 0");

// The tweaked block of quarter q: a copy of its block with the digest tweak
// applied. Check codes and OR copies are made from it, never from the block.
inline void tweak_block(size_t q, const uint8_t* block, uint8_t out[kBlockSize]) {
    std::memcpy(out, block, kBlockSize);
    out[kTweaks[q].index] = static_cast<uint8_t>(out[kTweaks[q].index] + kTweaks[q].addend);
}

using bytes::load_le32;
using bytes::store_le32;

// The six MAC bytes of an image's record, taken from its data copy with no
// check of any kind (the stored place of each MAC byte is its exchange
// partner's).
inline void image_mac(const uint8_t* image, uint8_t mac[kMacSize]) {
    for (size_t i = 0; i < kMacSize; ++i)
        mac[i] = static_cast<uint8_t>(image[stored_data_pos(0, kMacOffset + i)] - kMacOffsets[i]);
}

// The second copy of the MAC, from quarter 0's OR copy, unchecked.
inline void image_mac2(const uint8_t* image, uint8_t mac[kMacSize]) {
    for (size_t i = 0; i < kMacSize; ++i)
        mac[i] = static_cast<uint8_t>((image[or_pos(0, kMacOffset + i)] ^ kOrMask) - kMacOffsets[i]);
}

// Why the decoder (CryptoDecryptFlashData) refuses an image, found by the
// same checks in the same order without a line printed: the tool reports
// it, the exported calls keep their lines. For image_crc the computed and
// the stored CRC are given back.
enum class Refusal : uint8_t {
    none,
    image_crc,
    quarter0_md5,
    quarter1_crc,
    quarter2_crc,
    quarter3_md5,
    or_copy,           // an OR copy of quarters 0-2
    quarter3_or_copy,  // quarter 3's OR copy
};
VARNIK_TOOL_API Refusal image_refusal(const uint8_t image[kImageSize], uint32_t* computed = nullptr,
                                      uint32_t* stored = nullptr);
// The refusal's name as the tool shows it ("quarter1_crc", ...).
VARNIK_TOOL_API const char* refusal_name(Refusal r);

}  // namespace varnik::codec
