// SPDX-License-Identifier: MIT
#include "record/config_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace varnik::record {

namespace {

// A directory that cannot be looked at is no proof that it is missing: the
// path stays in it, where the file calls that follow fail as the look did,
// rather than going to the mount point and finding nothing there.
bool may_be_directory(const char* board_path) {
    const platform::FileKind kind = platform::board().file_kind(board_path);
    return kind == platform::FileKind::directory || kind == platform::FileKind::error;
}

// The second field of the first /proc/mounts line that names jffs2.
bool jffs2_mount_point(std::string& out) {
    FILE* f = platform::open_board_file("/proc/mounts");
    if (f == nullptr) return false;
    char* line = nullptr;
    size_t cap = 0;
    bool found = false;
    while (::getline(&line, &cap, f) != -1) {
        if (std::strstr(line, "jffs2") == nullptr) continue;
        char* save = nullptr;
        char* first = ::strtok_r(line, " \t\n", &save);
        char* second = first != nullptr ? ::strtok_r(nullptr, " \t\n", &save) : nullptr;
        if (second != nullptr) {
            out = second;
            found = true;
        }
        break;
    }
    std::free(line);
    (void)std::fclose(f);  // read only
    return found;
}

}  // namespace

// Asked afresh at every call, never cached: the configuration filesystem may
// be mounted (or its directory made) after the library was loaded, and the
// backup, redo and OEM writers must all land where the next start looks.
void config_file_path(const char* name, char (&path)[kConfigPathSize]) {
    std::string mount;
    if (!may_be_directory(kConfigDir) && jffs2_mount_point(mount) &&
        mount.size() + 1 + std::strlen(name) < kConfigPathSize) {
        (void)std::snprintf(path, kConfigPathSize, "%s/%s", mount.c_str(), name);
    } else {
        // The directory itself, or the default when no jffs2 mount point fits.
        (void)std::snprintf(path, kConfigPathSize, "%s/%s", kConfigDir, name);
    }
}

bool sweep_config_temporaries() {
    char backup[kConfigPathSize], redo[kConfigPathSize];
    config_file_path(kBackupName, backup);
    // The same directory as the backup's: no second look at the path rule.
    (void)std::snprintf(redo, sizeof redo, "%.*s%s", static_cast<int>(std::strrchr(backup, '/') - backup + 1),
                        backup, kRedoName);
    const char* const files[] = {backup, redo, kOemInfoPath};
    bool present[3] = {};
    platform::sweep_temporaries(files, 3, present);
    return present[1];
}

}  // namespace varnik::record
