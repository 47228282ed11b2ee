// SPDX-License-Identifier: MIT
// The write-ahead (redo) copy of the identity area's erase block.
//
// Before a rewrite erases the block, the whole new block goes durably into
// "__hwidredo" beside the backup copy in the configuration filesystem, and it
// is removed once the block reads back as written. A copy found later means
// a rewrite was cut: the next writer, or the next start, completes it. The
// file is a fixed header and the block:
//
//   0  "VKRD"            magic
//   4  u32               format version (1)
//   8  char[32]          board path of the device, NUL-padded
//   40 u64               block start on the device
//   48 u32               block size
//   52 u32               CRC-32 of the new block (the bytes that follow)
//   56 u32               CRC-32 of the block as it was
//   60 u8[6]             MAC of the record image the block held
//   66 u8[6]             MAC of the record image the new block holds
//   72 u32               0
//   76 u32               CRC-32 of bytes 0-75
//   80 the new block
//
// Integers are little-endian. A copy whose header or block fails its CRC was
// cut while it was being written, before the flash was touched.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnik::flash {

inline constexpr const char* kRedoName = "__hwidredo";
inline constexpr size_t kRedoHeaderSize = 80;

struct RedoHeader {
    char device[32];
    uint64_t offset;
    uint32_t size;
    uint32_t new_crc;
    uint32_t old_crc;
    uint8_t old_mac[6];
    uint8_t new_mac[6];
};

// Board path of the redo copy.
void redo_path(char (&path)[128]);

// Whether a redo copy exists (whatever its state).
bool redo_present();

// Writes the copy durably through the platform's atomic file writer: 0, or
// -1 with errno (the configuration filesystem full or read-only, say).
int save_redo(const RedoHeader& header, const uint8_t* block);

// Reads and checks a copy for a block of `size` bytes into `block` (size
// bytes). ok: header filled and block intact; torn: a copy exists but does
// not check (wrong size, header or block CRC); none: no copy.
enum class RedoState { none, torn, ok };
RedoState load_redo(uint32_t size, RedoHeader& header, uint8_t* block);

// Removes the copy and syncs the directory: 0 or -1.
int remove_redo();

// The header for rewriting `old_block` into `new_block` (size bytes each) at
// `offset` on `device`; the record image lies at `image_at` in both.
RedoHeader make_redo_header(const char* device, uint64_t offset, uint32_t size, const uint8_t* old_block,
                            const uint8_t* new_block, uint32_t image_at);

}  // namespace varnik::flash
