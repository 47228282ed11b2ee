// SPDX-License-Identifier: MIT
// Start-up health check and the backup copy.
//
// Two copies of the record exist: the record image in the flash slot, which
// is the durable one, and a backup of that image in the configuration
// filesystem ("__tempinfo", every byte shifted). When the slot loads, the
// slot wins and the backup is brought in line with it. When the slot fails
// to load but still holds an image (it starts with the magic), the slot is
// rewritten and the board restarted: from the backup when the backup carries
// the slot image's MAC (it belongs to this board), otherwise from the record
// the repair rebuilds out of the damaged image. Over a backup of this board
// that differs from it, the rebuilt record wins when the damaged image
// itself vouches for it, so a restore never goes back past a burn. A slot
// without an image is never written. The check's own read of a slot that
// failed to load at the load step is a second chance: an image that decodes
// now is loaded, never overwritten. The backup is replaced atomically (the
// platform's file writer: temporary file, sync, rename), so a cut save keeps
// the previous backup; a stale backup that cannot be replaced is removed.
#include "maintenance/health_check.h"

#include <cstdio>
#include <cstring>

#include "codec/format.h"
#include "common/log.h"
#include "maintenance/repair.h"
#include "platform/platform.h"
#include "record/config_files.h"
#include "record/layout.h"
#include "record/state.h"

