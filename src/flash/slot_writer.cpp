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
//   3. settle a redo copy that an earlier cut left behind (redo.h);
//   4. read the block and lay the slot bytes into a copy of it;
//   5. save the new block and the old identity area as the redo copy;
//   6. unlock, erase (MTD only), program the block whole, lock;
//   7. read it back from the medium and compare the whole block;
//   8. remove the redo copy.
//
// A power cut anywhere from step 6 on leaves the redo copy, and the next
// start (or the next writer, at step 3) decides from the block as it is
// whether the copy is completed, has landed, or must change nothing (the
// table in redo.cpp). A failed erase is never followed by a program, since
// programming only clears bits and would leave neither the old nor the new
// bytes. A call that returns -1 leaves the old block: it is put back from
// the buffer read in step 4, and no copy that names the new block stays.
//
// Syncs of one rewrite, each needed: the copy's file (its bytes durable
// before the erase, or a cut leaves a torn copy while the block is erased),
// the copy's directory (its name durable before the erase, for the same
// reason), and on a block device the device itself (nothing is stored
// before it). The copy is created under its own name, not renamed into
// place: a cut while it is written leaves no copy, a torn one (removed
// unread) or a whole one, all before the block is touched. That holds where
// a file cut while written shows only bytes written to it, never a freed
// block's old ones: ext4 in ordered mode (data before the commit that makes
// it part of the file) and jffs2 (every node checked). On ext4 the file's
// fsync then commits the name with the bytes in one journal commit, and the
// directory's fsync finds nothing left to commit (a cache flush at most);
// with a rename after the file's fsync it was a second commit. Measured in
// docs/board_time.md: on the modelled eMMC board the copy adds 69 % to a
// field burn (76 % with the rename), on NOR 3 % (4 %) and on NAND 5 % (7 %),
// both with jffs2. Only where a copy stands at the name that must survive a
// failure (one left over, the roll-back's, a start-up's count) is it
// replaced atomically. The copy's removal after the read-back syncs
// nothing: a copy that comes back names a block that holds it, and the
// next start finds it landed. Only a copy that names a block the call
// answers as not written (after a failed write) is removed with a sync.
//
// Our own machinery fails the call: a copy that cannot be read now (it
// stays for the next try), a copy that cannot be removed or kept aside
// (a later write then runs only when its own copy replaces it), a block
// guard that cannot be had. Only when no copy is left over and the
// configuration filesystem cannot take a new one (full, read-only) does the
// write go on without it, as it always could, and say so.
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

constexpr const char* kUnit = log::kCryptoUnit;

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
constexpr int kNoAreaFileLine = 807;          // "GetUbootInfo fail", no area-end file
constexpr int kAreaFileUnreadableLine = 819;  // "GetUbootInfo fail", the file not opened
constexpr int kEncodeFailedLine = 782;        // "CryptoEncryptFlashData,%d fail!"
constexpr int kOpenLine = 902;
constexpr int kCompareLine = 1113;
// Lines of the write-ahead copy and of the medium's sync.
constexpr int kSyncLine = 1115;
constexpr int kRedoNotSavedLine = 1121;
constexpr int kRedoNotRemovedLine = 1122;
constexpr int kRedoTornLine = 1123;
constexpr int kRedoKeptLine = 1124;
constexpr int kRedoOtherBlockLine = 1125;
constexpr int kRedoUnreadableLine = 1126;
constexpr int kRedoReplayedLine = 1127;
constexpr int kRedoBlockUnreadLine = 1128;
constexpr int kRolledBackLine = 1129;
constexpr int kRedoNamesNewLine = 1130;
constexpr int kRollBackPendingLine = 1131;

// A copy whose block holds what it names comes back after a power cut only to
// be found landed (or torn, and removed) again: its removal need not wait
// for the directory's sync.
constexpr platform::RemoveSync kHarmlessIfBack = platform::RemoveSync::later;

// The three slots lie in the span of the spare slot before the area end.
constexpr uint32_t kAreaSpan = slot_distance(kSlotSpare);

