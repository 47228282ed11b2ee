// SPDX-License-Identifier: MIT
// The OEM information file: 128 bytes in the record's layout, of which only
// the override fields 212, 213 and 214 mean anything. Start-up lays their
// non-zero values over the working copy; a file whose three fields are all
// zero is not kept at all.
//
// A rewrite goes through the platform's atomic file writer (a temporary
// file in the same directory, synced, renamed over the old file). A failure
// on the way therefore leaves the previous overrides in force instead of
// losing them all.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/log.h"
#include "platform/platform.h"
#include "record/config_files.h"
#include "record/layout.h"
#include "record/process_lock.h"
#include "varnik/varnik.h"

namespace varnik::record {

namespace {

// Line numbers of the messages (unit "crypto").
constexpr int kReplaceOpenLine = 2017;  // "fopen fail" of a replace
constexpr int kRemoveLine = 1979;       // "Can't remove"
constexpr int kReplaceWriteLine = 2025;
constexpr int kReadOpenLine = 1963;  // "fopen fail" of the burn's read
constexpr int kReadSizeLine = 1972;
constexpr int kOemIdKindLine = 1937;    // "BURN_OEM_ID not func!"
constexpr int kDevInfoOpenLine = 2044;  // "fopen fail" of CryptoGetDevInfo
constexpr int kDevInfoSizeLine = 2052;

// Whether the file may be there: a look that fails is no proof of its
// absence (taken for it, a burn would start from zeros and drop the other
// overrides), so the read decides.
bool may_exist(const char* board_path) {
    return platform::board().file_kind(board_path) != platform::FileKind::absent;
}

bool overrides_all_zero(const unsigned char* image) {
    for (size_t i = kOemIdOffset; i < kRecordSize; ++i) {
        if (image[i] != 0) return false;
    }
    return true;
}

// Replaces the file with the image. The writer reports errno only; the
// log names the step the way the system always has: a file that cannot be
// made, one that could not be written whole, or one that could not take
// the old file's place.
int replace_file(const unsigned char* image, int len) {
    if (platform::board().file_replace(kOemInfoPath, image, kRecordSize) == 0) return 0;
    switch (errno) {
        case EACCES:
        case EROFS:
        case ENOENT:
        case ENOTDIR:
        case EEXIST:
        case ELOOP:
        case EMFILE:
        case ENFILE:
            log::error(log::kCryptoUnit, kReplaceOpenLine, "fopen fail\n");
            break;
        case EISDIR:
        case EXDEV:
        case EBUSY:
            log::error(log::kCryptoUnit, kRemoveLine, "Can't remove %s\n", kOemInfoPath);
            break;
        default:
            log::error(log::kCryptoUnit, kReplaceWriteLine, "fwrite fail ret[%d], len + 4[%d]\n", 0,
                       static_cast<int>(static_cast<unsigned>(len) + 4u));
            break;
    }
    return -1;
}

}  // namespace

}  // namespace varnik::record

extern "C" {

namespace {

// Reads the OEM file into image when it exists: 1 read, 0 none, -1 a file
// that cannot be read or is of the wrong size (logged, removed).
int read_oem_file(unsigned char (&image)[varnik::record::kRecordSize]) {
    using namespace varnik::record;
    using varnik::log::error;
    if (!may_exist(kOemInfoPath)) return 0;
    const ssize_t got = varnik::platform::board().file_read(kOemInfoPath, image, kRecordSize);
    if (got < 0) {
        error(varnik::log::kCryptoUnit, kReadOpenLine, "fopen fail\n");
        varnik::platform::board().file_remove(kOemInfoPath);
        return -1;
    }
    if (got != static_cast<ssize_t>(kRecordSize)) {
        // A file of the wrong size holds nothing trustworthy.
        varnik::platform::board().file_remove(kOemInfoPath);
        error(varnik::log::kCryptoUnit, kReadSizeLine, "fread fail, ret[%d], 128\n", static_cast<int>(got));
        return -1;
    }
    return 1;
}

// Lays a value of one kind into the image. Values arrive most significant
// byte first and are stored little-endian.
void set_override(unsigned char* image, int kind, const void* value) {
    using namespace varnik::record;
    unsigned char b[4];
    std::memcpy(b, value, sizeof b);
    switch (kind) {
        case 2:
            varnik::bytes::store_le16(image + kField213Offset, varnik::bytes::load_be16(b));
            break;
        case 3:
            varnik::bytes::store_le32(image + kField214Offset, varnik::bytes::load_be32(b));
            break;
        case 4:
            varnik::bytes::store_le16(image + kOemIdOffset, varnik::bytes::load_be16(b));
            varnik::bytes::store_le16(image + kField213Offset, varnik::bytes::load_be16(b + 2));
            varnik::bytes::store_le32(image + kField214Offset, 0);
            break;
        default:
            break;
    }
}

}  // namespace

int CryptoBurnOEMInfo(int kind, const void* value, int len) {
    using namespace varnik::record;
    using varnik::log::error;
    if (kind == 1) {
        error(varnik::log::kCryptoUnit, kOemIdKindLine, "BURN_OEM_ID not func!\n");
        return -1;
    }
    if (kind != 2 && kind != 3 && kind != 4) return -1;
    // One read-modify-write at a time, between threads and processes: two at
    // once would each write the file from what they read, and one of the
    // changes would be lost while its call returned 0.
    // Without the library's lock file the process lock stands in for the
    // byte (as for the block guard); without either the call does not run.
    const ByteGuard guard(kOemFileByte, F_WRLCK);
    std::optional<ProcessLock> fallback;
    if (!guard.held()) {
        note_library_lock_file_unusable(guard.error());
        if (!process_lock_held_here()) {
            fallback.emplace(LockLines{nullptr, 0, 0, 0}, varnik::platform::OnSignal::retry);
            if (!fallback->held()) return -1;
        }
    }

    unsigned char image[kRecordSize] = {};
    const int had_file = read_oem_file(image);
    if (had_file < 0) return -1;
    set_override(image, kind, value);
    if (overrides_all_zero(image)) {
        // No overrides at all: the file does not exist.
        if (had_file == 1 && varnik::platform::board().file_remove(kOemInfoPath) != 0) {
            error(varnik::log::kCryptoUnit, kRemoveLine, "Can't remove %s\n", kOemInfoPath);
            return -1;
        }
        return 0;
    }
    return replace_file(image, len);
}

int CryptoGetDevInfo(void* buf) {
    using namespace varnik::record;
    std::memset(buf, 0, kRecordSize);
    if (!may_exist(kOemInfoPath)) return -1;
    const ssize_t got = varnik::platform::board().file_read(kOemInfoPath, buf, kRecordSize);
    if (got < 0) {
        varnik::log::error(varnik::log::kCryptoUnit, kDevInfoOpenLine, "fopen fail\n");
        return -1;
    }
    if (got != static_cast<ssize_t>(kRecordSize)) {
        std::memset(buf, 0, kRecordSize);
        varnik::log::error(varnik::log::kCryptoUnit, kDevInfoSizeLine,
                           "fread fail, ret[%d], sizeof(DVR_HWINFO)[%d]\n", static_cast<int>(got),
                           static_cast<int>(kRecordSize));
        return -1;
    }
    return 0;
}

}  // extern "C"