namespace varnik::maintenance {

namespace {

using record::kBackupName;
constexpr unsigned kRebootWaitSeconds = 15;
constexpr size_t kImage = codec::kImageSize;

// Whether the backup may be there: a look that fails is no proof of its
// absence, so the read decides.
bool may_exist(const char* board_path) {
    return platform::board().file_kind(board_path) != platform::FileKind::absent;
}

bool mac_is(const uint8_t* mac, uint8_t value) {
    for (size_t i = 0; i < record::kMacSize; ++i)
        if (mac[i] != value) return false;
    return true;
}
bool mac_blank(const uint8_t* mac) { return mac_is(mac, 0x00) || mac_is(mac, 0xFF); }

struct Backup {
    bool valid = false;
    uint8_t record[record::kRecordSize] = {};
    uint8_t mac[record::kMacSize] = {};
};

constexpr int kBackupUndecodedLine = 2624;  // "GetTempHWID date fail"

// Phase 1: read, unshift and decode the backup; an unusable one is removed.
// Updates result with the decode's result when it ran.
Backup load_backup(int& result) {
    Backup b;
    char path[kBackupPathSize];
    GetHwidInfoFile(path);
    if (!may_exist(path)) return b;
    uint8_t buf[kImage];
    if (platform::board().file_read(path, buf, kImage) != static_cast<ssize_t>(kImage)) {
        RemoveTempHWID();
        return b;
    }
    for (size_t i = 0; i < kImage; ++i) buf[i] = static_cast<uint8_t>(buf[i] - kBackupShift);
    result = CryptoDecryptFlashData(buf, b.record);
    if (result < 0) {
        std::printf("GetTempHWID date fail%s,%d\n", "CryptoCheckHWID", kBackupUndecodedLine);
        RemoveTempHWID();
        return b;
    }
    CryptoDirectGetMac(buf, b.mac);
    if (mac_blank(b.mac)) {
        RemoveTempHWID();
        return b;
    }
    b.valid = true;
    return b;
}

// Line numbers of the check's messages (unit "crypto"), by the case that
// logs them.
struct SaveLine {
    int encode_fail;  // "CryptoEncryptFlashData fail"
};
constexpr SaveLine kNoBackupSave{2855};     // no valid backup: one is made
constexpr SaveLine kStaleBackupSave{2871};  // the backup holds another record
struct RestoreLine {
    int write_fail;  // "SetHWIDToKQmtd fail"
};
constexpr RestoreLine kRestoreRebuilt{2807};  // the repair's record
constexpr RestoreLine kRestoreBackup{2781};   // the backup's record
constexpr int kSlotUnreadableLine = 2837;     // "GetHWIDFromKQmtd HWID Failed!"

// Encodes the stored copy and saves it as the backup: the save's result, or
// the encoder's when encoding failed. A stale backup that could not be
// replaced is removed, so it never restores an older record.
int save_stored_copy(const SaveLine& lines, bool stale) {
    uint8_t image[kImage] = {};
    int r = CryptoEncryptFlashData(g_hwid.bytes, image);
    if (r < 0) {
        log::error(log::kCryptoUnit, lines.encode_fail, "CryptoEncryptFlashData fail\n");
        if (stale) RemoveTempHWID();
        return r;
    }
    r = SaveTempHWID(image);
    if (r != 0 && stale) RemoveTempHWID();
    return r;
}

// The record rebuilt from a damaged slot image, when the image vouches for
// it: the repair answers 0, the record encodes to an image that decodes back
// to it, its MAC is one of the slot's two, and every quarter is confirmed by
// the slot's own check code or (quarters 0 to 2) whole OR copy, both fixed
// functions of the quarter. The last test matters: the repair also answers 0
// when it found nothing to restore, with the record as read, damage included.
bool vouched_rebuild(const uint8_t* image, const uint8_t* mac1, const uint8_t* mac2, uint8_t* rebuilt) {
    uint8_t flags[kDamageFlagSize] = {};
    if (CryptoDirectGetFlashData(image, rebuilt, flags) != 0) return false;
    uint8_t encoded[kImage] = {};
    if (CryptoEncryptFlashData(rebuilt, encoded) < 0) return false;
    uint8_t decoded[record::kRecordSize] = {};
    if (CryptoDecryptFlashData(encoded, decoded) != 0) return false;
    if (std::memcmp(decoded, rebuilt, record::kRecordSize) != 0) return false;
    const uint8_t* mac = decoded + record::kMacOffset;
    if (std::memcmp(mac, mac1, record::kMacSize) != 0 && std::memcmp(mac, mac2, record::kMacSize) != 0)
        return false;
    for (size_t q = 0; q < codec::kQuarters; ++q) {
        const unsigned code = codec::code_pos(q, 0);
        const unsigned orc = codec::or_pos(q, 0);
        if (std::memcmp(encoded + code, image + code, codec::kCodeSize) == 0) continue;
        if (q < 3 && std::memcmp(encoded + orc, image + orc, codec::or_length(q)) == 0) continue;
        return false;
    }
    return true;
}

int restore_slot(const uint8_t* rec, const RestoreLine& lines) {
    int r = SetHWIDToKQmtd(rec, record::kRecordSize);
    if (r >= 0) {
        platform::board().reboot();
        platform::board().sleep_seconds(kRebootWaitSeconds);
    } else {
        log::error(log::kCryptoUnit, lines.write_fail, "SetHWIDToKQmtd fail\n");
    }
    return r;
}

// Phase 2 for a record that loaded: the backup is brought in line with it.
int refresh_backup(const Backup& backup, int result) {
    if (!backup.valid) return save_stored_copy(kNoBackupSave, false);
    if (std::memcmp(backup.record, g_hwid.bytes, record::kRecordSize) != 0)
        return save_stored_copy(kStaleBackupSave, true);
    return result;
}

// Phase 3: the stored record failed to load.
int restore_failed_slot(const Backup& backup, int result) {
    uint8_t image[kImage] = {};
    if (GetHWIDFromKQmtd(0, image, kImage) == 0) {
        // The load step's read failed and this one decoded (a transient read
        // error): the slot is healthy and newer than any backup. Load it.
        std::memcpy(g_dvr_hwinfo.bytes, g_hwid.bytes, record::kRecordSize);
        return refresh_backup(backup, result);
    }
    if (image[0] != codec::kMagic0 || image[1] != codec::kMagic1) {
        log::error(log::kCryptoUnit, kSlotUnreadableLine, "GetHWIDFromKQmtd HWID Failed!\n");
        return result;
    }
    if (!backup.valid) {
        uint8_t rebuilt[record::kRecordSize] = {};
        uint8_t flags[kDamageFlagSize] = {};
        CryptoDirectGetFlashData(image, rebuilt, flags);
        return restore_slot(rebuilt, kRestoreRebuilt);
    }
    uint8_t mac1[record::kMacSize] = {};
    uint8_t mac2[record::kMacSize] = {};
    CryptoDirectGetMac(image, mac1);
    CryptoDirectGetMac2(image, mac2);
    if (std::memcmp(mac1, backup.mac, sizeof mac1) != 0 && std::memcmp(mac2, backup.mac, sizeof mac2) != 0)
        return result;  // the backup belongs to another board
    if (mac_blank(mac1)) return result;
    if (std::memcmp(backup.mac, kPlaceholderMac, sizeof kPlaceholderMac) == 0) return result;
    // A burn does not refresh the backup (start-up does), so the backup may
    // be older than a burn that answered 0. The slot's damaged image may still
    // carry that burn: when it vouches for its rebuilt record, that record
    // wins over a backup that differs, and a restore never goes back past a
    // burn. This costs a repair run only on a damaged board at start-up,
    // instead of an extra backup write on every burn.
    uint8_t rebuilt[record::kRecordSize] = {};
    if (vouched_rebuild(image, mac1, mac2, rebuilt) &&
        std::memcmp(rebuilt, backup.record, record::kRecordSize) != 0)
        return restore_slot(rebuilt, kRestoreRebuilt);
    return restore_slot(backup.record, kRestoreBackup);
}

}  // namespace

int GetHwidInfoFile(char path[kBackupPathSize]) {
    char out[record::kConfigPathSize];
    record::config_file_path(kBackupName, out);
    std::memcpy(path, out, sizeof out);
    return 0;
}

void RemoveTempHWID() {
    char path[kBackupPathSize];
    GetHwidInfoFile(path);
    platform::board().file_remove(path);
}

int SaveTempHWID(const unsigned char image[kImage]) {
    char path[kBackupPathSize];
    GetHwidInfoFile(path);
    uint8_t buf[kImage];
    for (size_t i = 0; i < kImage; ++i) buf[i] = static_cast<uint8_t>(image[i] + kBackupShift);
    return platform::board().file_replace(path, buf, kImage) == 0 ? 0 : -1;
}

}  // namespace varnik::maintenance

extern "C" int CryptoCheckHWID(void) {
    using namespace varnik;
    int result = 0;
    maintenance::Backup backup = maintenance::load_backup(result);
    const int kind = g_cryptotype;
    if (kind == record::kKindA24 || kind == record::kKindFlash) {
        result = maintenance::refresh_backup(backup, result);
    } else if (kind == 3 || kind == record::kKindNone) {
        result = maintenance::restore_failed_slot(backup, result);
    }
    return result;
}
