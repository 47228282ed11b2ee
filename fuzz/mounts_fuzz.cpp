// SPDX-License-Identifier: MIT
// The mount table ("/proc/mounts"), read for the backup path when the
// configuration directory is missing; the path always fits its buffer.
#include <cstdlib>
#include <filesystem>

#include "fuzz_support.h"
#include "maintenance/health_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& b = varnik::fuzz::board();
    static const bool removed = std::filesystem::remove_all(b.dir() + "/mnt/mtd/Config") > 0;
    (void)removed;
    b.write_file("/proc/mounts", varnik::fuzz::text(data, size));
    char path[varnik::maintenance::kBackupPathSize + 1];
    path[varnik::maintenance::kBackupPathSize] = '\x7F';
    varnik::maintenance::GetHwidInfoFile(path);
    if (path[varnik::maintenance::kBackupPathSize] != '\x7F' || std::strlen(path) >= sizeof path - 1)
        std::abort();
    CryptoCheckHWID();
    return 0;
}
