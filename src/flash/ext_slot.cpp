// SPDX-License-Identifier: MIT
// The extended data slot: up to 892 bytes of the host's own data in slot
// kind 2, guarded by a CRC-32 in the slot's last four bytes (most
// significant byte first), offered only on boards with "/sbin/envexDate".
//
// The slot touches no shared state, so its calls take no mutex of the
// library: the block guard that every read and rewrite of the identity block
// holds is all that keeps them apart from burns and the health check, and
// they never wait behind a start-up's repair or a burn's process lock.
#include <unistd.h>

#include <cstring>

#include "codec/crc32.h"
#include "common/bytes.h"
#include "flash/location.h"
#include "platform/platform.h"
#include "varnik/varnik.h"

namespace {

constexpr int kPayload = 892;

bool gate_present() { return ::access(varnik::platform::real_path("/sbin/envexDate").c_str(), F_OK) == 0; }

}  // namespace

using namespace varnik::flash;

extern "C" {

int GetHWIDExDateFromFlash(unsigned char* out, int len) {
    unsigned char slot[kExtendedSlotSize] = {};
    if (len > kPayload || len < 0 || out == nullptr || !gate_present()) return -1;
    const int rc = GetHWIDDateFromKQmtdByType(0, kSlotExtended, slot, kExtendedSlotSize);
    if (rc != 0) return -1;
    const uint32_t crc = kqcrc32(0, slot, kPayload);
    const uint32_t stored = varnik::bytes::load_be32(slot + kPayload);  // most significant byte first
    if (crc != stored) return -1;
    std::memcpy(out, slot, static_cast<size_t>(len));
    return 0;
}

int SetHWIDExDateToFlash(const unsigned char* in, int len) {
    unsigned char slot[kExtendedSlotSize] = {};
    if (len > kPayload || len < 0 || in == nullptr) return -1;
    if (!gate_present()) return -1;
    std::memcpy(slot, in, static_cast<size_t>(len));
    const uint32_t crc = kqcrc32(0, slot, kPayload);
    varnik::bytes::store_be32(slot + kPayload, crc);
    return SetHWIDDateToKQmtdByType(kSlotExtended, slot, kExtendedSlotSize);
}

}  // extern "C"
