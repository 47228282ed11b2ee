// SPDX-License-Identifier: MIT
// Burns replace fields of the record as stored and persist it. Every burn
// starts with a reload from the slot, so a single-field burn works on the
// record as stored, not on an older copy in memory; memory changes only after
// the storage write succeeded. A strict burn whose reload fails burns nothing,
// except a whole record (mode 1), which takes nothing from the reload.
#include "provisioning/burn_engine.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "codec/format.h"
#include "common/log.h"
#include "provisioning/burn_modes.h"
#include "record/layout.h"
#include "record/process_lock.h"
#include "record/state.h"

namespace varnik::provisioning {

namespace {

using record::kRecordSize;

constexpr size_t kStagingSize = 64;
// The record as CryptoRead answers it: four quarters of 32 bytes.
constexpr int kQuarters = static_cast<int>(codec::kQuarters);
constexpr int kQuarter = static_cast<int>(record::kQuarterSize);
using codec::kImageSize;
constexpr int kChipAttempts = 3;

constexpr record::LockLines kBurnLines{log::kCryptoUnit, 1864, 1875, 1887};
constexpr record::LockLines kBurnNatLines{log::kCryptoUnit, 1821, 1832, 1844};
// Lines of Crypto_Burn_Encrypt's messages.
constexpr int kEncodeFailedLine = 1313;  // "CryptoEncryptFlashData fail"
constexpr int kChipUnreadLine = 1364;    // the chip not read back

// Builds the new record; false refuses the burn.
bool build_record(int mode, const uint8_t* data, int len, uint8_t* n) {
    const BurnModeRow* row = find_burn_mode(mode);
    const bool whole_or_mac =
        mode == int(BurnMode::keep_mac) || mode == int(BurnMode::whole) || mode == int(BurnMode::mac);
    if ((whole_or_mac || (row != nullptr && row->input_len > 0)) && data == nullptr) return false;
    if (mode == int(BurnMode::keep_mac)) {
        uint8_t q0[record::kQuarterSize] = {};
        CryptoRead(0, q0, kQuarter);
        std::memcpy(n, data, kRecordSize);
        std::memcpy(n + record::kMacOffset, q0 + record::kMacOffset, record::kMacSize);
        return true;
    }
    if (mode == int(BurnMode::whole)) {
        std::memcpy(n, data, kRecordSize);
        return true;
    }
    if (mode == int(BurnMode::refused)) return false;
    for (int q = 0; q < kQuarters; ++q) CryptoRead(q, n + static_cast<ptrdiff_t>(kQuarter) * q, kQuarter);
    if (mode == int(BurnMode::mac)) {
        std::memcpy(n + record::kMacOffset, data, record::kMacSize);
        return true;
    }
    if (row == nullptr) return true;  // written back unchanged
    // The staging buffer holds 64 bytes: a longer (or negative) length is
    // refused rather than copied past it.
    if (len < 0 || static_cast<size_t>(len) > kStagingSize) return false;
    uint8_t staging[kStagingSize] = {};
    if (data != nullptr) std::memcpy(staging, data, static_cast<size_t>(len));
    store_fields(*row, staging, n);
    return true;
}

// Where the library's lock file cannot be used, the identity block's guard is
// the process lock, which ranks before Crypto_Mutex: a call that takes the
// mutex takes the process lock first (unless the thread holds it: a nested
// release would end that hold), or a burn holding the lock and waiting for
// the mutex would wait for ever. False when it cannot be had.
constexpr record::LockLines kSilentLock{nullptr, 0, 0, 0};
bool guard_order(std::optional<record::ProcessLock>& outer) {
    if (record::process_lock_held_here() || record::library_lock_file_usable()) return true;
    outer.emplace(kSilentLock, platform::OnSignal::retry);
    return outer->held();
}

int burn_locked(const record::LockLines& lines, int mode, const void* data, int len) {
    record::ProcessLock lock(lines);
    if (!lock.held()) return -1;
    int result = CryptoBurnHWIDMode(mode, data, len, kBurnStrict);
    lock.release();
    return result;
}

}  // namespace

int Crypto_Burn_Encrypt(const void* record_in, int /*len*/) {
    uint8_t image[kImageSize] = {};
    if (CryptoEncryptFlashData(static_cast<const uint8_t*>(record_in), image) < 0) {
        log::error(log::kCryptoUnit, kEncodeFailedLine, "CryptoEncryptFlashData fail\n");
        return -1;
    }
    uint8_t chip[kImageSize] = {};
    for (int attempt = 0; attempt < kChipAttempts; ++attempt) {
        if (CryptoReadAllFormAT24C(chip) < 0) {
            std::printf("%s,%d\n", "Crypto_Burn_Encrypt", kChipUnreadLine);
            return -1;
        }
        if (std::memcmp(chip, image, kImageSize) == 0) return 0;
    }
    // The chip never held the image: nothing was stored, so the burn fails.
    return -1;
}

}  // namespace varnik::provisioning

