// SPDX-License-Identifier: MIT
#include "record/state.h"

#include <cstring>

extern "C" {
DVR_HWINFO g_hwid;
DVR_HWINFO g_dvr_hwinfo;
// Starts as kKindNone, so storage_kind_name gives "none" and SystemGetBurnInfo answers -1 until a
// kind is set.
int32_t g_cryptotype = -1;
DVR_HWINFO g_kqhwid;
}

pthread_mutex_t Ver_Mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t Crypto_Mutex = PTHREAD_MUTEX_INITIALIZER;

// NOLINTBEGIN(readability-magic-numbers): the layout the host compiles against
static_assert(sizeof(DVR_HWINFO) == 128);
static_assert(offsetof(HWID_INFO, hwinfo) == 0);
static_assert(offsetof(HWID_INFO, reserved) == 128);
static_assert(offsetof(HWID_INFO, cryptotype) == 136);
static_assert(sizeof(HWID_INFO) == 140);
// NOLINTEND(readability-magic-numbers)

namespace varnik::record {

namespace {
// The log table holds exactly three names of eight bytes each.
constexpr char kKindNames[3][8] = {"a88", "a24", "flash"};
}  // namespace

// The range check comes before the index, so -1 and 3 give "none" and never read outside the
// table.
const char* storage_kind_name(int kind) { return kind >= 0 && kind <= 2 ? kKindNames[kind] : "none"; }

}  // namespace varnik::record

extern "C" {

int set_crypto_temp_hwid(const void* rec, int len) {
    // Lengths outside 0-128 copy nothing: the working copy is never overrun.
    pthread_mutex_lock(&Ver_Mutex);
    // The sign test must precede the cast to size_t. A shorter record replaces only the first len
    // bytes; with len 100, bytes 100 to 127 keep their old values.
    if (rec != nullptr && len > 0 && len <= static_cast<int>(sizeof g_dvr_hwinfo)) {
        std::memcpy(g_dvr_hwinfo.bytes, rec, static_cast<size_t>(len));
    }
    pthread_mutex_unlock(&Ver_Mutex);
    return 0;
}

int ver_mutex_lock(void) { return pthread_mutex_lock(&Ver_Mutex); }
int ver_mutex_unlock(void) { return pthread_mutex_unlock(&Ver_Mutex); }

int CryptoGetHWIDInfo(HWID_INFO* info) {
    if (info == nullptr) return 0;
    info->reserved = 0;
    // info->hwinfo is left as the caller had it, so a caller that reads it must clear it first.
    info->cryptotype = g_cryptotype;
    return 0;
}

int CryptoSetHWIDInfo(const HWID_INFO* info) {
    if (info == nullptr) return 0;
    g_cryptotype = info->cryptotype;
    // This fills the stored copy g_hwid. The working copy that queries read does not change here.
    std::memcpy(g_hwid.bytes, info->hwinfo.bytes, sizeof g_hwid);
    return 0;
}

// These six ignore their arguments: the first four answer 0, the last two -1.
int dvr_info_version(...) { return 0; }
int switch_audio_ch4(...) { return 0; }
int VideoSwitchTVMonitor(...) { return 0; }
int get_hwinfo_function(...) { return 0; }
int test_dvrid(...) { return -1; }
int __dvr_info_init(...) { return -1; }

}  // extern "C"
