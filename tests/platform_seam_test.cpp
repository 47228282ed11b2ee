// SPDX-License-Identifier: MIT
// The platform seam: nothing outside src/platform/ reaches the board's files
// by the system's own calls (the simulated board could map such a call but
// never fault it), the look at what stands at a path (file_kind), and what
// each library caller of that look does when it fails: a failed look is no
// proof of absence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codec/format.h"
#include "flash/location.h"
#include "maintenance/health_check.h"
#include "platform/platform.h"
#include "record/config_files.h"
#include "sandbox/sim_board.h"
#include "support/board_paths.h"
#include "support/flash_helpers.h"
#include "support/host.h"
#include "varnik/varnik.h"

using namespace varnik;
using platform::FileKind;
using platform::Links;
using sandbox::BoardBuilder;
using sandbox::FileOp;
using sandbox::Medium;
using varnik::testing::captured;

namespace {

namespace fs = std::filesystem;

// The text of a source file with its comments and its string and character
// literals blanked (line breaks kept).
std::string code_of(const std::string& text) {
    std::string out = text;
    enum { code, line_comment, block_comment, string, character } state = code;
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        const char next = i + 1 < out.size() ? out[i + 1] : '\0';
        switch (state) {
            case code:
                if (c == '/' && next == '/') state = line_comment;
                if (c == '/' && next == '*') state = block_comment;
                if (c == '"') state = string;
                if (c == '\'') state = character;
                if (state != code) out[i] = ' ';
                continue;
            case line_comment:
                if (c == '\n') state = code;
                break;
            case block_comment:
                if (c == '*' && next == '/') {
                    out[i + 1] = ' ';
                    ++i;
                    state = code;
                }
                break;
            case string:
            case character:
                if (c == '\\' && next != '\n') {
                    out[i + 1] = ' ';
                    ++i;
                } else if (c == (state == string ? '"' : '\'') || c == '\n') {
                    state = code;
                }
                break;
        }
        if (out[i] != '\n') out[i] = ' ';
    }
    return out;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Calls that take a path. Qualified (::name, std::name) every one of them;
// unqualified only the names that are no common member or lambda name (open,
// access and rename are). std::remove is an algorithm too: ::remove only.
const std::set<std::string>& path_calls() {
    static const std::set<std::string> names = {
        "stat",   "lstat",    "fstatat", "statx",   "access",   "faccessat", "euidaccess", "open",
        "openat", "creat",    "fopen",   "freopen", "opendir",  "scandir",   "unlink",     "unlinkat",
        "rename", "renameat", "mkdir",   "rmdir",   "readlink", "realpath",  "truncate",   "chmod",
        "chown",  "symlink",  "link",    "mkfifo",  "fstat"};
    return names;
}
const std::set<std::string>& bare_path_calls() {
    static const std::set<std::string> names = {"stat",    "lstat",    "fstatat", "fopen", "freopen",
                                                "opendir", "readlink", "unlink",  "creat", "faccessat"};
    return names;
}

// Whether a line of code calls the system on a path past the seam.
bool calls_past_the_seam(const std::string& line) {
    if (line.find("std::filesystem") != std::string::npos || line.find("<filesystem>") != std::string::npos ||
        line.find("<experimental/filesystem>") != std::string::npos)
        return true;
    for (size_t i = 0; i < line.size();) {
        if (!word_char(line[i]) || (i > 0 && word_char(line[i - 1]))) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < line.size() && word_char(line[end])) ++end;
        const std::string name = line.substr(i, end - i);
        size_t after = end;
        while (after < line.size() && line[after] == ' ') ++after;
        const bool call = after < line.size() && line[after] == '(';
        size_t before = i;
        while (before > 0 && line[before - 1] == ' ') --before;
        const bool scoped = before >= 2 && line.compare(before - 2, 2, "::") == 0;
        const size_t scope = scoped ? before - 2 : 0;  // where the "::" starts
        const bool global = scoped && (scope == 0 || !word_char(line[scope - 1]));
        const bool in_std = scoped && scope >= 3 && line.compare(scope - 3, 3, "std") == 0 &&
                            (scope == 3 || !word_char(line[scope - 4]));
        const char prev = before > 0 ? line[before - 1] : ' ';
        const bool member = prev == '.' || prev == '>' || prev == ':';
        if (call &&
            ((global && (path_calls().count(name) != 0 || name == "remove")) ||
             (in_std && path_calls().count(name) != 0) || (!member && bare_path_calls().count(name) != 0)))
            return true;
        i = end;
    }
    return false;
}

