// SPDX-License-Identifier: MIT
// The burn-info and function summaries: fixed byte layouts for the host,
// built only from queries of the working copy and the storage kind. None of
// them reads storage or takes a lock.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "record/field_table.h"
#include "record/layout.h"
#include "record/state.h"
#include "varnik/varnik.h"

// NOLINTBEGIN(readability-magic-numbers): the summaries' byte layouts as the host reads them
static_assert(sizeof(SYSTEM_BURN_INFO) == 48);
// Offsets are pinned one by one because a reordered or resized member could leave the total size
// unchanged and still move what the host reads.
static_assert(offsetof(SYSTEM_BURN_INFO, storage) == 0);
static_assert(offsetof(SYSTEM_BURN_INFO, field1) == 1);
static_assert(offsetof(SYSTEM_BURN_INFO, field2) == 2);
static_assert(offsetof(SYSTEM_BURN_INFO, field3) == 3);
static_assert(offsetof(SYSTEM_BURN_INFO, mac) == 4);
static_assert(offsetof(SYSTEM_BURN_INFO, ident) == 10);
static_assert(offsetof(SYSTEM_BURN_INFO, field12_13) == 16);
static_assert(offsetof(SYSTEM_BURN_INFO, oem_id) == 20);
static_assert(offsetof(SYSTEM_BURN_INFO, field213) == 24);
static_assert(offsetof(SYSTEM_BURN_INFO, field214) == 28);
static_assert(offsetof(SYSTEM_BURN_INFO, oem_mac) == 32);
static_assert(offsetof(SYSTEM_BURN_INFO, field36) == 38);
// The tail runs from byte 39 to 47, so the 48 bytes hold no hidden padding that the memset alone
// would have to account for.
static_assert(offsetof(SYSTEM_BURN_INFO, reserved) == 39);

static_assert(sizeof(SYSTEM_EX_BURN_INFO) == 64);
static_assert(offsetof(SYSTEM_EX_BURN_INFO, oem_mac) == 0);
static_assert(offsetof(SYSTEM_EX_BURN_INFO, ext) == 6);
static_assert(offsetof(SYSTEM_EX_BURN_INFO, ident) == 17);
static_assert(offsetof(SYSTEM_EX_BURN_INFO, reserved) == 23);

static_assert(sizeof(SYSTEM_EX_FUNCTION) == 36);
static_assert(offsetof(SYSTEM_EX_FUNCTION, function_flag) == 0);
static_assert(offsetof(SYSTEM_EX_FUNCTION, zero1) == 1);
static_assert(offsetof(SYSTEM_EX_FUNCTION, zero2) == 2);
static_assert(offsetof(SYSTEM_EX_FUNCTION, field102) == 3);
static_assert(offsetof(SYSTEM_EX_FUNCTION, field105) == 4);
static_assert(offsetof(SYSTEM_EX_FUNCTION, flag112) == 5);
static_assert(offsetof(SYSTEM_EX_FUNCTION, zero6) == 6);
static_assert(offsetof(SYSTEM_EX_FUNCTION, field104) == 7);
static_assert(offsetof(SYSTEM_EX_FUNCTION, one) == 8);
static_assert(offsetof(SYSTEM_EX_FUNCTION, zero12) == 12);
static_assert(offsetof(SYSTEM_EX_FUNCTION, field113) == 13);
static_assert(offsetof(SYSTEM_EX_FUNCTION, field114_low) == 14);
static_assert(offsetof(SYSTEM_EX_FUNCTION, zero15) == 15);
static_assert(offsetof(SYSTEM_EX_FUNCTION, field115) == 16);
static_assert(offsetof(SYSTEM_EX_FUNCTION, field116) == 17);
static_assert(offsetof(SYSTEM_EX_FUNCTION, field117) == 18);
static_assert(offsetof(SYSTEM_EX_FUNCTION, field118) == 19);
static_assert(offsetof(SYSTEM_EX_FUNCTION, field119) == 20);
static_assert(offsetof(SYSTEM_EX_FUNCTION, zero21) == 21);
static_assert(offsetof(SYSTEM_EX_FUNCTION, field158) == 24);
static_assert(offsetof(SYSTEM_EX_FUNCTION, zero28) == 28);
static_assert(offsetof(SYSTEM_EX_FUNCTION, model) == 29);
static_assert(offsetof(SYSTEM_EX_FUNCTION, zero31) == 31);
// NOLINTEND(readability-magic-numbers)

namespace {

// Starting from 0 matters: an unknown command code writes nothing and still returns 0, so the
// caller then sees 0. Use this only for commands that answer with one 32-bit value; a byte-string
// answer can be longer than v and needs a buffer of its own.
uint32_t query(int cmd) {
    uint32_t v = 0;
    get_dvr_hwinfo(cmd, &v);
    return v;
}

// field12_13 holds fields 12 and 13 in five bits each, 12 above 13.
constexpr unsigned kPackedFieldBits = 5;
constexpr uint32_t kPackedFieldMask = (1u << kPackedFieldBits) - 1u;

}  // namespace

