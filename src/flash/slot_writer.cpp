// SPDX-License-Identifier: MIT
// Writing one slot of the identity area.
//
// Flash is erased and programmed in whole erase blocks, and the three slots
// share their block with each other and with whatever else the partition
// keeps there (a boot environment, say). So a write is a read-modify-write
// of the one block that holds the area end, and it is write-ahead:
//
//   1. locate the area and work out the block (S, B) and the slot's offset;
//   2. open the device, ask for the lock driver, find the good block (NAND);
//   3. complete a rewrite that an earlier cut left behind (its redo copy);
//   4. read the block and lay the slot bytes into a copy of it;
//   5. save that new block as the redo copy in the configuration filesystem;
//   6. unlock, erase (MTD only), program the block whole, lock;
//   7. read it back from the medium and compare the whole block;
//   8. remove the redo copy.
//
// A power cut anywhere from step 6 on leaves the redo copy, and the next
// start (or the next writer, at step 3) programs the block again from it.
// A failed erase is never followed by a program, since programming only
// clears bits and would leave neither the old nor the new bytes. A call that
// returns -1 leaves the old block: it is put back from the buffer read in
// step 4 (and, until that worked, the redo copy holds the old block). When
// the configuration filesystem cannot take the redo copy (full, read-only)
// the write goes on without it, as it always could, and says so.
//
// Two rewrites of the block must never overlap, or the later one restores
// the earlier one's old bytes from its own copy. Every rewrite holds the
// block guard (AreaGuard) for writing; slot reads hold it for reading.
#include "flash/slot_writer.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/crc32.h"
#include "codec/image.h"
#include "common/log.h"
#include "flash/redo.h"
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

bool g_write_ahead = true;

// Line numbers of the messages that differ between the aligned and the
// unaligned case.
struct Lines {
    int lseek_block, read, lseek_copy, erase, lseek_write, write;
};
constexpr Lines kAligned{948, 955, 965, 982, 989, 1017};
constexpr Lines kUnaligned{1031, 1038, 1047, 1063, 1070, 1081};
constexpr int kRetryEraseLine = 1003;
constexpr int kMallocLine = 866;
constexpr int kOpenLine = 902;
constexpr int kCompareLine = 1113;
// Lines of the write-ahead copy and of the medium's sync.
constexpr int kSyncLine = 1115;
constexpr int kRedoNotSavedLine = 1121;
constexpr int kRedoTornLine = 1123;
constexpr int kRedoForeignLine = 1125;
constexpr int kRedoReplayedLine = 1127;
constexpr int kRolledBackLine = 1129;
constexpr int kRollBackPendingLine = 1131;

// The three slots lie in the 2048 bytes before the area end.
constexpr uint32_t kAreaSpan = 2048;

// Alignment that a read straight from a block device (O_DIRECT) needs.
constexpr size_t kBufferAlign = 4096;

enum class Programmed { ok, erase_failed, write_failed, not_verified };

// One rewrite of the identity area's erase block. Every step logs its own
// failure; the destructor is the one place that releases the device and the
// buffers, whatever step ended the call.
class BlockRewrite {
public:
    explicit BlockRewrite(uint32_t kind) : distance_(slot_distance(kind)) {}
    ~BlockRewrite() {
        if (fd_ >= 0) platform::board().dev_close(fd_);
        std::free(old_);
        std::free(new_);
        std::free(back_);
    }
    BlockRewrite(const BlockRewrite&) = delete;
    BlockRewrite& operator=(const BlockRewrite&) = delete;

    // Step 1: where the area lies, on which device, and the block's size.
    bool locate() {
        switch (locate_area(&info_)) {
            case Located::ok:
                break;
            case Located::fallback_failed:
                log::error(kUnit, 807, "GetUbootInfo fail\n");
                return false;
            case Located::fallback_failed_unreadable:
                log::error(kUnit, 819, "GetUbootInfo fail\n");
                return false;
            case Located::lookup_failed:
                return false;
        }
        info_.slotDistance = distance_;
        const FlashMedium* medium = find_medium(static_cast<int32_t>(info_.eBootType));
        if (medium == nullptr) return false;
        nand_ = medium->good_block_search;
        mtd_ = !medium->page_cache;
        erase_ = medium->erase_needed;
        size_ = info_.eraseSize;
        device_path(info_, path_);
        // On NAND the good-block search decides E, always at a block end.
        geometry_ = nand_ ? BlockGeometry{true, 0, static_cast<int64_t>(size_) - distance_}
                          : block_geometry(info_.areaEnd, size_, distance_);
        // A slot that would begin before its erase block is refused before the
        // device is touched.
        return geometry_.offset >= 0;
    }

