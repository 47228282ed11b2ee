// Where the library keeps its files in the configuration filesystem: the
// backup copy of the record image and the write-ahead copy of the identity
// area's erase block live side by side, in "/mnt/mtd/Config" when that
// directory exists, else at the first jffs2 mount point of "/proc/mounts".
#pragma once

#include <cstddef>

namespace varnik::record {

inline constexpr size_t kConfigPathSize = 128;
inline constexpr const char* kConfigDir = "/mnt/mtd/Config";

// Board path of `name` in the configuration directory (at most 127
// characters; a mount point too long for that gives the default directory).
// Worked out afresh on every call.
void config_file_path(const char* name, char (&path)[kConfigPathSize]);

}  // namespace varnik::record
