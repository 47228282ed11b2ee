// SPDX-License-Identifier: MIT
// The tool's own writes take the process lock as the library's burns take
// it, hold byte of "/var/lockfile.hwid" included: a library thread that
// holds it keeps the tool waiting as it keeps the library's other threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

#include "record/process_lock.h"
#include "support/tool_runner.h"

namespace {

using varnik::testing::ToolTest;

class ToolLock : public ToolTest {};

TEST_F(ToolLock, WritesWaitForTheHoldByte) {
    make_board({"--ext-gate"});
    // A backup copy that differs from the slot, for the restore to write.
    std::array<uint8_t, 128> rec{};
    rec[4] = 0x02;
    put_record(rec);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    dvr_info_init();
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    rec[120] = 0x55;
    put_record(rec);
    const std::vector<std::vector<std::string>> writes = {
        {"--board", "board", "ext", "write", "--text", "hello"},
        {"--board", "board", "restore", "--yes", "--force"},
    };
    for (const auto& args : writes) {
        SCOPED_TRACE(args[2]);
        // The hold byte alone, as a library thread holds it between its take
        // and its release.
        const std::string hwid = path("board") + varnik::record::kLibraryLockFile;
        const int fd = ::open(hwid.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = varnik::record::kHoldByte;
        fl.l_len = 1;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
        std::atomic<bool> done{false};
        varnik::testing::ToolResult r;
        std::thread tool([&] {
            r = run(args);
            done = true;
        });
        ::usleep(300000);
        EXPECT_FALSE(done) << "the tool wrote beside the holder of the process lock";
        ::close(fd);
        tool.join();
        EXPECT_EQ(r.code, 0) << r.out << r.err;
    }
}

}  // namespace