// The lines of code that call the system on paths ("<line>: <text>").
std::vector<std::string> direct_file_calls(const std::string& code) {
    std::vector<std::string> found;
    std::istringstream lines(code);
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n)
        if (calls_past_the_seam(line)) found.push_back(std::to_string(n) + ": " + line);
    return found;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// The scan finds what it is for, and not what merely looks like it.
TEST(Seam, ScanTellsDirectCallsFromTheirLookalikes) {
    struct Case {
        const char* code;
        bool found;
    } cases[] = {
        {"return ::stat(p.c_str(), &st) == 0;", true},
        {"if (::lstat(path, &st) != 0)", true},
        {"bool e = ::access(file.c_str(), F_OK) == 0;", true},
        {"int fd = ::open(real.c_str(), O_RDONLY);", true},
        {"FILE* f = std::fopen(path, \"r\");", true},
        {"FILE* f = fopen(path, \"r\");", true},
        {"if (stat (path, &st) == 0)", true},
        {"DIR* d = opendir(dir);", true},
        {"::remove(path);", true},
        {"v.erase(std::remove(v.begin(), v.end(), 0), v.end());", false},
        {"std::filesystem::exists(p)", true},
        {"#include <filesystem>", true},
        {"struct stat st {};", false},
        {"const int rc = access();", false},  // a lambda of that name
        {"if (!file_.open(kLibraryLockFile))", false},
        {"bool ok = w.open();", false},
        {"platform::board().file_kind(path)", false},
        {"// no ::stat( here, a comment", false},
        {"log(\"::open( failed\");", false},
        {"/* ::stat(p) */ int x = 0;", false},
        {"char c = '(';", false},
        {"return std::fopen (p, m);", true},
        {"ok = stat(p, &st) == 0;", true},
    };
    for (const Case& c : cases) EXPECT_EQ(!direct_file_calls(code_of(c.code)).empty(), c.found) << c.code;
}

// Every look at, open, removal or rename of a board path goes through the
// platform's board, so the simulated board sees it and can fail it.
TEST(Seam, NothingOutsideThePlatformCallsTheSystemOnPaths) {
    const fs::path src = fs::path(VARNIK_SOURCE_DIR) / "src";
    const fs::path platform_dir = src / "platform";
    size_t scanned = 0;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_regular_file()) continue;
        const fs::path& p = e.path();
        if (p.extension() != ".cpp" && p.extension() != ".h") continue;
        if (std::mismatch(platform_dir.begin(), platform_dir.end(), p.begin()).first == platform_dir.end())
            continue;
        ++scanned;
        for (const std::string& hit : direct_file_calls(code_of(slurp(p))))
            ADD_FAILURE() << fs::relative(p, src).string() << ":" << hit;
    }
    EXPECT_GT(scanned, 20u) << "the source tree was not found at " << src;
}