extern "C" {

// The storage kind decides whether the record is queried at all. On -1 only the storage byte
// carries information and the rest is zero. out must not be null, since it is cleared before
// anything else.
int SystemGetBurnInfo(SYSTEM_BURN_INFO* out) {
    using namespace varnik::record;
    std::memset(out, 0, sizeof *out);
    const int kind = g_cryptotype;
    if (kind != kKindA24 && kind != kKindFlash) {
        // Kinds 3 and -1 give 0xFF; others that get here, such as kKindA88, give 0. Both cases
        // return -1, so the storage byte is what tells them apart.
        out->storage = kind == 3 || kind == kKindNone ? 0xFF : 0;
        return -1;
    }
    // The host's numbering is one above the internal one: kind 1 is reported as 2 and kind 2 as 3.
    out->storage = kind == kKindA24 ? 2 : 3;
    // The byte-string fields are written straight into the struct, so each member must be as long
    // as its command's answer; the layout leaves six bytes for mac, from 4 to 9.
    get_dvr_hwinfo(kCmdMac, out->mac);
    get_dvr_hwinfo(kCmdOemMac, out->oem_mac);
    get_dvr_hwinfo(kCmdIdent, out->ident);
    out->oem_id = query(kCmdOemId);
    // NOLINTBEGIN(readability-magic-numbers): command codes, which the fields are named by
    out->field1 = static_cast<uint8_t>(query(1));
    out->field2 = static_cast<uint8_t>(query(2));
    out->field3 = static_cast<uint8_t>(query(3));
    out->field36 = static_cast<uint8_t>(query(36));
    // Both values are cut to five bits when packed, so neither can spill into the other. With f12
    // = 3 and f13 = 5 the result is 3 << 5 | 5 = 101.
    const uint32_t f12 = query(12);
    const uint32_t f13 = query(13);
    out->field213 = query(213);
    out->field214 = query(214);
    // NOLINTEND(readability-magic-numbers)
    out->field12_13 = (f12 & kPackedFieldMask) << kPackedFieldBits | (f13 & kPackedFieldMask);
    return 0;
}

// The return value differs from SystemGetBurnInfo for kKindA88: here it is 0 with an all-zero
// struct, while kinds 3 and -1 give -1.
int SystemGetExBurnInfo(SYSTEM_EX_BURN_INFO* out) {
    using namespace varnik::record;
    std::memset(out, 0, sizeof *out);
    const int kind = g_cryptotype;
    if (kind != kKindA24 && kind != kKindFlash) {
        return kind == 3 || kind == kKindNone ? -1 : 0;
    }
    get_dvr_hwinfo(kCmdOemMac, out->oem_mac);
    // Both answers go to local buffers first, because whether they may reach the caller depends on
    // the tag in ext[0].
    unsigned char ident[kIdentSize] = {};
    unsigned char ext[kExtSize] = {};
    get_dvr_hwinfo(kCmdIdent, ident);
    get_dvr_hwinfo(kCmdExtension, ext);
    // Without the tag the extension and identifier parts stay as zeroed above;
    // the OEM MAC is given all the same.
    if (ext[0] != kExtensionTag) return -1;
    // The tag itself is not passed on: the copy starts at ext[1] and fills the 11 bytes from
    // offset 6 to 16.
    std::memcpy(out->ext, ext + 1, sizeof out->ext);
    std::memcpy(out->ident, ident, sizeof out->ident);
    return 0;
}

// Unlike the two burn summaries, this one does not look at the storage kind and always returns 0.
// All queries are made first, then the flags are derived from them in a fixed order.
int SystemGetExFunction(SYSTEM_EX_FUNCTION* out) {
    std::memset(out, 0, sizeof *out);
    const uint32_t flag112 = query(112);
    const uint32_t f113 = query(113);
    const uint32_t f102 = query(102);
    const uint32_t f105 = query(105);
    const uint32_t f101 = query(101);
    const uint32_t f104 = query(104);
    const uint32_t model = query(33);
    const uint32_t f114 = query(114);
    const uint32_t f115 = query(115);
    const uint32_t f116 = query(116);
    const uint32_t f117 = query(117);
    const uint32_t f118 = query(118);
    const uint32_t f119 = query(119);
    const uint32_t f158 = query(158);

    out->field102 = static_cast<uint8_t>(f102);
    // An enabled flag112 raises a zero field102 to 1. This must come before function_flag is
    // worked out, which reads the raised value: flag112 = 1 with f102 = 0 and f101 = 0 ends with
    // both field102 and function_flag at 1.
    if (flag112 == 1 && f102 == 0) out->field102 = 1;
    out->function_flag = static_cast<uint8_t>(f101);
    if (out->field102 == 1 && out->function_flag == 0) out->function_flag = 1;
    // The comparison is signed, so a value with the top bit set does not count as positive. A
    // function_flag that is already non-zero is kept.
    if (static_cast<int32_t>(f117) > 0 && out->function_flag == 0) out->function_flag = 1;

    out->field105 = static_cast<uint8_t>(f105);
    out->flag112 = static_cast<uint8_t>(flag112);
    out->field104 = static_cast<uint8_t>(f104);
    out->field113 = static_cast<uint8_t>(f113);
    // Raw 0 and 1 both give 1; anything from 2 up gives 0.
    out->field114_low = f114 == 0 || f114 == 1 ? 1 : 0;
    // Only 0 and 1 trade places; other values pass through, cut to a byte, so 5 stays 5.
    out->field115 = f115 == 0 ? 1 : f115 == 1 ? 0 : static_cast<uint8_t>(f115);
    out->field116 = static_cast<uint8_t>(f116);
    out->field117 = static_cast<uint8_t>(f117);
    out->field118 = static_cast<uint8_t>(f118);
    out->field119 = static_cast<uint8_t>(f119);
    out->field158 = f158;
    out->model = static_cast<uint16_t>(model);

    // The only constant here that the memset did not already supply; the zero members already hold
    // 0.
    out->one = 1;
    out->zero2 = 0;
    out->zero28 = 0;
    return 0;
}

}  // extern "C"
