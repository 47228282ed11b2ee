// SPDX-License-Identifier: MIT
// Writing one slot of the identity area: a read-modify-write of the erase
// block that holds the area end, made write-ahead through a redo copy of the
// new block in the configuration filesystem
// (the strategy is described at the top of slot_writer.cpp).
#pragma once

#include <cstdint>

#include "common/tool_api.h"
#include "flash/area_guard.h"
#include "flash/location.h"

namespace varnik::flash {

// Where a slot goes within the erase block that holds the area end.
struct BlockGeometry {
    bool aligned;    // E is a multiple of B
    int64_t start;   // S: block end - B (negative when E is 0)
    int64_t offset;  // o = E - S - D: where the slot starts in the block
};
VARNIK_TOOL_API BlockGeometry block_geometry(uint32_t area_end, uint32_t block, uint32_t distance);

// Completes a rewrite of the identity area's block that a cut left behind
// (its redo copy), under the area's guard. Start-up runs it before it loads
// the record. 0 when there was nothing to do or it was completed, -1 when
// the copy could not be written (it stays for the next start).
int replay_write_ahead();

// Turns the redo copy off (benchmarks measure the writer without it).
void set_write_ahead(bool on);

}  // namespace varnik::flash