// Alignment that a read straight from a block device (O_DIRECT) needs.
constexpr size_t kBufferAlign = 4096;
// What a program writes at a time: a NOR chip's program buffer, a block
// device's logical block.
constexpr uint32_t kNorPage = 256;
constexpr uint32_t kSectorSize = 512;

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
                log::error(kUnit, kNoAreaFileLine, "GetUbootInfo fail\n");
                return false;
            case Located::fallback_failed_unreadable:
                log::error(kUnit, kAreaFileUnreadableLine, "GetUbootInfo fail\n");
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
        page_ = program_page();
        if (nand_) {
            if (find_good_block(fd_, &info_) != 0) return false;
            geometry_ = block_geometry(info_.areaEnd, size_, distance_);
        }
        lines_ = geometry_.aligned ? &kAligned : &kUnaligned;
        return true;
    }

    // Step 3: a redo copy left by a cut rewrite of this block is settled
    // before anything else reads the block. False fails the write: the copy
    // could not be read, or its write could not be completed now.
    bool complete_pending() {
        if (!g_write_ahead) return true;
        RedoCopy copy;
        switch (load_redo(size_, copy)) {
            case RedoState::none:
                return true;
            case RedoState::unreadable:
                log::error(kUnit, kRedoUnreadableLine, "redo copy unreadable (%s), left for the next start\n",
                           std::strerror(errno));
                return false;
            case RedoState::torn:
                // Read whole and failing its checks: a copy cut while it was
                // written (before the block was touched for it) or damaged
                // where it lies. Gone, it changes nothing, and back after a
                // cut it is torn again.
                log::error(kUnit, kRedoTornLine, "torn redo copy removed\n");
                settle(remove_redo(kHarmlessIfBack));
                return true;
            case RedoState::not_a_file:
                // No copy of ours can be behind it, and none can be saved
                // while it stands: writes go on as without room for one.
                log::error(kUnit, kRedoTornLine, "redo path holds no regular file, removed\n");
                if (remove_redo() != 0)
                    log::error(kUnit, kRedoNotRemovedLine, "redo copy not removed (%s)\n",
                               std::strerror(errno));
                return true;
            case RedoState::other_size:
                log::error(kUnit, kRedoOtherBlockLine, "redo copy for another block kept aside\n");
                settle(keep_redo_aside(copy));
                return true;
            case RedoState::ok:
                break;
        }
        return replay_copy(copy);
    }

    // A sound copy: kept aside when it names another block, else decided by
    // the block as it is, and written where the decision says.
    bool replay_copy(RedoCopy& copy) {
        RedoHeader& h = copy.header;
        if (h.version == 1) {
            h.area_begin = area_begin_in_block();
            h.area_end = area_end_in_block();
        }
        const bool this_device = std::strcmp(h.device, path_) == 0;
        // On NAND a block that went bad since moves the area to the next good
        // block; the copy's area is patched into that one.
        const bool moved =
            nand_ && this_device && h.offset < static_cast<uint64_t>(start()) && is_bad(h.offset);
        if (!this_device || (h.offset != static_cast<uint64_t>(start()) && !moved) ||
            h.area_begin != area_begin_in_block() || h.area_end != area_end_in_block()) {
            log::error(kUnit, kRedoOtherBlockLine, "redo copy for another block kept aside\n");
            settle(keep_redo_aside(copy));
            return true;
        }
        if (!read_into(old_)) {
            log::error(kUnit, kRedoBlockUnreadLine, "block not read for the redo copy, copy left\n");
            return false;
        }
        const char* why = "";
        const ReplayInput in{&copy, old_, erase_, moved};
        switch (decide_replay(in, new_, &why)) {
            case Replay::landed:
                settle(remove_redo(kHarmlessIfBack));
                return true;
            case Replay::keep:
                log::error(kUnit, kRedoKeptLine, "redo copy kept aside: %s\n", why);
                settle(keep_redo_aside(copy));
                return true;
            case Replay::write:
                break;
        }
        if (program(new_, old_) != Programmed::ok) {
            failed_replay(copy);
            return false;
        }
        log::error(kUnit, kRedoReplayedLine, "redo copy written to %s\n", path_);
        settle(remove_redo(kHarmlessIfBack));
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
        at_start_ = true;
        return true;
    }

    // Step 5: the new block goes durably into the configuration filesystem
    // before the first erase. Without room there the write goes on, unless a
    // copy left over from before could not be removed: that one would be
    // met again after a cut of this write, so the write refuses.
    bool save_write_ahead() {
        if (!g_write_ahead) return true;
        // The name is free unless a copy could not be removed: then that one
        // is replaced atomically, so that it stands should this save fail.
        redo_saved_ = save_redo(header_for(old_, new_), old_ + area_begin_in_block(), new_,
                                copy_left_ ? RedoSave::replace : RedoSave::fresh) == 0;
        if (redo_saved_) {
            copy_left_ = false;  // replaced by this write's own
            return true;
        }
        if (copy_left_) {
            log::error(kUnit, kRedoNotSavedLine,
                       "redo copy not saved (%s), an older one stands: not written\n", std::strerror(errno));
            return false;
        }
        log::error(kUnit, kRedoNotSavedLine, "redo copy not saved (%s), writing without it\n",
                   std::strerror(errno));
        return true;
    }

    // Steps 6 and 7: unlock, erase, program (one retry), lock, read back.
    // `current` is what the medium holds now where it is known (a block
    // device then gets only the sectors that change); null writes it all.
    Programmed program(const uint8_t* block, const uint8_t* current = nullptr) {
        auto& board = platform::board();
        const FlashRegion region{static_cast<uint64_t>(start()), size_};
        // A refused unlock is logged by the lock call itself; the erase or
        // write then fails against the driver's protection and says so.
        Flash_UnLock(fd_, region.start, region.length);
        if (erase_ && !erase(region)) {
            note(lines_->erase, "MEMERASE fail\n");
            Flash_Lock(fd_, region.start, region.length);
            return Programmed::erase_failed;
        }
        if (!write_pages(block, current)) {
            // What the failed write left is not erased: erase again first,
            // and write every page again.
            if (erase_ && !erase(region)) {
                note(kRetryEraseLine, "MEMERASE fail\n");
                Flash_Lock(fd_, region.start, region.length);
                return Programmed::erase_failed;
            }
            if (!write_pages(block, erase_ ? current : nullptr)) {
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

    Programmed program_new() { return program(new_, old_); }

    // Step 8. The block holds the copy's new bytes: a copy that could not
    // be removed is found landed by the next start, and the write stands.
    void drop_write_ahead() {
        if (redo_saved_) settle(remove_redo(kHarmlessIfBack));
        redo_saved_ = false;
    }

    // After a failed step 6 or 7: the old block goes back. The copy first
    // comes to name the old block, so that a cut (or a device that refuses
    // now) leaves the old data for the next start; when it cannot, the old
    // block is written with the copy naming the new one in place (a cut then
    // completes the new block, which the caller never heard of either way)
    // and that copy goes once the old block reads back.
    void roll_back() {
        // A failed erase may have left the block as it was. On a block device
        // the medium's bytes say nothing about the page cache, which still
        // answers every buffered read with the new block: it is always
        // written back.
        if (mtd_ && read_back() && std::memcmp(back_, old_, size_) == 0) {
            drop_names_new();
            return;
        }
        bool names_old = false;
        if (g_write_ahead && redo_saved_) {
            // Over this write's own copy, atomically: a cut leaves the one
            // or the other, never neither.
            names_old =
                save_redo(header_for(old_, old_), old_ + area_begin_in_block(), old_, RedoSave::replace) == 0;
            if (!names_old)
                log::error(kUnit, kRedoNotSavedLine, "redo copy not saved (%s), writing without it\n",
                           std::strerror(errno));
        }
        // The roll-back's own failures are summed up in one line below.
        quiet_ = true;
        const Programmed p = program(old_);
        quiet_ = false;
        if (p == Programmed::ok) {
            drop_names_new();
            log::error(kUnit, kRolledBackLine, "old block written back to %s\n", path_);
            return;
        }
        if (names_old) {
            log::error(kUnit, kRollBackPendingLine, "old block left for the next start\n");
            return;
        }
        // The copy still names the new block: it must not complete at the
        // next start what this call answers as not written.
        drop_names_new();
    }

    bool copy_left() const { return copy_left_; }

private:
    uint8_t* allocate() const {
        const size_t bytes = (static_cast<size_t>(size_) + kBufferAlign - 1) / kBufferAlign * kBufferAlign;
        return bytes == 0 ? nullptr : static_cast<uint8_t*>(std::aligned_alloc(kBufferAlign, bytes));
    }

    int64_t start() const { return geometry_.start; }
    uint32_t area_end_in_block() const { return static_cast<uint32_t>(geometry_.offset) + distance_; }
    uint32_t area_begin_in_block() const {
        const uint32_t end = area_end_in_block();
        return end > kAreaSpan ? end - kAreaSpan : 0;
    }

    RedoHeader header_for(const uint8_t* from, const uint8_t* to) const {
        RedoHeader h = make_redo_header(path_, static_cast<uint64_t>(start()), size_, area_begin_in_block(),
                                        area_end_in_block(), from, to);
        // Without an erase the writer changes the area's sectors alone.
        h.rest_known = erase_;
        return h;
    }

    // The result of removing (or keeping aside) a copy: one that stays is
    // logged, and a later write must replace it with its own.
    void settle(int rc) {
        if (rc == 0 || errno == ENOENT) return;
        log::error(kUnit, kRedoNotRemovedLine, "redo copy not removed (%s)\n", std::strerror(errno));
        copy_left_ = true;
    }

    // After a failed write or a roll-back that changed nothing: the copy of
    // this write names the new block and goes.
    void drop_names_new() {
        if (!redo_saved_) return;
        redo_saved_ = false;
        if (remove_redo() == 0) return;
        log::error(kUnit, kRedoNamesNewLine, "redo copy of the new block not removed (%s)\n",
                   std::strerror(errno));
        copy_left_ = true;
    }

    // A start-up whose replay of the copy failed counts it; after the last
    // try it is kept aside, so a block that never verifies is not erased
    // and programmed again at every start.
    void failed_replay(RedoCopy& copy) {
        if (!count_replays_) return;
        RedoHeader h = copy.header;
        if (h.version == 1 || ++h.attempts >= kRedoMaxAttempts) {
            log::error(kUnit, kRedoKeptLine, "redo copy kept aside: not completed in %u starts\n",
                       h.attempts);
            settle(keep_redo_aside(copy));
            return;
        }
        if (h.version == 2 && save_redo(h, copy.old_area, copy.new_block, RedoSave::replace) != 0)
            log::error(kUnit, kRedoNotSavedLine, "redo copy not saved (%s), left as it was\n",
                       std::strerror(errno));
    }

public:
    // The start-up's replay counts the starts that failed to complete a copy.
    void count_replays() { count_replays_ = true; }

private:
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

    // Programs only what must be programmed, in ascending order: after an
    // erase the pages that are not all 0xFF (an erased page programmed with
    // 0xFF changes nothing, and NAND may skip pages of a block as long as it
    // goes up); on a block device the sectors that differ from `current`
    // (all of them when it is not known). The read-back still checks the
    // whole block.
    bool write_pages(const uint8_t* block, const uint8_t* current) {
        const uint32_t page = page_ == 0 ? size_ : page_;
        auto needed = [&](uint32_t at) {
            const uint32_t len = at + page <= size_ ? page : size_ - at;
            if (erase_) return !all_erased(block + at, len);
            return current == nullptr || std::memcmp(block + at, current + at, len) != 0;
        };
        for (uint32_t at = 0; at < size_;) {
            if (!needed(at)) {
                at += page;
                continue;
            }
            uint32_t end = at + page;
            while (end < size_ && needed(end)) end += page;
            if (end > size_) end = size_;
            if (!seek(start() + at)) {
                note(lines_->lseek_write, "lseek fail\n");
                // The read-and-patch step left the descriptor at the block's
                // start: the write goes on from there, whole, as it always
                // has. Anywhere else it would land in the wrong place.
                if (!at_start_) return false;
                at_start_ = false;
                return write_whole(block);
            }
            at_start_ = false;
            const uint32_t len = end - at;
            if (platform::board().dev_write(fd_, block + at, len) != static_cast<ssize_t>(len)) return false;
            at = end;
        }
        return true;
    }

    static bool all_erased(const uint8_t* p, uint32_t len) {
        for (uint32_t i = 0; i < len; ++i)
            if (p[i] != 0xFF) return false;
        return true;
    }
    bool read_into(uint8_t* to) { return seek(start()) && read_whole(to); }
    // The unit of a program: a NAND page (asked of the device), a NOR
    // program buffer, an eMMC logical block. 0 writes the block whole.
    uint32_t program_page() {
        if (!erase_) return kSectorSize;
        if (!nand_) return kNorPage;
        MtdInfo info{};
        if (platform::board().dev_ioctl(fd_, kMemGetInfo, &info) < 0) return 0;
        const uint32_t w = info.writesize;
        return w != 0 && w <= size_ && size_ % w == 0 ? w : 0;
    }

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

    uint32_t distance_;
    UbootInfo info_{};
    BlockGeometry geometry_{};
    const Lines* lines_ = &kAligned;
    bool nand_ = false;  // bad blocks: the good-block search places the area
    bool mtd_ = true;    // writes through, no page cache (fsync answers EINVAL)
    bool erase_ = true;  // erased before it is programmed
    uint32_t size_ = 0;
    uint32_t page_ = 0;
    bool at_start_ = false;  // the descriptor stands at the block's start
    char path_[kDevicePathSize] = {};
    int fd_ = -1;
    uint8_t* old_ = nullptr;
    uint8_t* new_ = nullptr;
    uint8_t* back_ = nullptr;
    bool redo_saved_ = false;  // this write's copy is at the path
    bool copy_left_ = false;   // a copy that could not be removed is at the path
    bool count_replays_ = false;
    bool quiet_ = false;
};

// The whole write; slot null settles a pending rewrite and nothing else.
int rewrite(uint32_t kind, const uint8_t* slot, uint32_t slot_len, bool at_start) {
    BlockRewrite w(kind);
    if (at_start) w.count_replays();
    if (!w.locate()) return -1;
    if (!w.open()) return -1;
    if (!w.complete_pending()) return -1;
    if (slot == nullptr) return 0;
    if (!w.read_and_patch(slot, slot_len)) return -1;
    if (!w.save_write_ahead()) return -1;
    const Programmed p = w.program_new();
    if (p != Programmed::ok) {
        w.roll_back();
        return -1;
    }
    w.drop_write_ahead();
    return 0;
}

}  // namespace

int replay_write_ahead() {
    if (!g_write_ahead || probe_redo() == RedoPresence::none) return 0;
    AreaGuard guard(AreaGuard::Access::rewrite);
    if (!guard.held()) return -1;
    return rewrite(kSlotImage, nullptr, 0, true);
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
            std::printf("CryptoEncryptFlashData,%d fail!\n", kEncodeFailedLine);
            return -1;
        }
        slot_len = kImageSlotSize;
    } else {
        std::memcpy(slot, data, len);
    }
    AreaGuard guard(AreaGuard::Access::rewrite);
    if (!guard.held()) return -1;
    return rewrite(kind, slot, slot_len, false);
}

int SetHWIDToKQmtd(const void* record, uint32_t len) {
    return SetHWIDDateToKQmtdByType(kSlotImage, record, len);
}

}  // extern "C"