    // Step 2: buffers for the block as it is, as it will be, and as it reads
    // back; the device, the lock driver's answer, and on NAND the good block.
    bool open() {
        old_ = allocate();
        new_ = allocate();
        back_ = allocate();
        if (old_ == nullptr || new_ == nullptr || back_ == nullptr) {
            log::error(kUnit, kMallocLine, "malloc fail\n");
            return false;
        }
        fd_ = platform::board().dev_open(path_, O_RDWR);
        if (fd_ < 0) {
            log::error(kUnit, kOpenLine, "open fail\n");
            return false;
        }
        Flash_GetLockVersionV2(fd_);
        if (nand_) {
            if (find_good_block(fd_, &info_) != 0) return false;
            geometry_ = block_geometry(info_.areaEnd, size_, distance_);
        }
        lines_ = geometry_.aligned ? &kAligned : &kUnaligned;
        return true;
    }

    // Step 3: a redo copy left by a cut rewrite of this block is completed
    // before anything else reads the block. False when it could not be
    // completed now (the copy stays for the next try).
    bool complete_pending() {
        if (!g_write_ahead || !redo_present()) return true;
        RedoHeader h{};
        switch (load_redo(size_, h, new_)) {
            case RedoState::none:
                return true;
            case RedoState::torn:
                // Cut while it was written, so the flash was never touched.
                log::error(kUnit, kRedoTornLine, "torn redo copy removed\n");
                remove_redo();
                return true;
            case RedoState::ok:
                break;
        }
        const bool this_device = std::strcmp(h.device, path_) == 0 && h.size == size_;
        // On NAND a block that went bad since moves the area to the next good
        // block; the copy goes there whole.
        const bool moved =
            nand_ && this_device && h.offset < static_cast<uint64_t>(start()) && is_bad(h.offset);
        if (!this_device || (h.offset != static_cast<uint64_t>(start()) && !moved)) {
            log::error(kUnit, kRedoForeignLine, "redo copy for another block removed\n");
            remove_redo();
            return true;
        }
        if (!read_into(old_)) return false;
        if (kqcrc32(0, old_, size_) == h.new_crc && std::memcmp(old_, new_, size_) == 0) {
            remove_redo();  // the cut came after the block was complete
            return true;
        }
        if (!moved && holds_other_board(h)) {
            log::error(kUnit, kRedoForeignLine, "redo copy of another board removed\n");
            remove_redo();
            return true;
        }
        // Bytes outside the identity area come from the copy only where a cut
        // erased or tore them: a block that is still as it was keeps its own.
        if (!moved && kqcrc32(0, old_, size_) == h.old_crc) {
            const uint32_t end = area_end_in_block();
            const uint32_t begin = end > kAreaSpan ? end - kAreaSpan : 0;
            std::memcpy(back_, old_, size_);
            std::memcpy(back_ + begin, new_ + begin, end - begin);
            std::memcpy(new_, back_, size_);
        }
        if (program(new_) != Programmed::ok) return false;
        remove_redo();
        log::error(kUnit, kRedoReplayedLine, "redo copy written to %s\n", path_);
        return true;
    }

    // Step 4: the block as it is, and the new block with the slot laid in.
    bool read_and_patch(const uint8_t* slot, uint32_t slot_len) {
        if (!seek(start())) {
            log::error(kUnit, lines_->lseek_block, "lseek fail\n");
            return false;
        }
        if (!read_whole(old_)) {
            log::error(kUnit, lines_->read, "read fail\n");
            return false;
        }
        std::memcpy(new_, old_, size_);
        std::memcpy(new_ + geometry_.offset, slot, slot_len);
        if (!seek(start())) {
            log::error(kUnit, lines_->lseek_copy, "lseek fail\n");
            return false;
        }
        return true;
    }

