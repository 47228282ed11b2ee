// SPDX-License-Identifier: MIT
#include "flash/slot_reader.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "codec/format.h"
#include "common/log.h"
#include "flash/requests.h"
#include "flash/slot_writer.h"
#include "platform/platform.h"
#include "record/state.h"
#include "varnik/varnik.h"

namespace varnik::flash {

int find_good_block(int fd, UbootInfo* info) {
    const uint32_t block = info->eraseSize;
    const uint32_t blocks = block == 0 ? 0 : info->partSize / block;
    uint64_t address = 0;
    uint32_t bad = 0;
    uint32_t end = 0;
    for (;;) {
        if (bad >= blocks) return -1;
        end += block;
        int answer = platform::board().dev_ioctl(fd, kMemGetBadBlock, &address);
        if (answer > 0) {
            ++bad;
            std::printf("FlashAddr: 0x%llX is <Bad Block, Skip>.\n",
                        static_cast<unsigned long long>(address));
            address += block;
            continue;
        }
        if (answer < 0) {
            std::printf("<MEMGETBADBLOCK> Failed, Addr:0x%llX, Err: %s!\n",
                        static_cast<unsigned long long>(address), std::strerror(errno));
            return -1;
        }
        end = static_cast<uint32_t>(address + block);
        break;
    }
    info->areaEnd = end;
    info->position = end;
    return 0;
}

}  // namespace varnik::flash

using namespace varnik::flash;
using varnik::platform::board;

extern "C" {

namespace {

// A flash device open for reading, closed when it goes.
struct DeviceReader {
    int fd = -1;
    DeviceReader(const DeviceReader&) = delete;
    DeviceReader& operator=(const DeviceReader&) = delete;
    explicit DeviceReader(const UbootInfo& info) {
        char path[kDevicePathSize];
        device_path(info, path);
        fd = board().dev_open(path, O_RDONLY);
        if (fd < 0) fd = board().dev_open("/dev/mtd/mtd0", O_RDONLY);
    }
    ~DeviceReader() {
        if (fd >= 0) board().dev_close(fd);
    }
};

// Lines of the read's messages.
constexpr int kReadFailedLine = 696;    // "Read %s Failed" (unit "crypto")
constexpr int kDecodeFailedLine = 725;  // "CryptoDecryptFlashData:%s,%d fail!"

// Reads len bytes of the slot `distance` before the area end (found by the
// good-block search on NAND): 0, or -1.
int read_slot_bytes(UbootInfo& info, uint32_t distance, unsigned char* buf, int len) {
    const DeviceReader dev(info);
    if (dev.fd < 0) return -1;
    const FlashMedium* medium = find_medium(static_cast<int32_t>(info.eBootType));
    if (medium != nullptr && medium->good_block_search && find_good_block(dev.fd, &info) != 0) return -1;
    // A slot that would start before the device cannot be read.
    if (info.areaEnd < distance) return -1;
    const off_t at = static_cast<off_t>(info.areaEnd - distance);
    if (board().dev_lseek(dev.fd, at, SEEK_SET) != at) return -1;
    if (board().dev_read(dev.fd, buf, static_cast<size_t>(len)) != static_cast<ssize_t>(len)) {
        varnik::log::error(varnik::log::kCryptoUnit, kReadFailedLine, "Read %s Failed\n", "/dev/mtd0");
        return -1;
    }
    return 0;
}

// Decodes the record image slot's bytes into the stored record; with flag 1
// a blank or damaged image still makes flash the storage.
int load_image(int flag, const unsigned char* buf) {
    const bool magic = buf[0] == varnik::codec::kMagic0 && buf[1] == varnik::codec::kMagic1;
    if (flag == 1) {
        g_cryptotype = varnik::record::kKindFlash;
        if (!magic) return 0;
    } else if (!magic) {
        std::printf("\nflash read buf[0]=[%x], buf[1]=[%x],fail!\n", buf[0], buf[1]);
        return -1;
    }
    if (CryptoDecryptFlashData(buf, g_hwid.bytes) != 0) {
        std::printf("CryptoDecryptFlashData:%s,%d fail!\n", "GetHWIDDateFromKQmtdByType", kDecodeFailedLine);
        return flag == 1 ? 0 : -1;
    }
    g_cryptotype = varnik::record::kKindFlash;
    return 0;
}

}  // namespace

int GetHWIDDateFromKQmtdByType(int flag, uint32_t kind, unsigned char* buf, int len) {
    const uint32_t distance = slot_distance(kind);
    // An unknown kind, a negative length or an image buffer shorter than the
    // image (the decoder reads all 1024 bytes) is refused before anything.
    if (distance == 0 || buf == nullptr || len < 0) return -1;
    std::memset(buf, 0, static_cast<size_t>(len));
    if (kind == kSlotImage && len < static_cast<int>(kImageSlotSize)) return -1;

    // No rewrite of the block (by a burn, the health check or an
    // extended-slot write, of this process or another) runs during the read.
    AreaGuard guard(AreaGuard::Access::read);
    UbootInfo info{};
    if (locate_area(&info) != Located::ok) return -1;
    info.slotDistance = distance;
    if (read_slot_bytes(info, distance, buf, len) != 0) return -1;
    return kind == kSlotImage ? load_image(flag, buf) : 0;
}

int GetHWIDFromKQmtd(int flag, unsigned char* buf, uint32_t len) {
    if (len > static_cast<uint32_t>(std::numeric_limits<int>::max())) return -1;
    return GetHWIDDateFromKQmtdByType(flag, kSlotImage, buf, static_cast<int>(len));
}

}  // extern "C"
