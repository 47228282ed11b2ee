// SPDX-License-Identifier: MIT
// The write-ahead (redo) copy of the identity area's erase block.
//
// Before a rewrite erases the block, the whole new block and the identity
// area as it was go durably into "__hwidredo" beside the backup copy in the
// configuration filesystem; the copy is removed once the block reads back as
// written. A copy found later means a rewrite was cut: the next writer, or
// the next start, decides from what the block holds now whether the copy is
// completed, has landed already, or must change nothing (decide_replay, and
// the table in docs/reliability.md). The file (version 2):
//
//   0   "VKRD"           magic
//   4   u32              format version (2)
//   8   char[32]         board path of the device, NUL-padded
//   40  u64              block start on the device
//   48  u32              block size B
//   52  u32              identity area begin in the block
//   56  u32              identity area end in the block (at most 2048 after begin)
//   60  u32              start-ups whose replay of this copy failed
//   64  u8[6]            MAC of the record image the block held
//   70  u8[6]            MAC of the record image the new block holds
//   76  u8[16]           MD5 of the payload (the bytes from 128 on)
//   92  u32              flags: 1 the new block is carried whole (else its
//                        identity area only: a medium without an erase)
//   96  u8[28]           0
//   124 u32              CRC-32 of bytes 0-123
//   128 the identity area as it was, as runs
//   ... the new block (or its identity area), as runs
//
// Runs: a u32 count, a u32 offset and a u32 length per run, then the runs'
// bytes; what no run covers is 0xFF. Runs are 512-byte pieces that are not
// all 0xFF, so a mostly erased block costs the filesystem little.
//
// Integers are little-endian. The payload's check is a digest, not a CRC-32:
// a CRC-32 over bytes that end in their own CRC-32 (every record image does)
// comes out the same whatever the bytes. A copy whose header or payload
// fails its check was cut while it was written (a copy is written under its
// own name when the name is free: see save_redo) or damaged after; either
// way the block was not touched for it.
//
// Version 1 (an 80-byte header, then the new block, no old area) is still
// read: without the old area a block is recognised only as the new one or
// as a trace of the copy's own write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flash/location.h"
#include "platform/platform.h"
#include "record/config_files.h"
#include "record/layout.h"

namespace varnik::flash {

using record::kRedoName;
// Where a copy that must change nothing is kept for a technician to look at.
inline constexpr const char* kRedoKeptName = "__hwidredo.kept";
inline constexpr size_t kRedoHeaderSize = 128;
// After this many start-ups that failed to complete it, a copy is kept aside.
inline constexpr uint32_t kRedoMaxAttempts = 3;

struct RedoHeader {
    uint32_t version = 2;
    char device[kDevicePathSize] = {};
    uint64_t offset = 0;
    uint32_t size = 0;
    uint32_t area_begin = 0;
    uint32_t area_end = 0;
    uint32_t attempts = 0;
    uint8_t old_mac[record::kMacSize] = {};
    uint8_t new_mac[record::kMacSize] = {};
    // The copy carries the whole new block (flash: an erase destroys it);
    // without an erase only the identity area changes, and only it is
    // carried.
    bool rest_known = true;
};

// A copy read whole and checked. Owns the file's bytes.
class RedoCopy {
public:
    RedoCopy() = default;
    ~RedoCopy();
    RedoCopy(const RedoCopy&) = delete;
    RedoCopy& operator=(const RedoCopy&) = delete;

    RedoHeader header;
    // The identity area as it was (null in a version-1 copy) and the new block.
    const uint8_t* old_area = nullptr;
    const uint8_t* new_block = nullptr;
    // The file as read (malloc'd), to be kept aside unchanged, and the
    // areas it unpacks to.
    uint8_t* file = nullptr;
    size_t file_size = 0;
    uint8_t* old_buf = nullptr;
    uint8_t* new_buf = nullptr;
};

// Board path of the redo copy, and of a copy kept aside.
void redo_path(char (&path)[record::kConfigPathSize]);

// Whether a copy is at the path: none only when the name is free (ENOENT);
// unreadable when it is there but cannot be read now.
enum class RedoPresence { none, present, unreadable };
RedoPresence probe_redo();

// How a copy is written. fresh: created under its own name (create, write,
// fsync, directory fsync: on a journalling filesystem the file's fsync
// commits the name with the bytes, and the directory's finds nothing left
// to commit), for a rewrite whose name is free; a cut before it returns
// leaves no copy, a part of one (torn, removed unread) or the whole (the
// block still untouched). Should anything stand at the name after all, it
// is replaced. replace: through the platform's atomic writer (a temporary
// name, renamed over the copy), when a copy stands there that must
// survive a failure: one naming the new block that a roll-back turns into
// one naming the old, one whose start-up count goes up.
enum class RedoSave { fresh, replace };

// The copy's bytes (header and payload) into out, when it is not null: the
// length of the file either way. old_area and new_block as for save_redo.
size_t encode_redo(const RedoHeader& header, const uint8_t* old_area, const uint8_t* new_block, uint8_t* out);

// Writes the copy durably: 0, or -1 with errno (the configuration
// filesystem full or read-only, say); -1 leaves no copy of this call at the
// name, and a copy that stood there (replace) as it was. old_area holds
// header.area_end - header.area_begin bytes, new_block header.size.
int save_redo(const RedoHeader& header, const uint8_t* old_area, const uint8_t* new_block,
              RedoSave how = RedoSave::replace);

// Reads and checks the copy for a block of `size` bytes.
//   none        no copy
//   unreadable  a copy that cannot be read now (a read error, no memory):
//               kept, the caller fails and tries again later
//   torn        read whole, fails its checks
//   other_size  a sound header for another block size (the erase size
//               changed since): kept aside, never written
//   not_a_file  a link, a directory or a device at the name: never read
//               through, never a copy the library wrote
//   ok          copy filled
enum class RedoState { none, unreadable, torn, other_size, not_a_file, ok };
RedoState load_redo(uint32_t size, RedoCopy& copy);

// Removes the copy (syncing the directory unless told later): 0 or -1 with
// errno.
int remove_redo(platform::RemoveSync sync = platform::RemoveSync::now);
// Keeps the copy's bytes aside under kRedoKeptName (replacing an earlier
// one), then removes the copy: 0 or -1 with errno.
int keep_redo_aside(const RedoCopy& copy);

// The header for rewriting `old_block` into `new_block` (size bytes each) at
// `offset` on `device`; the identity area is [area_begin, area_end) and the
// record image ends at area_end in both.
RedoHeader make_redo_header(const char* device, uint64_t offset, uint32_t size, uint32_t area_begin,
                            uint32_t area_end, const uint8_t* old_block, const uint8_t* new_block);

// What a copy does to the block that the medium holds now.
enum class Replay {
    landed,  // the block holds what the copy meant: remove it, write nothing
    write,   // a trace of the copy's cut write: write `target`
    keep,    // the block holds something else: change nothing, keep the copy aside
};
struct ReplayInput {
    const RedoCopy* copy;
    const uint8_t* now;          // the block as read, copy->header.size bytes
    bool erased_before_program;  // NOR, NAND: programs only clear bits of an erased block
    bool area_only;              // the copy's block went bad (NAND): its area goes into this block
};
// Decides, and fills target (header.size bytes) for Replay::write. `why`
// names the reason for keep.
Replay decide_replay(const ReplayInput& in, uint8_t* target, const char** why);

}  // namespace varnik::flash