    // Step 5: the new block goes durably into the configuration filesystem
    // before the first erase. Without room there the write goes on.
    void save_write_ahead() {
        if (!g_write_ahead) return;
        redo_saved_ = save_redo(header_for(old_, new_), new_) == 0;
        if (!redo_saved_)
            log::error(kUnit, kRedoNotSavedLine, "redo copy not saved (%s), writing without it\n",
                       std::strerror(errno));
    }

    // Steps 6 and 7: unlock, erase, program (one retry), lock, read back.
    Programmed program(const uint8_t* block) {
        auto& board = platform::board();
        const FlashRegion region{static_cast<uint64_t>(start()), size_};
        Flash_UnLock(fd_, region.start, region.length);
        if (erase_ && !erase(region)) {
            note(lines_->erase, "MEMERASE fail\n");
            Flash_Lock(fd_, region.start, region.length);
            return Programmed::erase_failed;
        }
        // Only logged: the descriptor stands at the block's start already
        // (the read-and-patch step left it there), so the write goes on, as
        // it always has.
        if (!seek(start())) note(lines_->lseek_write, "lseek fail\n");
        if (!write_whole(block)) {
            // What the failed write left is not erased: erase again first.
            if (erase_ && !erase(region)) {
                note(kRetryEraseLine, "MEMERASE fail\n");
                Flash_Lock(fd_, region.start, region.length);
                return Programmed::erase_failed;
            }
            seek(start());
            if (!write_whole(block)) {
                Flash_Lock(fd_, region.start, region.length);
                note(lines_->write, "write fail\n");
                return Programmed::write_failed;
            }
        }
        Flash_Lock(fd_, region.start, region.length);
        // A block device has stored nothing until its fsync succeeded. An MTD
        // device writes through; its flush stays after the read-back, where
        // it always was (the kernel answers EINVAL there).
        if (!mtd_ && board.dev_fsync(fd_) != 0) {
            note(kSyncLine, "fsync fail\n");
            return Programmed::not_verified;
        }
        const bool read = read_back();
        if (mtd_) board.dev_fsync(fd_);
        if (!read) return Programmed::not_verified;
        // The whole block: a write that reached only part of it is a failure.
        if (std::memcmp(back_, block, size_) != 0) {
            note(kCompareLine, "memcmp write eer fail!\n");
            return Programmed::not_verified;
        }
        return Programmed::ok;
    }

    const uint8_t* new_block() const { return new_; }

    // Step 8.
    void drop_write_ahead() {
        if (redo_saved_) remove_redo();
    }

    // After a failed step 6 or 7: the old block goes back. Whatever the
    // block holds now, the redo copy then names the old block, so a cut (or
    // a device that refuses now) leaves the old data for the next start.
    void roll_back() {
        // A failed erase may have left the block as it was. On a block device
        // the medium's bytes say nothing about the page cache, which still
        // answers every buffered read with the new block: it is always
        // written back.
        if (mtd_ && read_back() && std::memcmp(back_, old_, size_) == 0) {
            drop_write_ahead();  // the failed step changed nothing
            return;
        }
        if (g_write_ahead) {
            redo_saved_ = save_redo(header_for(old_, old_), old_) == 0;
            if (!redo_saved_)
                log::error(kUnit, kRedoNotSavedLine, "redo copy not saved (%s), writing without it\n",
                           std::strerror(errno));
        }
        // The roll-back's own failures are summed up in one line below.
        quiet_ = true;
        const Programmed p = program(old_);
        quiet_ = false;
        if (p == Programmed::ok) {
            drop_write_ahead();
            log::error(kUnit, kRolledBackLine, "old block written back to %s\n", path_);
            return;
        }
        if (redo_saved_) log::error(kUnit, kRollBackPendingLine, "old block left for the next start\n");
    }

private:
    uint8_t* allocate() const {
        const size_t bytes = (static_cast<size_t>(size_) + kBufferAlign - 1) / kBufferAlign * kBufferAlign;
        return bytes == 0 ? nullptr : static_cast<uint8_t*>(std::aligned_alloc(kBufferAlign, bytes));
    }

    int64_t start() const { return geometry_.start; }
    uint32_t area_end_in_block() const { return static_cast<uint32_t>(geometry_.offset) + distance_; }
    uint32_t image_in_block() const { return area_end_in_block() - kImageSlotSize; }

