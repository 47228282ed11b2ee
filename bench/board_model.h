// SPDX-License-Identifier: MIT
// A model of what one write costs on a real board, from what the simulated
// board counted for it. The simulated board runs in microseconds; a real
// SPI NOR takes hundreds of milliseconds to erase a block, so the host time
// of a benchmark says nothing about the board. Each figure below is a
// typical value (not a maximum) of a kind of part, with its source.
//
// Counting (what BoardCounts holds, and where each count comes from):
//   erases       blocks erased: the erase requests' regions (journal, ioctl
//                MEMERASE64), in blocks of the medium's erase size;
//   programs     program operations the writes cause: every write request
//                (journal) is cut into the medium's program units it
//                covers, whole or in part: 256-byte pages on NOR (the SPI
//                NOR page program command), 2 KiB pages on NAND, 512-byte
//                logical blocks on eMMC. A unit is counted whatever its
//                bytes (0xFF or not): the driver sends the command for it;
//   flash bytes  bytes of the write requests, and of the read requests;
//   fsyncs       successful fsyncs of a device; only a block device's
//                (eMMC) costs anything: it ends in a cache flush. An MTD
//                device answers EINVAL and writes through;
//   lock calls   the write-lock driver's lock and unlock requests; counted
//                but not timed (the driver is the board kernel's, and its
//                cost is not documented);
//   config fs    the configuration filesystem's steps (the simulated
//                board's file counters): bytes written, write calls,
//                creates, renames, removals, file fsyncs, directory fsyncs,
//                and of these the clean ones: a directory fsync with no
//                create, write, rename, removal or read (by any process)
//                since the last fsync of a file or a directory.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace varnik::bench {

// ---- SPI NOR (a 16 MiB, 128 Mbit part, as the simulated board's).
// 64 KiB block erase: typical 150-400 ms in the datasheets of the common
// 128 Mbit SPI NOR families (maximum 1.6-2 s).
inline constexpr double kNorBlockEraseMs = 250.0;
// 256-byte page program: typical 0.4-0.7 ms in the same datasheets (maximum
// 3-5 ms). The SPI transfer of the page (some microseconds) is in it.
inline constexpr double kNorPageProgramMs = 0.6;
inline constexpr uint32_t kNorProgramPage = 256;
inline constexpr uint32_t kNorEraseBlock = 64 * 1024;
// Reading: a fast read at 50 MHz on one data line moves about 6 MB/s; dual
// and quad reads of the same families move 2-4 times that. We take 6 MB/s.
inline constexpr double kNorReadMsPerKiB = 1024.0 / 6.0e6 * 1e3;

// ---- SLC NAND (1-4 Gbit, 2 KiB pages, 128 KiB blocks, as the board's).
// Block erase tBERS: typical 2-3 ms in the datasheets of common SLC NAND
// families (maximum 10 ms).
inline constexpr double kNandBlockEraseMs = 2.5;
// Page program tPROG: typical 200-300 us in the same datasheets (maximum
// 700 us), plus moving 2 KiB over the 8-bit bus at about 40 MB/s (~50 us).
inline constexpr double kNandPageProgramMs = 0.25 + 0.05;
// Page read tR: typical 25 us, plus the same 50 us transfer.
inline constexpr double kNandPageReadMs = 0.025 + 0.05;
inline constexpr uint32_t kNandPage = 2048;
inline constexpr uint32_t kNandEraseBlock = 128 * 1024;

// ---- eMMC (a 4.5/5.x device behind the block layer).
inline constexpr uint32_t kEmmcBlock = 512;
// Writes of some tens of KiB: 10-30 MB/s in the vendors' application notes
// and the JEDEC class figures for small writes (sequential writes of large
// runs reach 40-90 MB/s). We take 15 MB/s.
inline constexpr double kEmmcWriteMsPerKiB = 1024.0 / 15.0e6 * 1e3;
// Per request: command, response and busy wait, typically 0.1-0.5 ms.
inline constexpr double kEmmcRequestMs = 0.3;
// Reads of some tens of KiB: 40-100 MB/s. We take 40 MB/s.
inline constexpr double kEmmcReadMsPerKiB = 1024.0 / 40.0e6 * 1e3;
// Cache flush (CMD6 FLUSH_CACHE, which the block layer sends for an fsync
// of the device and for a journal commit): a few ms to tens of ms in the
// vendors' notes and in measurements quoted with the kernel's block
// documentation. We take 10 ms.
inline constexpr double kEmmcFlushMs = 10.0;

