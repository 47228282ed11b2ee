// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

using varnik::platform::board;
using varnik::platform::Links;

// The production board: nothing in it redirects a path.
TEST(ProductionBoard, PathsAreUsedAsWritten) {
    for (const char* p : {"/proc/mtd", "/var/lockfile", "/mnt/mtd/Config/DevDesc", "relative/x"})
        EXPECT_EQ(board().path(p), p);
}

TEST(ProductionBoard, DevicesOpenCloseOnExec) {
    int fd = board().dev_open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(board().dev_close(fd), 0);
}

// This test program, like a host without it, does not export SystemReboot.
TEST(ProductionBoard, RebootWithoutTheHostFunctionSaysSoAndReturns) {
    ::testing::internal::CaptureStderr();
    board().reboot();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "LibVarnik : SystemReboot not provided by the host, no reboot\n");
}

// A link at the path is read through only when links are followed; the file
// it names reads alike either way.
TEST(ProductionBoard, FileReadRefusesALinkWhenAsked) {
    char tmpl[] = "/tmp/varnik-platform-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string file = dir + "/file";
    const std::string link = dir + "/link";
    std::ofstream(file) << "abc";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    struct Case {
        std::string path;
        Links links;
        ssize_t result;
        int err;
    } cases[] = {
        {file, Links::follow, 3, 0},
        {file, Links::refuse, 3, 0},
        {link, Links::follow, 3, 0},
        {link, Links::refuse, -1, ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.links == Links::refuse ? " refused" : " followed"));
        char buf[8] = {};
        errno = 0;
        EXPECT_EQ(board().file_read(c.path.c_str(), buf, sizeof buf, c.links), c.result);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(std::string(buf), c.result > 0 ? "abc" : "");
    }
    std::filesystem::remove_all(dir);
}
