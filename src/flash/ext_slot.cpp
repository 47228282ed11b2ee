// The extended data slot: up to 892 bytes of the host's own data in slot
// kind 2, guarded by a CRC-32 in the slot's last four bytes (most
// significant byte first), offered only on boards with "/sbin/envexDate".
#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "codec/crc32.h"
#include "flash/location.h"
#include "platform/platform.h"
#include "record/state.h"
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
    pthread_mutex_lock(&Ver_Mutex);
    int rc = GetHWIDDateFromKQmtdByType(0, kSlotExtended, slot, kExtendedSlotSize);
    pthread_mutex_unlock(&Ver_Mutex);
    if (rc != 0) return -1;
    const uint32_t crc = kqcrc32(0, slot, kPayload);
    const uint32_t stored = static_cast<uint32_t>(slot[892]) << 24 | static_cast<uint32_t>(slot[893]) << 16 |
                            static_cast<uint32_t>(slot[894]) << 8 | slot[895];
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
    slot[892] = static_cast<unsigned char>(crc >> 24);
    slot[893] = static_cast<unsigned char>(crc >> 16);
    slot[894] = static_cast<unsigned char>(crc >> 8);
    slot[895] = static_cast<unsigned char>(crc);
    pthread_mutex_lock(&Ver_Mutex);
    int rc = SetHWIDDateToKQmtdByType(kSlotExtended, slot, kExtendedSlotSize);
    pthread_mutex_unlock(&Ver_Mutex);
    return rc;
}

}  // extern "C"