// ---- jffs2 (the configuration filesystem of NOR and NAND boards, on the
// same chip). From the kernel's jffs2 sources and documentation:
// a file's data goes into data nodes of at most one 4 KiB page each, each
// with a 68-byte node header, its data compressed (zlib by default) when
// that makes it smaller; a create writes an inode node and a directory
// entry node (the fchmod of the atomic writer another inode node), a
// rename a new entry and a deletion entry for the old name, a removal a
// deletion entry. An entry node is 40 bytes plus its name (~30 bytes for
// the temporary names), padded to 4.
inline constexpr uint32_t kJffs2DataPerNode = 4096;
inline constexpr uint32_t kJffs2NodeHeader = 68;
inline constexpr uint32_t kJffs2InodeNode = 68;
inline constexpr uint32_t kJffs2DirentNode = 72;
// On NOR each node is programmed as it is written; a node that starts
// anywhere on a page covers on average 1 + (bytes - 4) / 256 pages, and an
// fsync writes nothing. On NAND the write buffer collects one page, and an
// fsync (of a file or of a directory) flushes what it holds, padded to the
// page; a clean one (nothing written since the last fsync flushed it) finds
// the buffer empty and writes nothing.
//
// Garbage collection: every node the write leaves is obsolete once the
// file is replaced or removed, and its space comes back only by erasing
// its block. The collector moves what is still live in the block first. We
// take a quarter of a collected block to be live (an assumption about a
// configuration filesystem that is mostly free, not a datasheet figure):
// each obsolete byte then costs 1/0.75 bytes of erase and 1/3 byte of
// program. This is paid later (by the collector thread or a later write),
// not inside the call; the tables show it apart.
inline constexpr double kJffs2GcLiveShare = 0.25;

// ---- ext4 in ordered mode (the configuration filesystem we assume on eMMC
// boards). From the kernel's ext4 and jbd2 documentation: an fsync of a
// file or of a directory whose change is not committed yet commits the
// running transaction: the file's data first, then the journal's
// descriptor block, the changed metadata blocks (inode table, bitmaps,
// directory block: about four 4 KiB blocks for a create or a rename) and
// the commit block, with a cache flush before the commit block and the
// commit block written with FUA (a second flush on eMMC). A removal is
// made durable the same way by the directory's fsync. The commit takes the
// whole running transaction: a file's fsync commits the directory entries
// made before it too (its create), so a directory fsync that follows with
// nothing changed since (a clean one) finds no transaction of its own to
// commit. What ext4's fsync does then depends on the kernel: before the
// fast-commit rework (kernels up to 5.9) the directory's last transaction
// is found committed and the fsync sends one cache flush of its own (the
// barrier a commit would have sent); from 5.10 a directory's fsync forces
// a commit of whatever is running, which is nothing, and sends no flush.
// A clean directory sync is taken at the dearer of the two: one request
// and one cache flush, no journal blocks. (Another process's change in
// between would make it a commit; the simulated board counts a directory
// sync as clean only when no file step of any process came between.)
inline constexpr uint32_t kExt4Block = 4096;
inline constexpr uint32_t kExt4CommitMetaBlocks = 4;
inline constexpr uint32_t kExt4CommitFlushes = 2;
inline constexpr uint32_t kExt4CleanSyncFlushes = 1;

enum class Medium { nor, nand, emmc };

// What the simulated board counted for one write.
struct BoardCounts {
    uint64_t erase_requests = 0;
    uint64_t erased_bytes = 0;
    uint64_t write_requests = 0;
    uint64_t programs = 0;  // program units covered by the write requests
    uint64_t flash_written = 0;
    uint64_t read_requests = 0;
    uint64_t flash_read = 0;
    uint64_t read_units = 0;  // NAND pages covered by the read requests
    uint64_t dev_fsyncs = 0;  // successful (block device only)
    uint64_t lock_calls = 0;
    // Configuration filesystem.
    uint64_t cfs_bytes = 0;
    uint64_t cfs_writes = 0;
    uint64_t cfs_creates = 0;
    uint64_t cfs_renames = 0;
    uint64_t cfs_removes = 0;
    uint64_t cfs_file_syncs = 0;
    uint64_t cfs_dir_syncs = 0;
    uint64_t cfs_clean_dir_syncs = 0;  // of cfs_dir_syncs: nothing changed since the last sync
    // Bytes the configuration filesystem would store for cfs_bytes when it
    // compresses (jffs2's zlib per 4 KiB page), measured on what was written.
    uint64_t cfs_bytes_compressed = 0;
};

// Program units of a medium.
inline uint32_t program_unit(Medium m) {
    return m == Medium::nor ? kNorProgramPage : m == Medium::nand ? kNandPage : kEmmcBlock;
}

// Units of `unit` bytes that [offset, offset + length) touches.
inline uint64_t units_covered(uint64_t offset, uint64_t length, uint32_t unit) {
    if (length == 0) return 0;
    return (offset + length - 1) / unit - offset / unit + 1;
}

struct FlashTime {
    double erase_ms = 0, program_ms = 0, read_ms = 0, flush_ms = 0;
    double total() const { return erase_ms + program_ms + read_ms + flush_ms; }
};