    RedoHeader header_for(const uint8_t* from, const uint8_t* to) const {
        return make_redo_header(path_, static_cast<uint64_t>(start()), size_, from, to, image_in_block());
    }

    void note(int line, const char* text) const {
        if (!quiet_) log::error(kUnit, line, "%s", text);
    }

    bool seek(int64_t at) {
        return at >= 0 &&
               platform::board().dev_lseek(fd_, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(at);
    }
    bool erase(const FlashRegion& region) {
        FlashRegion arg = region;
        return platform::board().dev_ioctl(fd_, kMemErase64, &arg) != -1;
    }
    bool read_whole(uint8_t* to) {
        std::memset(to, 0xFF, size_);
        return platform::board().dev_read(fd_, to, size_) == static_cast<ssize_t>(size_);
    }
    bool write_whole(const uint8_t* block) {
        return platform::board().dev_write(fd_, block, size_) == static_cast<ssize_t>(size_);
    }
    bool read_into(uint8_t* to) { return seek(start()) && read_whole(to); }
    bool is_bad(uint64_t offset) {
        uint64_t at = offset;
        return platform::board().dev_ioctl(fd_, kMemGetBadBlock, &at) > 0;
    }

    // The block as the medium holds it into back_. A block device is read
    // around its page cache, which would answer what was written, stored or
    // not.
    bool read_back() {
        auto& board = platform::board();
        if (!mtd_) {
            const int direct = board.dev_open(path_, O_RDONLY | O_DIRECT);
            if (direct >= 0) {
                std::memset(back_, 0xFF, size_);
                const bool ok = board.dev_lseek(direct, static_cast<off_t>(start()), SEEK_SET) ==
                                    static_cast<off_t>(start()) &&
                                board.dev_read(direct, back_, size_) == static_cast<ssize_t>(size_);
                board.dev_close(direct);
                return ok;
            }
        }
        seek(start());
        return read_whole(back_);
    }

    // The block's record image decodes to a record whose MAC is neither of
    // the copy's: the copy came with a configuration filesystem from
    // another board.
    bool holds_other_board(const RedoHeader& h) {
        uint8_t rec[128];
        if (CryptoDecryptFlashData(old_ + image_in_block(), rec) != 0) return false;
        const uint8_t* mac = rec + codec::kMacOffset;
        return std::memcmp(mac, h.old_mac, 6) != 0 && std::memcmp(mac, h.new_mac, 6) != 0;
    }

    uint32_t distance_;
    UbootInfo info_{};
    BlockGeometry geometry_{};
    const Lines* lines_ = &kAligned;
    bool nand_ = false;  // bad blocks: the good-block search places the area
    bool mtd_ = true;    // writes through, no page cache (fsync answers EINVAL)
    bool erase_ = true;  // erased before it is programmed
    uint32_t size_ = 0;
    char path_[32] = {};
    int fd_ = -1;
    uint8_t* old_ = nullptr;
    uint8_t* new_ = nullptr;
    uint8_t* back_ = nullptr;
    bool redo_saved_ = false;
    bool quiet_ = false;
};

// The whole write; slot null completes a pending rewrite and nothing else.
int rewrite(uint32_t kind, const uint8_t* slot, uint32_t slot_len) {
    BlockRewrite w(kind);
    if (!w.locate()) return -1;
    if (!w.open()) return -1;
    if (!w.complete_pending()) return -1;
    if (slot == nullptr) return 0;
    if (!w.read_and_patch(slot, slot_len)) return -1;
    w.save_write_ahead();
    const Programmed p = w.program(w.new_block());
    if (p != Programmed::ok) {
        w.roll_back();
        return -1;
    }
    w.drop_write_ahead();
    return 0;
}

}  // namespace

int replay_write_ahead() {
    if (!g_write_ahead || !redo_present()) return 0;
    AreaGuard guard(AreaGuard::Access::rewrite);
    return rewrite(kSlotImage, nullptr, 0);
}

void set_write_ahead(bool on) { g_write_ahead = on; }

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
    AreaGuard guard(AreaGuard::Access::rewrite);
    return rewrite(kind, slot, slot_len);
}

int SetHWIDToKQmtd(const void* record, uint32_t len) {
    return SetHWIDDateToKQmtdByType(kSlotImage, record, len);
}

}  // extern "C"
