// SPDX-License-Identifier: MIT
#include "flash/flash_lock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "flash/requests.h"
#include "platform/platform.h"
#include "varnik/varnik.h"

namespace {

// Decided afresh by every version query; unguarded, the slot writer keeps
// its callers apart.
int32_t g_bFlaskLockSupported = 0;
uint64_t g_RandomPasswd = 0;

constexpr const char* kUnit = "flashLock";
// Lines of the lock's messages.
constexpr int kLockVersionLine = 45;  // "KQMTD_GETLOCKVERSION Failed"
constexpr int kNoDeviceLine = 63;     // "Failed fd:%d <=0!"
constexpr int kSetPasswdLine = 77;    // "KQ_MTDSETPASSWD Failed"
constexpr int kCheckPasswdLine = 89;  // "KQ_MTDCHECKPASSWD Failed"
constexpr int kUnlockLine = 108;      // "ioctl Flash_UnLock Failed!"
constexpr int kLockLine = 127;        // "ioctl Flash_Lock Failed!"

bool request(int fd, unsigned long code, void* arg) {
    return varnik::platform::board().dev_ioctl(fd, code, arg) >= 0;
}

}  // namespace

namespace varnik::flash {

int32_t lock_supported() { return g_bFlaskLockSupported; }
uint64_t lock_password() { return g_RandomPasswd; }

}  // namespace varnik::flash

using namespace varnik::flash;

extern "C" {

uint32_t Flash_GetLockVersionV2(int fd) {
    // The request's size field says 8 bytes although the driver answers a
    // 32-bit word: give it 8 so that a driver going by the size field cannot
    // write past the word.
    uint8_t answer[8] = {};
    if (request(fd, KQMTD_GETLOCKVERSION, answer)) {
        uint32_t version;
        std::memcpy(&version, answer, sizeof version);
        (void)std::fprintf(stderr, "LibVarnik : at Flash_getLockVersion() version:0x%x!\n", version);
        g_bFlaskLockSupported = 1;
        return version;
    }
    g_bFlaskLockSupported = 0;
    varnik::log::error(kUnit, kLockVersionLine, "at Flash_setPasswdByFd() KQMTD_GETLOCKVERSION Failed\n");
    return 0;
}

int Flash_UnLock(int fd, uint64_t start, uint64_t length) {
    if (g_bFlaskLockSupported == 0 || length == 0) return 0;
    if (fd > 0) {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        g_RandomPasswd = static_cast<uint32_t>(std::rand());
        uint32_t passwd = static_cast<uint32_t>(g_RandomPasswd);
        if (!request(fd, KQ_MTDSETPASSWD, &passwd)) {
            varnik::log::error(kUnit, kSetPasswdLine, "at Flash_setPasswdByFd() KQ_MTDSETPASSWD Failed\n");
        }
    } else {
        varnik::log::error(kUnit, kNoDeviceLine, "at Flash_setPasswdByFd() Failed fd:%d <=0!\n", fd);
    }
    uint32_t check = static_cast<uint32_t>(g_RandomPasswd);
    if (!request(fd, KQ_MTDCHECKPASSWD, &check)) {
        varnik::log::error(kUnit, kCheckPasswdLine, "at Flash_checkPasswd() KQ_MTDCHECKPASSWD Failed\n");
    }
    FlashRegion region{start, length};
    if (!request(fd, KQ_MTDUNLOCK, &region)) {
        varnik::log::error(kUnit, kUnlockLine, "at FlashLock_t() ioctl Flash_UnLock Failed!\n");
        return -1;
    }
    return 1;
}

int Flash_Lock(int fd, uint64_t start, uint64_t length) {
    if (g_bFlaskLockSupported == 0 || length == 0) return 0;
    FlashRegion region{start, length};
    if (!request(fd, KQ_MTDLOCK, &region)) {
        varnik::log::error(kUnit, kLockLine, "at FlashLock_t() ioctl Flash_Lock Failed!\n");
        return -1;
    }
    uint32_t none = 0;
    if (!request(fd, KQ_MTDCHECKPASSWD, &none)) {
        varnik::log::error(kUnit, kCheckPasswdLine, "at Flash_checkPasswd() KQ_MTDCHECKPASSWD Failed\n");
    }
    return 1;
}

}  // extern "C"
