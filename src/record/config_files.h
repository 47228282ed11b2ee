// SPDX-License-Identifier: MIT
// Where the library keeps its files in the configuration filesystem: the
// backup copy of the record image and the write-ahead copy of the identity
// area's erase block live side by side, in "/mnt/mtd/Config" when that
// directory exists, else at the first jffs2 mount point of "/proc/mounts".
#pragma once

#include <cstddef>

namespace varnik::record {

inline constexpr size_t kConfigPathSize = 128;
inline constexpr const char* kConfigDir = "/mnt/mtd/Config";
// The library's files there: the backup copy of the record image and the
// write-ahead (redo) copy of the identity area's block.
inline constexpr const char* kBackupName = "__tempinfo";
inline constexpr const char* kRedoName = "__hwidredo";
// The OEM information file: always in the configuration directory.
inline constexpr const char* kOemInfoPath = "/mnt/mtd/Config/_infoSpecial";

// Board path of `name` in the configuration directory (at most 127
// characters; a mount point too long for that gives the default directory).
// Worked out afresh on every call.
void config_file_path(const char* name, char (&path)[kConfigPathSize]);

// Removes what replaces of the library's files (backup copy, redo copy, OEM
// file) left behind when a cut or a crash ended them between the temporary
// file's creation and its rename, in one look at the configuration
// directory. Start-up runs it under the process lock. Says whether a redo
// copy ("__hwidredo") may be there (true when the directory could not be
// read).
bool sweep_config_temporaries();

}  // namespace varnik::record
