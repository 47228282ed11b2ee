// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

using varnik::platform::board;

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