using namespace varnik;

extern "C" {

int CryptoCreateMode(int flag) {
    uint8_t buf[codec::kImageSize] = {};
    return GetHWIDFromKQmtd(flag, buf, sizeof buf) == -1 ? -1 : 0;
}

int CryptoCreate(void) { return CryptoCreateMode(provisioning::kBurnStrict); }

int CryptoDestory(void) { return 0; }

int CryptoRead(int quarter, void* out, int /*len*/) {
    if (g_cryptotype != record::kKindFlash) return 0;
    if (quarter < 0 || quarter >= provisioning::kQuarters || out == nullptr) return -1;
    std::memcpy(out, g_hwid.bytes + static_cast<ptrdiff_t>(provisioning::kQuarter) * quarter,
                provisioning::kQuarter);
    return provisioning::kQuarter;
}

int CryptoWrite(void) { return 0; }

// The EEPROM chip of storage kind 1 has no access code in this library.
int CryptoReadAllFormAT24C(unsigned char* /*image*/) { return 0; }

int CryptoBurnHWIDMode(int mode, const void* data, int len, int flag) {
    uint8_t n[record::kRecordSize] = {};
    std::optional<record::ProcessLock> outer;
    if (!provisioning::guard_order(outer)) return -1;
    pthread_mutex_lock(&Crypto_Mutex);
    // A strict burn that keeps bytes of the stored record works on the record
    // as stored or not at all: going on from the copy in memory would undo
    // what another process burned since. A whole record (mode 1) keeps
    // nothing, so it burns even over a slot that no longer loads, wherever
    // the storage kind allows it.
    const bool reloaded = CryptoCreateMode(flag) == 0 || flag == provisioning::kBurnTolerant;
    const bool keeps_stored = mode != int(provisioning::BurnMode::whole);
    int result = -1;
    if ((reloaded || !keeps_stored) &&
        provisioning::build_record(mode, static_cast<const uint8_t*>(data), len, n)) {
        int stored = -1;
        if (g_cryptotype == record::kKindA24) {
            stored = provisioning::Crypto_Burn_Encrypt(n, record::kRecordSize);
        } else if (g_cryptotype == record::kKindFlash) {
            stored = SetHWIDToKQmtd(n, record::kRecordSize);
        }
        if (stored >= 0) {
            CryptoDestory();
            std::memcpy(g_hwid.bytes, n, record::kRecordSize);
            set_crypto_temp_hwid(g_hwid.bytes, record::kRecordSize);
            result = 0;
        }
    }
    if (result != 0) CryptoDestory();
    pthread_mutex_unlock(&Crypto_Mutex);
    return result;
}

int CryptoBurnHWID(int mode, const void* data, int len) {
    return provisioning::burn_locked(provisioning::kBurnLines, mode, data, len);
}

int CryptoBurnHWIDNat(int mode, const void* data, int len) {
    return provisioning::burn_locked(provisioning::kBurnNatLines, mode, data, len);
}

int CryptoReadHWID(int kind, void* out, int len, int flag) {
    std::optional<record::ProcessLock> outer;
    if (!provisioning::guard_order(outer)) return -1;
    pthread_mutex_lock(&Crypto_Mutex);
    CryptoCreateMode(flag);
    int result = -1;
    if (out != nullptr && kind == 1 && len > 5) {
        uint8_t q0[record::kQuarterSize] = {};
        CryptoRead(0, q0, provisioning::kQuarter);
        std::memcpy(out, q0 + record::kMacOffset, record::kMacSize);
        result = 0;
    } else if (out != nullptr && kind == 0 && len >= static_cast<int>(record::kRecordSize)) {
        for (int q = 0; q < provisioning::kQuarters; ++q)
            CryptoRead(q, static_cast<uint8_t*>(out) + static_cast<ptrdiff_t>(provisioning::kQuarter) * q,
                       provisioning::kQuarter);
        result = 0;
    }
    CryptoDestory();
    pthread_mutex_unlock(&Crypto_Mutex);
    return result;
}

}  // extern "C"
