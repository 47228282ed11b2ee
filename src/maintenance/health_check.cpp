// Start-up health check and the backup copy.
//
// Two copies of the record exist: the record image in the flash slot, which
// is the durable one, and a backup of that image in the configuration
// filesystem ("__tempinfo", every byte shifted). When the slot loads, the
// slot wins and the backup is brought in line with it. When the slot fails
// to load but still holds an image (it starts with the magic), the slot is
// rewritten and the board restarted: from the backup when the backup carries
// the slot image's MAC (it belongs to this board), otherwise from the record
// the repair rebuilds out of the damaged image. A slot without an image is
// never written. The backup is replaced by writing a temporary file and
// renaming it, so a failed save keeps the previous backup.
#include "maintenance/health_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/format.h"
#include "common/log.h"
#include "platform/platform.h"
#include "record/layout.h"
#include "record/state.h"

namespace varnik::maintenance {

namespace {

constexpr const char* kConfigDir = "/mnt/mtd/Config";
constexpr const char* kBackupName = "__tempinfo";
constexpr unsigned kRebootWaitSeconds = 15;
constexpr size_t kImage = codec::kImageSize;

bool exists(const char* board_path) {
    struct stat st {};
    return ::stat(platform::real_path(board_path).c_str(), &st) == 0;
}

bool is_directory(const char* board_path) {
    struct stat st {};
    return ::stat(platform::real_path(board_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool mac_is(const uint8_t* mac, uint8_t value) {
    for (size_t i = 0; i < record::kMacSize; ++i)
        if (mac[i] != value) return false;
    return true;
}
bool mac_blank(const uint8_t* mac) { return mac_is(mac, 0x00) || mac_is(mac, 0xFF); }

// The second field of the first /proc/mounts line that names jffs2.
bool jffs2_mount_point(std::string& out) {
    FILE* f = std::fopen(platform::real_path("/proc/mounts").c_str(), "re");
    if (f == nullptr) return false;
    char* line = nullptr;
    size_t cap = 0;
    bool found = false;
    while (::getline(&line, &cap, f) != -1) {
        if (std::strstr(line, "jffs2") == nullptr) continue;
        char* save = nullptr;
        char* first = ::strtok_r(line, " \t\n", &save);
        char* second = first != nullptr ? ::strtok_r(nullptr, " \t\n", &save) : nullptr;
        if (second != nullptr) {
            out = second;
            found = true;
        }
        break;
    }
    std::free(line);
    std::fclose(f);
    return found;
}

struct Backup {
    bool valid = false;
    uint8_t record[record::kRecordSize] = {};
    uint8_t mac[record::kMacSize] = {};
};

// Phase 1: read, unshift and decode the backup; an unusable one is removed.
// Updates result with the decode's result when it ran.
Backup load_backup(int& result) {
    Backup b;
    char path[kBackupPathSize];
    GetHwidInfoFile(path);
    if (!exists(path)) return b;
    GetHwidInfoFile(path);
    uint8_t* buf = exists(path) ? static_cast<uint8_t*>(std::malloc(kImage)) : nullptr;
    FILE* f = buf != nullptr ? std::fopen(platform::real_path(path).c_str(), "rb+e") : nullptr;
    bool read_whole = f != nullptr && std::fread(buf, 1, kImage, f) == kImage;
    if (f != nullptr) std::fclose(f);
    if (!read_whole) {
        std::free(buf);
        RemoveTempHWID();
        return b;
    }
    for (size_t i = 0; i < kImage; ++i) buf[i] = static_cast<uint8_t>(buf[i] - kBackupShift);
    result = CryptoDecryptFlashData(buf, b.record);
    if (result < 0) {
        std::printf("GetTempHWID date fail%s,%d\n", "CryptoCheckHWID", 2624);
        std::free(buf);
        RemoveTempHWID();
        return b;
    }
    CryptoDirectGetMac(buf, b.mac);
    std::free(buf);
    if (mac_blank(b.mac)) {
        RemoveTempHWID();
        return b;
    }
    b.valid = true;
    return b;
}

// Encodes the stored copy and saves it as the backup.
int save_stored_copy(int line) {
    uint8_t image[kImage] = {};
    int r = CryptoEncryptFlashData(g_hwid.bytes, image);
    if (r >= 0) {
        SaveTempHWID(image);
    } else {
        log::error("crypto", line, "CryptoEncryptFlashData fail\n");
    }
    return r;
}

int restore_slot(const uint8_t* rec, int fail_line) {
    int r = SetHWIDToKQmtd(rec, record::kRecordSize);
    if (r >= 0) {
        platform::board().reboot();
        platform::board().sleep_seconds(kRebootWaitSeconds);
    } else {
        log::error("crypto", fail_line, "SetHWIDToKQmtd fail\n");
    }
    return r;
}

// Phase 3: the stored record failed to load.
int restore_failed_slot(const Backup& backup, int result) {
    uint8_t image[kImage] = {};
    GetHWIDFromKQmtd(0, image, kImage);
    if (image[0] != codec::kMagic0 || image[1] != codec::kMagic1) {
        log::error("crypto", 2837, "GetHWIDFromKQmtd HWID Failed!\n");
        return result;
    }
    if (!backup.valid) {
        uint8_t rebuilt[record::kRecordSize] = {};
        uint8_t flags[16] = {};
        CryptoDirectGetFlashData(image, rebuilt, flags);
        return restore_slot(rebuilt, 2807);
    }
    uint8_t mac1[record::kMacSize] = {};
    uint8_t mac2[record::kMacSize] = {};
    CryptoDirectGetMac(image, mac1);
    CryptoDirectGetMac2(image, mac2);
    if (std::memcmp(mac1, backup.mac, sizeof mac1) != 0 && std::memcmp(mac2, backup.mac, sizeof mac2) != 0)
        return result;  // the backup belongs to another board
    if (mac_blank(mac1)) return result;
    if (std::memcmp(backup.mac, kPlaceholderMac, sizeof kPlaceholderMac) == 0) return result;
    return restore_slot(backup.record, 2781);
}

}  // namespace

int GetHwidInfoFile(char path[kBackupPathSize]) {
    std::string mount;
    if (!is_directory(kConfigDir) && jffs2_mount_point(mount) &&
        mount.size() + 1 + std::strlen(kBackupName) < kBackupPathSize) {
        std::snprintf(path, kBackupPathSize, "%s/%s", mount.c_str(), kBackupName);
    } else {
        // The directory itself, or the default when no jffs2 mount point fits.
        std::snprintf(path, kBackupPathSize, "%s/%s", kConfigDir, kBackupName);
    }
    return 0;
}

void RemoveTempHWID() {
    char path[kBackupPathSize];
    GetHwidInfoFile(path);
    ::unlink(platform::real_path(path).c_str());
}

int SaveTempHWID(const unsigned char image[1024]) {
    char path[kBackupPathSize];
    GetHwidInfoFile(path);
    const std::string real = platform::real_path(path);
    const std::string temp = real + ".new";
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(kImage));
    if (buf == nullptr) return -1;
    for (size_t i = 0; i < kImage; ++i) buf[i] = static_cast<uint8_t>(image[i] + kBackupShift);
    FILE* f = std::fopen(temp.c_str(), "wb+e");
    if (f == nullptr) {
        std::free(buf);
        return -1;
    }
    bool ok = std::fwrite(buf, 1, kImage, f) == kImage && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    ok = std::fclose(f) == 0 && ok;
    std::free(buf);
    if (!ok || std::rename(temp.c_str(), real.c_str()) != 0) {
        ::unlink(temp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace varnik::maintenance

extern "C" int CryptoCheckHWID(void) {
    using namespace varnik;
    int result = 0;
    maintenance::Backup backup = maintenance::load_backup(result);
    const int kind = g_cryptotype;
    if (kind == record::kKindA24 || kind == record::kKindFlash) {
        if (!backup.valid) {
            result = maintenance::save_stored_copy(2855);
        } else if (std::memcmp(backup.record, g_hwid.bytes, record::kRecordSize) != 0) {
            maintenance::RemoveTempHWID();
            result = maintenance::save_stored_copy(2871);
        }
    } else if (kind == 3 || kind == record::kKindNone) {
        result = maintenance::restore_failed_slot(backup, result);
    }
    return result;
}
