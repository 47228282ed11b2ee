#include "flash/slot_writer.h"

#include <fcntl.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "flash/requests.h"
#include "flash/slot_reader.h"
#include "platform/platform.h"
#include "record/process_lock.h"
#include "varnik/varnik.h"

namespace varnik::flash {

BlockGeometry block_geometry(uint32_t area_end, uint32_t block, uint32_t distance) {
    BlockGeometry g{};
    if (block == 0) return {true, 0, -1};
    const int64_t e = area_end;
    const int64_t b = block;
    g.aligned = area_end % block == 0;
    const int64_t block_end = g.aligned ? e : (e / b + 1) * b;
    g.start = block_end - b;
    g.offset = e - g.start - distance;
    return g;
}

namespace {

constexpr const char* kUnit = "crypto";

pthread_mutex_t g_rewrite_mutex = PTHREAD_MUTEX_INITIALIZER;

// The writer's own hold on the process lock logs nothing: its callers log
// their own lock failures, and a write without the lock file still runs.
constexpr record::LockLines kQuietLock{nullptr, 0, 0, 0};

// Line numbers of the messages that differ between the aligned and the
// unaligned case.
struct Lines {
    int lseek_block, read, lseek_copy, erase, lseek_write, write;
};
constexpr Lines kAligned{948, 955, 965, 982, 989, 1017};
constexpr Lines kUnaligned{1031, 1038, 1047, 1063, 1070, 1081};

bool seek(int fd, int64_t at) {
    return at >= 0 &&
           platform::board().dev_lseek(fd, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(at);
}

bool erase(int fd, const FlashRegion& region) {
    FlashRegion arg = region;
    return platform::board().dev_ioctl(fd, kMemErase64, &arg) != -1;
}

bool write_block(int fd, const uint8_t* block, uint32_t size) {
    return platform::board().dev_write(fd, block, size) == static_cast<ssize_t>(size);
}

int rewrite(uint32_t kind, const uint8_t* slot, uint32_t slot_len) {
    const uint32_t distance = slot_distance(kind);
    UbootInfo info{};
    switch (locate_area(&info)) {
        case Located::ok:
            break;
        case Located::fallback_failed:
            log::error(kUnit, 807, "GetUbootInfo fail\n");
            return -1;
        case Located::fallback_failed_unreadable:
            log::error(kUnit, 819, "GetUbootInfo fail\n");
            return -1;
        case Located::lookup_failed:
            return -1;
    }
    info.slotDistance = distance;
    const bool nand = static_cast<int32_t>(info.eBootType) == kBootNand;
    const bool mtd = static_cast<int32_t>(info.eBootType) != kBootEmmc;
    const uint32_t size = info.eraseSize;

    // On NAND the good-block search decides E, always at a block end.
    BlockGeometry g = nand ? BlockGeometry{true, 0, static_cast<int64_t>(size) - distance}
                           : block_geometry(info.areaEnd, size, distance);
    // A slot that would begin before its erase block is refused before the
    // device is touched.
    if (g.offset < 0) return -1;

    auto* block = static_cast<uint8_t*>(std::malloc(size));
    if (block == nullptr) {
        log::error(kUnit, 866, "malloc fail\n");
        return -1;
    }
    std::memset(block, 0xFF, size);

    char path[32];
    device_path(info, path);
    auto& board = platform::board();
    int fd = board.dev_open(path, O_RDWR);
    if (fd < 0) {
        std::free(block);
        log::error(kUnit, 902, "open fail\n");
        return -1;
    }
    Flash_GetLockVersionV2(fd);
    if (nand) {
        if (find_good_block(fd, &info) != 0) {
            board.dev_close(fd);
            std::free(block);
            return -1;
        }
        g = block_geometry(info.areaEnd, size, distance);
    }
    const Lines& lines = g.aligned ? kAligned : kUnaligned;
    const FlashRegion region{static_cast<uint64_t>(g.start), size};

    if (!seek(fd, g.start)) {
        board.dev_close(fd);
        std::free(block);
        log::error(kUnit, lines.lseek_block, "lseek fail\n");
        return -1;
    }
    if (board.dev_read(fd, block, size) != static_cast<ssize_t>(size)) {
        std::free(block);
        board.dev_close(fd);
        log::error(kUnit, lines.read, "read fail\n");
        return -1;
    }
    std::memcpy(block + g.offset, slot, slot_len);
    if (!seek(fd, g.start)) {
        board.dev_close(fd);
        std::free(block);
        log::error(kUnit, lines.lseek_copy, "lseek fail\n");
        return -1;
    }

    Flash_UnLock(fd, region.start, region.length);
    int result = 0;
    if (mtd && !erase(fd, region)) {
        log::error(kUnit, lines.erase, "MEMERASE fail\n");
        result = -1;
    }
    if (!seek(fd, g.start)) log::error(kUnit, lines.lseek_write, "lseek fail\n");
    if (!write_block(fd, block, size)) {
        if (g.aligned && mtd && !erase(fd, region)) {
            log::error(kUnit, 1003, "MEMERASE fail\n");
            result = -1;
        }
        seek(fd, g.start);
        if (!write_block(fd, block, size)) {
            Flash_Lock(fd, region.start, region.length);
            board.dev_close(fd);
            std::free(block);
            log::error(kUnit, lines.write, "write fail\n");
            return -1;
        }
    }
    Flash_Lock(fd, region.start, region.length);

    auto* back = static_cast<uint8_t*>(std::malloc(size));
    if (back == nullptr) {
        std::free(block);
        board.dev_close(fd);
        return -1;
    }
    std::memset(back, 0xFF, size);
    seek(fd, g.start);
    if (board.dev_read(fd, back, size) != static_cast<ssize_t>(size)) {
        board.dev_close(fd);
        std::free(block);
        std::free(back);
        return -1;
    }
    // The whole block: a write that reached only part of it is a failure.
    if (std::memcmp(back, block, size) != 0) {
        board.dev_close(fd);
        std::free(block);
        std::free(back);
        log::error(kUnit, 1113, "memcmp write eer fail!\n");
        return -1;
    }
    std::free(block);
    std::free(back);
    board.dev_fsync(fd);
    board.dev_close(fd);
    return result;
}

}  // namespace

AreaGuard::Mutex::Mutex() { pthread_mutex_lock(&g_rewrite_mutex); }
AreaGuard::Mutex::~Mutex() { pthread_mutex_unlock(&g_rewrite_mutex); }
AreaGuard::AreaGuard() : process_(kQuietLock) {}

}  // namespace varnik::flash

using namespace varnik::flash;

extern "C" {

int SetHWIDDateToKQmtdByType(uint32_t kind, const void* data, uint32_t len) {
    // Data longer than its slot would run into the next slot (kind 2 into
    // the record image); an unknown kind has no place at all.
    if (slot_distance(kind) == 0 || data == nullptr) return -1;
    if ((kind == kSlotSpare && len > kSpareSlotSize) || (kind == kSlotExtended && len > kExtendedSlotSize)) {
        return -1;
    }
    uint8_t slot[kImageSlotSize] = {};
    uint32_t slot_len = len;
    if (kind == kSlotImage) {
        if (CryptoEncryptFlashData(static_cast<const unsigned char*>(data), slot) != 0) {
            std::printf("CryptoEncryptFlashData,%d fail!\n", 782);
            return -1;
        }
        slot_len = kImageSlotSize;
    } else {
        std::memcpy(slot, data, len);
    }
    AreaGuard guard;
    return rewrite(kind, slot, slot_len);
}

int SetHWIDToKQmtd(const void* record, uint32_t len) {
    return SetHWIDDateToKQmtdByType(kSlotImage, record, len);
}

}  // extern "C"
