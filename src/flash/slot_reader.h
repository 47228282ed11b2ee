// SPDX-License-Identifier: MIT
// Reading the slots of the identity area. Each read locates the area
// afresh, opens the device read-only, and reads the slot at E - D; a read of
// the record image slot also checks the magic and decodes the image into
// the stored record g_hwid (the exported GetHWIDDateFromKQmtdByType).
#pragma once

#include "common/tool_api.h"
#include "flash/location.h"

namespace varnik::flash {

// NAND: moves info->areaEnd (and position) to the end of the first good
// erase block of the partition open on fd, logging each bad block skipped.
// 0, or -1 when every block is bad or the bad-block query fails. The caller
// closes fd.
VARNIK_TOOL_API int find_good_block(int fd, UbootInfo* info);

}  // namespace varnik::flash
