// SPDX-License-Identifier: MIT
// Start-up: under the process lock, load the stored record into the working
// copy, lay the OEM overrides over it, migrate a MAC of the retired block, and
// run the health check. A rewrite of the identity area cut short by power
// is completed before anything is loaded. The one place that ties the layers together.
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "flash/slot_writer.h"
#include "platform/platform.h"
#include "provisioning/burn_modes.h"
#include "record/config_files.h"
#include "record/field_table.h"
#include "record/layout.h"
#include "record/process_lock.h"
#include "record/state.h"

namespace varnik::startup {

namespace {

constexpr record::LockLines kInitLines{log::kVersionUnit, 643, 654, 666};

// MACs of the retired block move to the replacement block (locally
// administered, the same but for the third octet); byte 7 moves up by 16.
// Only boards whose field 1 reads one of kMigratingField1 carry them.
constexpr uint8_t kRetiredMacBlock[3] = {0x02, 0x4B, 0x10};
constexpr uint8_t kReplacementMacBlock[3] = {0x02, 0x4B, 0x11};
constexpr uint8_t kMigrationMaxByte7 = 5;
constexpr uint8_t kMigrationStep = 16;
constexpr record::BitRun kField1 = record::find_field(1)->run[0];
constexpr uint32_t kMigratingField1[2] = {15, 16};
static_assert(kRetiredMacBlock[0] == kReplacementMacBlock[0] &&
              kRetiredMacBlock[1] == kReplacementMacBlock[1] &&
              kRetiredMacBlock[2] != kReplacementMacBlock[2]);
static_assert((kRetiredMacBlock[0] & 0x02) != 0, "locally administered");

using bytes::load_le16;
using bytes::load_le32;

// Non-zero override values of the OEM information file replace fields 212,
// 213 and 214 of the working copy; the stored copy is not changed.
void lay_overrides() {
    uint8_t oem[record::kRecordSize];
    if (CryptoGetDevInfo(oem) != 0) return;
    uint8_t* w = g_dvr_hwinfo.bytes;
    if (load_le16(oem + record::kOemIdOffset) != 0)
        std::memcpy(w + record::kOemIdOffset, oem + record::kOemIdOffset, 2);
    if (load_le16(oem + record::kField213Offset) != 0)
        std::memcpy(w + record::kField213Offset, oem + record::kField213Offset, 2);
    if (load_le32(oem + record::kField214Offset) != 0)
        std::memcpy(w + record::kField214Offset, oem + record::kField214Offset, 4);
}

void migrate_mac() {
    uint8_t* w = g_dvr_hwinfo.bytes;
    uint8_t* mac = w + record::kMacOffset;
    const uint32_t field1 = record::read_run(w, kField1);
    if (std::memcmp(mac, kRetiredMacBlock, 3) != 0 || mac[3] > kMigrationMaxByte7 ||
        (field1 != kMigratingField1[0] && field1 != kMigratingField1[1]))
        return;
    mac[2] = kReplacementMacBlock[2];
    mac[3] = static_cast<uint8_t>(mac[3] + kMigrationStep);
    uint8_t buffer[record::kRecordSize];
    std::memcpy(buffer, w, sizeof buffer);
    if (CryptoBurnHWID(static_cast<int>(provisioning::BurnMode::whole), buffer, sizeof buffer) >= 0) {
        std::printf("Burn hwid ok!!!\n");
        (void)std::fflush(stdout);
        platform::board().reboot();
        platform::board().wait_for_restart();
    }
    std::printf("Burn hwid eer!!!\n");
}

// The load step.
void get_crypto_hwid() {
    pthread_mutex_lock(&Ver_Mutex);
    CryptoCreate();
    HWID_INFO info{};
    CryptoGetHWIDInfo(&info);
    (void)std::fprintf(stderr, "LibVarnik : g_cryptotype = %d, %s\n", info.cryptotype,
                       record::storage_kind_name(info.cryptotype));
    uint8_t buffer[record::kRecordSize] = {};
    for (int q = 0; q < 4; ++q) {
        if (CryptoRead(q, buffer + record::kQuarterSize * q, record::kQuarterSize) < 0) {
            pthread_mutex_unlock(&Ver_Mutex);
            return;
        }
    }
    std::memcpy(g_dvr_hwinfo.bytes, buffer, sizeof buffer);
    pthread_mutex_unlock(&Ver_Mutex);
    CryptoDestory();
    lay_overrides();
    migrate_mac();
}

}  // namespace

}  // namespace varnik::startup

extern "C" int dvr_info_init(void) {
    using namespace varnik;
    record::ProcessLock lock(startup::kInitLines);
    if (!lock.held()) return 0;
    // One look at the configuration directory: temporary files of replaces
    // that a cut ended before their rename go, and a redo copy there means a
    // rewrite of the identity area that power cut short. It is settled first,
    // so the load sees the block it was meant to hold.
    if (record::sweep_config_temporaries()) flash::replay_write_ahead();
    startup::get_crypto_hwid();
    pthread_mutex_lock(&Ver_Mutex);
    const int kind_before = g_cryptotype;
    CryptoCheckHWID();
    pthread_mutex_unlock(&Ver_Mutex);
    // The check's own read of the slot loaded the record the first read
    // missed: the overrides go over it as over any loaded record.
    if (kind_before != record::kKindFlash && g_cryptotype == record::kKindFlash) startup::lay_overrides();
    lock.release();
    return 0;
}
