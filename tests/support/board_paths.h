// SPDX-License-Identifier: MIT
// Where the default simulated boards keep what the tests look at from
// outside: the slots of the default NOR board and the library's files in the
// configuration directory.
#pragma once

#include <cstdint>

namespace varnik::testing {

// The default NOR board: "boot" is /dev/mtd0 and the area ends at 0x30000.
inline constexpr uint64_t kNorAreaEnd = 0x30000;
inline constexpr uint64_t kImageSlot = kNorAreaEnd - 1024;     // record image
inline constexpr uint64_t kExtendedSlot = kNorAreaEnd - 1920;  // extended data slot

inline constexpr const char* kBackup = "/mnt/mtd/Config/__tempinfo";     // backup copy
inline constexpr const char* kRedoPath = "/mnt/mtd/Config/__hwidredo";   // write-ahead copy
inline constexpr const char* kOemFile = "/mnt/mtd/Config/_infoSpecial";  // OEM overrides

}  // namespace varnik::testing
