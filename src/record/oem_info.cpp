// The OEM information file: 128 bytes in the record's layout, of which only
// the override fields 212, 213 and 214 mean anything. Start-up lays their
// non-zero values over the working copy; a file whose three fields are all
// zero is not kept at all.
//
// A rewrite goes to a temporary file in the same directory, is synced, and
// is renamed over the old file. A failure on the way therefore leaves the
// previous overrides in force instead of losing them all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "platform/platform.h"
#include "record/layout.h"
#include "varnik/varnik.h"

namespace varnik::record {

namespace {

constexpr const char* kOemInfoPath = "/mnt/mtd/Config/_infoSpecial";
constexpr const char* kOemInfoTempPath = "/mnt/mtd/Config/_infoSpecial.tmp";
constexpr const char* kOemInfoDir = "/mnt/mtd/Config";

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void put_le16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put_le32(unsigned char* p, uint32_t v) {
    put_le16(p, v);
    put_le16(p + 2, v >> 16);
}

bool overrides_all_zero(const unsigned char* image) {
    for (size_t i = kOemIdOffset; i < kRecordSize; ++i) {
        if (image[i] != 0) return false;
    }
    return true;
}

// Makes the rename itself durable; a failure here only weakens that.
void sync_directory() {
    const int fd = ::open(platform::real_path(kOemInfoDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Writes the image to the temporary file and renames it over the file.
int replace_file(const unsigned char* image, int len) {
    const std::string tmp = platform::real_path(kOemInfoTempPath);
    std::FILE* f = std::fopen(tmp.c_str(), "wb+e");
    if (f == nullptr) {
        log::error("crypto", 2017, "fopen fail\n");
        return -1;
    }
    const size_t written = std::fwrite(image, 1, kRecordSize, f);
    // Bytes that never reached the disk count as not written.
    const bool durable = written == kRecordSize && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    const bool closed = std::fclose(f) == 0;
    if (!durable || !closed) {
        std::remove(tmp.c_str());
        log::error("crypto", 2025, "fwrite fail ret[%d], len + 4[%d]\n",
                   written == kRecordSize && !durable ? 0 : static_cast<int>(written),
                   static_cast<int>(static_cast<unsigned>(len) + 4u));
        return -1;
    }
    if (std::rename(tmp.c_str(), platform::real_path(kOemInfoPath).c_str()) != 0) {
        std::remove(tmp.c_str());
        log::error("crypto", 1979, "Can't remove %s\n", kOemInfoPath);
        return -1;
    }
    sync_directory();
    return 0;
}

}  // namespace

}  // namespace varnik::record

extern "C" {

int CryptoBurnOEMInfo(int kind, const void* value, int len) {
    using namespace varnik::record;
    using varnik::log::error;
    if (kind == 1) {
        error("crypto", 1937, "BURN_OEM_ID not func!\n");
        return -1;
    }
    if (kind != 2 && kind != 3 && kind != 4) return -1;

    const std::string path = varnik::platform::real_path(kOemInfoPath);
    unsigned char image[kRecordSize] = {};
    const bool had_file = exists(path);
    if (had_file) {
        std::FILE* f = std::fopen(path.c_str(), "rb+e");
        if (f == nullptr) {
            error("crypto", 1963, "fopen fail\n");
            std::remove(path.c_str());
            return -1;
        }
        const size_t got = std::fread(image, 1, kRecordSize, f);
        std::fclose(f);
        if (got != kRecordSize) {
            // A file of the wrong size holds nothing trustworthy.
            std::remove(path.c_str());
            error("crypto", 1972, "fread fail, ret[%d], 128\n", static_cast<int>(got));
            return -1;
        }
    }

    // Values arrive most significant byte first and are stored little-endian.
    unsigned char b[4];
    std::memcpy(b, value, sizeof b);
    switch (kind) {
        case 2:
            put_le16(image + kField213Offset, uint32_t{b[0]} << 8 | b[1]);
            break;
        case 3:
            put_le32(image + kField214Offset,
                     uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
            break;
        case 4:
            put_le16(image + kOemIdOffset, uint32_t{b[0]} << 8 | b[1]);
            put_le16(image + kField213Offset, uint32_t{b[2]} << 8 | b[3]);
            put_le32(image + kField214Offset, 0);
            break;
    }

    if (overrides_all_zero(image)) {
        // No overrides at all: the file does not exist.
        if (had_file && std::remove(path.c_str()) != 0) {
            error("crypto", 1979, "Can't remove %s\n", kOemInfoPath);
            return -1;
        }
        return 0;
    }
    return replace_file(image, len);
}

int CryptoGetDevInfo(void* buf) {
    using namespace varnik::record;
    std::memset(buf, 0, kRecordSize);
    const std::string path = varnik::platform::real_path(kOemInfoPath);
    if (!exists(path)) return -1;
    std::FILE* f = std::fopen(path.c_str(), "rb+e");
    if (f == nullptr) {
        varnik::log::error("crypto", 2044, "fopen fail\n");
        return -1;
    }
    const size_t got = std::fread(buf, 1, kRecordSize, f);
    std::fclose(f);
    if (got != kRecordSize) {
        std::memset(buf, 0, kRecordSize);
        varnik::log::error("crypto", 2052, "fread fail, ret[%d], sizeof(DVR_HWINFO)[%d]\n",
                           static_cast<int>(got), static_cast<int>(kRecordSize));
        return -1;
    }
    return 0;
}

}  // extern "C"
