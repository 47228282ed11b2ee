// SPDX-License-Identifier: MIT
// The backup copy of the record image in the configuration filesystem.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/format.h"
#include "common/tool_api.h"
#include "record/config_files.h"
#include "record/layout.h"

namespace varnik::maintenance {

// Added to every byte of the image on saving, subtracted on loading.
inline constexpr uint8_t kBackupShift = 0x5C;
// The factory's placeholder MAC: a backup carrying it is never restored.
inline constexpr uint8_t kPlaceholderMac[record::kMacSize] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
// The backup is one of the configuration directory's files.
inline constexpr size_t kBackupPathSize = record::kConfigPathSize;

// Board path of the backup copy (at most 127 characters). Always 0.
VARNIK_TOOL_API int GetHwidInfoFile(char path[kBackupPathSize]);
// Removes the backup copy if it exists; errors are ignored.
void RemoveTempHWID();
// Saves a record image as the backup copy: 0 written, -1 not written.
int SaveTempHWID(const unsigned char image[codec::kImageSize]);

}  // namespace varnik::maintenance