inline FlashTime flash_time(Medium m, const BoardCounts& c) {
    FlashTime t;
    const double kib_read = static_cast<double>(c.flash_read) / 1024.0;
    switch (m) {
        case Medium::nor:
            t.erase_ms = static_cast<double>(c.erased_bytes) / kNorEraseBlock * kNorBlockEraseMs;
            t.program_ms = static_cast<double>(c.programs) * kNorPageProgramMs;
            t.read_ms = kib_read * kNorReadMsPerKiB;
            break;
        case Medium::nand:
            t.erase_ms = static_cast<double>(c.erased_bytes) / kNandEraseBlock * kNandBlockEraseMs;
            t.program_ms = static_cast<double>(c.programs) * kNandPageProgramMs;
            t.read_ms = static_cast<double>(c.read_units) * kNandPageReadMs;
            break;
        case Medium::emmc:
            t.program_ms = static_cast<double>(c.programs) * kEmmcBlock / 1024.0 * kEmmcWriteMsPerKiB +
                           static_cast<double>(c.write_requests) * kEmmcRequestMs;
            t.read_ms = kib_read * kEmmcReadMsPerKiB + static_cast<double>(c.read_requests) * kEmmcRequestMs;
            t.flush_ms = static_cast<double>(c.dev_fsyncs) * kEmmcFlushMs;
            break;
    }
    return t;
}

struct ConfigFsTime {
    double write_ms = 0;  // inside the call
    double gc_ms = 0;     // amortised, paid later (jffs2 only)
    double total() const { return write_ms + gc_ms; }
};

// The configuration filesystem's time for the counted steps; `compressed`
// takes the data at its compressed size (jffs2 only).
inline ConfigFsTime config_fs_time(Medium m, const BoardCounts& c, bool compressed) {
    ConfigFsTime t;
    if (m == Medium::emmc) {
        // ext4: the data blocks, then one commit per fsync of a file or a
        // directory, but a clean directory fsync: a cache flush.
        const double data_blocks = std::ceil(static_cast<double>(c.cfs_bytes) / kExt4Block);
        const double clean = static_cast<double>(c.cfs_clean_dir_syncs);
        const double commits = static_cast<double>(c.cfs_file_syncs + c.cfs_dir_syncs) - clean;
        const double blocks = data_blocks + commits * (kExt4CommitMetaBlocks + 2);
        t.write_ms = blocks * kExt4Block / 1024.0 * kEmmcWriteMsPerKiB +
                     (commits * 2 + clean + static_cast<double>(c.cfs_writes)) * kEmmcRequestMs +
                     (commits * kExt4CommitFlushes + clean * kExt4CleanSyncFlushes) * kEmmcFlushMs;
        return t;
    }
    const double data = static_cast<double>(compressed ? c.cfs_bytes_compressed : c.cfs_bytes);
    const double data_nodes = std::max<double>(
        static_cast<double>(c.cfs_writes), std::ceil(static_cast<double>(c.cfs_bytes) / kJffs2DataPerNode));
    const double meta_nodes = static_cast<double>(c.cfs_creates * 3 + c.cfs_renames * 2 + c.cfs_removes);
    const double data_bytes = data + data_nodes * kJffs2NodeHeader;
    // create: inode + entry + the fchmod's inode; rename: new entry +
    // deletion entry; remove: deletion entry.
    const double meta_bytes = static_cast<double>(c.cfs_creates) * (2 * kJffs2InodeNode + kJffs2DirentNode) +
                              static_cast<double>(c.cfs_renames * 2 + c.cfs_removes) * kJffs2DirentNode;
    const double node_bytes = data_bytes + meta_bytes;
    const double nodes = data_nodes + meta_nodes;
    const double gc_erase = node_bytes / (1.0 - kJffs2GcLiveShare);
    const double gc_copy = node_bytes * kJffs2GcLiveShare / (1.0 - kJffs2GcLiveShare);
    if (m == Medium::nor) {
        const double pages = nodes + (node_bytes - 4.0 * nodes) / kNorProgramPage;
        t.write_ms = pages * kNorPageProgramMs;
        t.gc_ms =
            gc_erase / kNorEraseBlock * kNorBlockEraseMs + gc_copy / kNorProgramPage * kNorPageProgramMs;
    } else {
        const double syncs = static_cast<double>(c.cfs_file_syncs + c.cfs_dir_syncs - c.cfs_clean_dir_syncs);
        // Whole pages as the buffer fills, and a padded one at each sync (or
        // at the buffer's timeout when nothing syncs).
        const double rest = std::fmod(node_bytes, kNandPage) > 0 ? 1.0 : 0.0;
        const double pages = std::floor(node_bytes / kNandPage) + std::max(syncs, rest);
        t.write_ms = pages * kNandPageProgramMs;
        t.gc_ms = gc_erase / kNandEraseBlock * kNandBlockEraseMs + gc_copy / kNandPage * kNandPageProgramMs;
    }
    return t;
}

}  // namespace varnik::bench
