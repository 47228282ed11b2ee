// SPDX-License-Identifier: MIT
// The extended data slot: up to 892 bytes of the host's own data in slot
// kind 2, guarded by a CRC-32 in the slot's last four bytes (most
// significant byte first), offered only on boards with "/sbin/envexDate".
//
// Both calls serialise on Ver_Mutex around the slot access, so a host that
// holds ver_mutex_lock() keeps them out; the block guard inside it keeps
// them apart from burns and the health check (a rewrite of the block in
// progress), not from a burn's or a start-up's process lock. Where the
// library's lock file cannot be used the guard is the process lock, which
// ranks before Ver_Mutex: the calls then take it first, and wait for a
// burn or a start-up like any other writer of the block.

#include <cstring>
#include <optional>

#include "codec/crc32.h"
#include "common/bytes.h"
#include "flash/area_guard.h"
#include "flash/location.h"
#include "platform/platform.h"
#include "varnik/varnik.h"

namespace {

constexpr int kPayload = 892;

// Only the gate's existence counts; a look that fails does not show it.
bool gate_present() {
    const auto kind = varnik::platform::board().file_kind("/sbin/envexDate");
    return kind != varnik::platform::FileKind::absent && kind != varnik::platform::FileKind::error;
}

// One access to the slot: the process lock first when it is the block's
// guard, then Ver_Mutex. -1 when a lock cannot be had.
template <typename Access>
int under_slot_locks(Access access) {
    using varnik::record::ProcessLock;
    std::optional<ProcessLock> lock;
    if (!varnik::record::library_lock_file_usable()) {
        lock.emplace(varnik::record::LockLines{nullptr, 0, 0, 0}, varnik::platform::OnSignal::retry);
        if (!lock->held()) return -1;
    }
    const varnik::flash::AreaGuard::UnderMutex under;
    if (ver_mutex_lock() != 0) return -1;
    const int rc = access();
    // Unlocking a mutex this thread holds cannot fail; the access's result
    // (stored or not) is what the caller must learn.
    ver_mutex_unlock();
    return rc;
}

}  // namespace

using namespace varnik::flash;

extern "C" {

int GetHWIDExDateFromFlash(unsigned char* out, int len) {
    unsigned char slot[kExtendedSlotSize] = {};
    if (len > kPayload || len < 0 || out == nullptr || !gate_present()) return -1;
    const int rc = under_slot_locks(
        [&] { return GetHWIDDateFromKQmtdByType(0, kSlotExtended, slot, kExtendedSlotSize); });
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
    return under_slot_locks([&] { return SetHWIDDateToKQmtdByType(kSlotExtended, slot, kExtendedSlotSize); });
}

}  // extern "C"
