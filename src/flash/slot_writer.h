// SPDX-License-Identifier: MIT
// Writing one slot of the identity area: a read-modify-write of the erase
// block that holds the area end, made write-ahead through a redo copy of the
// new block in the configuration filesystem (the strategy is described at
// the top of slot_writer.cpp).
//
// Two rewrites of the block must never overlap, or the later one restores
// the earlier one's old bytes from its own copy, and a read must never meet
// a rewrite half done (an erased or torn block). Burns, the health check and
// extended-slot writes hold different locks, so the block has a guard of its
// own, innermost: nothing else is taken while it is held.
#pragma once

#include <cstdint>
#include <optional>

#include "flash/location.h"
#include "record/process_lock.h"

namespace varnik::flash {

// Held around every access to the identity area's erase block: a write lock
// for each rewrite, a read lock for each slot read, on the block guard byte
// of the library's lock file (a description lock, so threads and processes
// alike). Readers wait only while a rewrite is in progress, never behind the
// process lock. A thread already inside the guard joins at once. Silent: an
// access without the lock file still runs.
class AreaGuard {
public:
    enum class Access { read, rewrite };
    explicit AreaGuard(Access access);
    ~AreaGuard();
    AreaGuard(const AreaGuard&) = delete;
    AreaGuard& operator=(const AreaGuard&) = delete;

private:
    std::optional<record::ByteGuard> guard_;
};

// Where a slot goes within the erase block that holds the area end.
struct BlockGeometry {
    bool aligned;    // E is a multiple of B
    int64_t start;   // S: block end - B (negative when E is 0)
    int64_t offset;  // o = E - S - D: where the slot starts in the block
};
BlockGeometry block_geometry(uint32_t area_end, uint32_t block, uint32_t distance);

// Completes a rewrite of the identity area's block that a cut left behind
// (its redo copy), under the area's guard. Start-up runs it before it loads
// the record. 0 when there was nothing to do or it was completed, -1 when
// the copy could not be written (it stays for the next start).
int replay_write_ahead();

// Turns the redo copy off (benchmarks measure the writer without it).
void set_write_ahead(bool on);

}  // namespace varnik::flash