// The look as production answers it (the simulated board maps the path and
// asks the same), and the simulated board's faults on it.
TEST(Seam, FileKindAnswersWhatStandsAtThePath) {
    auto b = BoardBuilder(Medium::nor).build();
    const std::string root = b->dir();
    fs::create_directories(root + "/k/dir");
    b->write_file("/k/file", "x");
    ASSERT_EQ(::symlink((root + "/k/file").c_str(), (root + "/k/link").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/k/gone").c_str(), (root + "/k/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/k/fifo").c_str(), 0600), 0);
    struct Case {
        const char* path;
        FileKind follow, refuse;
    } cases[] = {
        {"/k/file", FileKind::regular, FileKind::regular},
        {"/k/dir", FileKind::directory, FileKind::directory},
        {"/k/link", FileKind::regular, FileKind::link},
        {"/k/dangling", FileKind::absent, FileKind::link},
        {"/k/fifo", FileKind::other, FileKind::other},
        {"/k/none", FileKind::absent, FileKind::absent},
        {"/k/file/below", FileKind::absent, FileKind::absent},  // ENOTDIR
    };
    for (const Case& c : cases) {
        EXPECT_EQ(b->file_kind(c.path, Links::follow), c.follow) << c.path;
        EXPECT_EQ(b->file_kind(c.path, Links::refuse), c.refuse) << c.path;
        EXPECT_EQ(platform::Board().file_kind((root + c.path).c_str(), Links::follow), c.follow) << c.path;
        EXPECT_EQ(platform::Board().file_kind((root + c.path).c_str(), Links::refuse), c.refuse) << c.path;
    }
    // Production tells a failed look from a missing file.
    const std::string too_long = root + "/" + std::string(5000, 'n');
    errno = 0;
    EXPECT_EQ(platform::Board().file_kind(too_long.c_str()), FileKind::error);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // A fault skips, fires, and is spent; a look is no file step.
    const uint64_t steps = b->file_steps();
    b->fail_next_file(FileOp::stat, EIO, 2, 1);
    EXPECT_EQ(b->file_kind("/k/file"), FileKind::regular);
    errno = 0;
    EXPECT_EQ(b->file_kind("/k/file"), FileKind::error);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(b->file_kind("/k/none"), FileKind::error);
    EXPECT_EQ(b->file_kind("/k/file"), FileKind::regular);
    b->fail_next_file(FileOp::stat, ENOENT);
    EXPECT_EQ(b->file_kind("/k/file"), FileKind::absent);
    EXPECT_EQ(b->file_steps(), steps);
    // Power cut at the next file step: the look is no cut point...
    b->cut_power_at_file_step(0);
    EXPECT_EQ(b->file_kind("/k/file"), FileKind::regular);
    EXPECT_TRUE(b->powered());
    // ...but with power off it fails like every file call.
    char buf[4];
    EXPECT_EQ(b->file_read("/k/file", buf, sizeof buf), -1);
    ASSERT_FALSE(b->powered());
    errno = 0;
    EXPECT_EQ(b->file_kind("/k/file"), FileKind::error);
    EXPECT_EQ(errno, EIO);
    b->restart();
    EXPECT_EQ(b->file_kind("/k/file"), FileKind::regular);
}

// ---- The library's looks, failed: the next step decides, never "absent"

namespace {

constexpr int kEveryLook = 1000;  // fail_next_file count: every look of the call

std::vector<unsigned char> oem_file() {
    std::vector<unsigned char> f(128, 0);
    const unsigned char tail[8] = {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33};
    std::memcpy(&f[120], tail, 8);
    return f;
}

}  // namespace

// Taken for a missing file, a failed look would start the burn from zeros
// and drop fields 212 and 213 while answering 0.
TEST(FaultedLook, OemBurnStillCarriesTheOtherOverrides) {
    auto b = BoardBuilder(Medium::nor).build();
    const auto before = oem_file();
    b->write_file(varnik::testing::kOemFile, std::string(before.begin(), before.end()));
    b->fail_next_file(FileOp::stat, EIO, kEveryLook);
    const unsigned char value[4] = {0x44, 0x44, 0x44, 0x44};
    int rc = -1;
    captured([&] { rc = CryptoBurnOEMInfo(3, value, 4); });
    ASSERT_EQ(rc, 0);
    const std::string now = b->read_file(varnik::testing::kOemFile);
    ASSERT_EQ(now.size(), 128u);
    const unsigned char expected_tail[8] = {0x11, 0x11, 0x22, 0x22, 0x44, 0x44, 0x44, 0x44};
    EXPECT_EQ(std::memcmp(now.data() + 120, expected_tail, 8), 0);

    unsigned char buf[128];
    captured([&] { rc = CryptoGetDevInfo(buf); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::memcmp(buf + 120, expected_tail, 8), 0);
}

// The backup is still read: a slot damaged past repair is restored from it
// (taken for a missing backup, the record would be written back as read).
TEST(FaultedLook, HealthCheckStillFindsTheBackup) {
    auto b = BoardBuilder(Medium::nor).build();
    varnik::testing::reset_shared_state();
    const auto r = varnik::testing::sample_record(21);
    auto damaged = varnik::testing::encode_image(r);
    damaged[codec::stored_data_pos(3, 20)] ^= 0x01;  // two bytes beyond quarter 3's OR copy
    damaged[codec::stored_data_pos(3, 22)] ^= 0x01;
    b->raw_write("/dev/mtd0", varnik::testing::kImageSlot, damaged);
    const auto good = varnik::testing::encode_image(r);
    std::string backup(good.begin(), good.end());
    for (char& c : backup) c = static_cast<char>(c + maintenance::kBackupShift);
    b->write_file(varnik::testing::kBackup, backup);
    captured([&] {
        CryptoCreate();
        b->fail_next_file(FileOp::stat, EIO, kEveryLook);
        CryptoCheckHWID();
    });
    varnik::testing::Record now{};
    ASSERT_EQ(CryptoDecryptFlashData(b->raw_read("/dev/mtd0", varnik::testing::kImageSlot, 1024).data(),
                                     now.data()),
              0);
    EXPECT_EQ(now, r);
    EXPECT_EQ(b->reboot_count(), 1u);
    varnik::testing::reset_shared_state();
}

// On eMMC the area-end file is the only source of the area: the look that
// fails leaves its open to decide. A file that truly cannot be opened still
// counts as there (the unreadable fallback), a missing one as missing.
TEST(FaultedLook, AreaEndFileIsStillOpened) {
    {
        auto b = BoardBuilder(Medium::emmc).area_end("0x40000").build();
        b->fail_next_file(FileOp::stat);
        flash::UbootInfo info{};
        flash::Located where = flash::Located::lookup_failed;
        captured([&] { where = flash::locate_area(&info); });
        EXPECT_EQ(where, flash::Located::ok);
        EXPECT_EQ(info.areaEnd, 0x20000u);
    }
    {
        auto b = BoardBuilder(Medium::emmc).no_area_end().build();
        b->fail_next_file(FileOp::stat);
        flash::UbootInfo info{};
        EXPECT_EQ(flash::locate_area(&info), flash::Located::fallback_failed);
    }
    {
        auto b = BoardBuilder(Medium::emmc).build();
        const int s = varnik::testing::make_unopenable(b->path("/sbin/envext"));
        b->fail_next_file(FileOp::stat);
        flash::UbootInfo info{};
        EXPECT_EQ(flash::locate_area(&info), flash::Located::fallback_failed_unreadable);
        ::close(s);
    }
}

// Only the gate's existence counts, and a failed look does not show it: both
// calls fail without touching the flash.
TEST(FaultedLook, ExtendedSlotGateIsNotOpened) {
    auto b = BoardBuilder(Medium::nor).ext_gate().build();
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    b->fail_next_file(FileOp::stat, EIO, 2);
    auto o = captured([&] {
        EXPECT_EQ(SetHWIDExDateToFlash(data, 8), -1);
        EXPECT_EQ(GetHWIDExDateFromFlash(data, 8), -1);
    });
    EXPECT_EQ(o.err + o.out, "");
    EXPECT_TRUE(b->journal().empty());
    captured([&] { EXPECT_EQ(SetHWIDExDateToFlash(data, 8), 0); });
}

// A configuration directory that cannot be looked at keeps the path in it:
// the mount point elsewhere would hold no backup or redo copy, and a
// cut rewrite's copy would go unseen.
TEST(FaultedLook, ConfigPathStaysInTheConfigDirectory) {
    auto b = BoardBuilder(Medium::nor).mounts("/dev/mtdblock2 /mnt/cfg jffs2 rw 0 0\n").build();
    fs::create_directories(b->path("/mnt/mtd/Config"));
    char path[record::kConfigPathSize];
    b->fail_next_file(FileOp::stat);
    record::config_file_path("__hwidredo", path);
    EXPECT_STREQ(path, varnik::testing::kRedoPath);
    fs::remove_all(b->path("/mnt/mtd/Config"));
    record::config_file_path("__hwidredo", path);
    EXPECT_STREQ(path, "/mnt/cfg/__hwidredo");
}
