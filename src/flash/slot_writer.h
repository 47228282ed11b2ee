// Writing one slot of the identity area: a read-modify-write of the erase
// block that holds the area end, made write-ahead through a redo copy of the
// new block in the configuration filesystem (the strategy is described at
// the top of slot_writer.cpp).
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

// Completes a rewrite of the identity area's block that a cut left behind
// (its redo copy), under the area's guard. Start-up runs it before it loads
// the record. 0 when there was nothing to do or it was completed, -1 when
// the copy could not be written (it stays for the next start).
int replay_write_ahead();

// Turns the redo copy off (benchmarks measure the writer without it).
void set_write_ahead(bool on);

}  // namespace varnik::flash
