// Writing one slot of the identity area.
//
// Flash is erased and programmed in whole erase blocks, and the three slots
// share their block with each other and with whatever else the partition
// keeps there. So a write is a read-modify-write of the one block that holds
// the area end: read the whole block, lay the slot bytes into it, open the
// block through the flash write lock, erase it (MTD only), program it back
// whole (one retry), close the lock, and read it back. There is one copy on
// flash and no journal: a power cut between erase and program leaves the
// block erased, and readers then find no image there. The read-back compares
// the whole block, so a write that did not land is never reported as
// success.
//
// Two rewrites of the block must never overlap, or the later one restores
// the earlier one's old bytes from its own copy. Burns, the health check and
// extended-slot writes hold different mutexes, so the writer serialises
// every rewrite itself, innermost: an in-process mutex, and the process lock
// for the writers of other processes (joined at once when this process
// already holds it).
#pragma once

#include <cstdint>

#include "flash/location.h"
#include "record/process_lock.h"

namespace varnik::flash {

// Held around every access to the identity area's erase block: each rewrite,
// and each slot read, which would otherwise meet a rewrite half done (an
// erased or torn block). The in-process mutex first, then the process lock
// (joined at once when this process already holds it); released in reverse.
// Silent: callers log their own lock failures, and an access without the
// lock file still runs.
class AreaGuard {
public:
    AreaGuard();
    AreaGuard(const AreaGuard&) = delete;
    AreaGuard& operator=(const AreaGuard&) = delete;

private:
    struct Mutex {  // members are taken in order and released in reverse
        Mutex();
        ~Mutex();
    } mutex_;
    record::ProcessLock process_;
};

// Where a slot goes within the erase block that holds the area end.
struct BlockGeometry {
    bool aligned;    // E is a multiple of B
    int64_t start;   // S: block end - B (negative when E is 0)
    int64_t offset;  // o = E - S - D: where the slot starts in the block
};
BlockGeometry block_geometry(uint32_t area_end, uint32_t block, uint32_t distance);

}  // namespace varnik::flash
