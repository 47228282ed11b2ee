// SPDX-License-Identifier: MIT
// The OEM information file: what CryptoBurnOEMInfo leaves on disk byte for
// byte, what CryptoGetDevInfo answers, the exact log lines, and that a
// failed rewrite keeps the previous file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "record/process_lock.h"
#include "sandbox/sim_board.h"
#include "support/board_paths.h"
#include "support/temp_root.h"
#include "varnik/varnik.h"

namespace {

using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

constexpr const char* kFile = varnik::testing::kOemFile;

std::string line(int number, const std::string& message) {
    return "LibVarnik : FILE -> crypto, LINE -> " + std::to_string(number) + ": " + message;
}

// A previous file: the 120 bytes nobody reads hold a pattern that must be
// carried over, and fields 212 = 0x1111, 213 = 0x2222, 214 = 0x33333333.
Bytes previous_file() {
    Bytes f(128);
    for (int i = 0; i < 120; ++i) f[i] = static_cast<unsigned char>(0x80 + i);
    const unsigned char tail[8] = {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33};
    std::memcpy(&f[120], tail, 8);
    return f;
}

class OemInfoTest : public ::testing::Test {
protected:
    // Result, standard error and standard output of one burn.
    struct Outcome {
        int result;
        std::string err, out;
    };
    static Outcome burn(int kind, Bytes value, int len = 4) {
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        const int r = CryptoBurnOEMInfo(kind, value.data(), len);
        std::string out = ::testing::internal::GetCapturedStdout();
        return {r, ::testing::internal::GetCapturedStderr(), out};
    }
    static Outcome get(Bytes& buf) {
        buf.assign(128, 0xAA);
        ::testing::internal::CaptureStderr();
        const int r = CryptoGetDevInfo(buf.data());
        return {r, ::testing::internal::GetCapturedStderr(), ""};
    }
    // Anything in the directory beside the file itself: a temporary file.
    bool temp_left() const {
        for (const auto& e : fs::directory_iterator(board_.root() + "/mnt/mtd/Config")) {
            if (e.path().filename() != "_infoSpecial") return true;
        }
        return false;
    }

    varnik::testing::TempRootBoard board_;
};

TEST_F(OemInfoTest, NewFileFromKind2) {
    const Outcome o = burn(2, {0x12, 0x34, 0x56, 0x78});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    Bytes expected(128, 0);
    expected[122] = 0x34;
    expected[123] = 0x12;
    EXPECT_EQ(board_.read_file(kFile), expected);
    EXPECT_FALSE(temp_left());
}

TEST_F(OemInfoTest, KindsChangeTheirFieldsAndCarryTheRest) {
    struct Case {
        int kind;
        Bytes value;
        Bytes tail;  // expected bytes 120-127
    };
    const Case cases[] = {
        {2, {0xAB, 0xCD, 0xEE, 0xEE}, {0x11, 0x11, 0xCD, 0xAB, 0x33, 0x33, 0x33, 0x33}},
        {3, {0x01, 0x02, 0x03, 0x04}, {0x11, 0x11, 0x22, 0x22, 0x04, 0x03, 0x02, 0x01}},
        {4, {0xAB, 0xCD, 0x12, 0x34}, {0xCD, 0xAB, 0x34, 0x12, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        board_.write_file(kFile, previous_file());
        const Outcome o = burn(c.kind, c.value);
        EXPECT_EQ(o.result, 0) << c.kind;
        EXPECT_EQ(o.err, "") << c.kind;
        Bytes expected = previous_file();
        std::copy(c.tail.begin(), c.tail.end(), expected.begin() + 120);
        EXPECT_EQ(board_.read_file(kFile), expected) << "kind " << c.kind;
        EXPECT_FALSE(temp_left());
    }
}

TEST_F(OemInfoTest, AllZeroOverridesMeanNoFile) {
    // Kind 4 with zeros clears all three fields: the file goes away.
    board_.write_file(kFile, previous_file());
    Outcome o = burn(4, {0, 0, 0, 0});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(board_.exists(kFile));

    // Clearing the only field that was set also removes it.
    Bytes only213(128, 0);
    only213[122] = 0x01;
    board_.write_file(kFile, only213);
    o = burn(2, {0, 0, 9, 9});
    EXPECT_EQ(o.result, 0);
    EXPECT_FALSE(board_.exists(kFile));

    // Without a file, zeros create none.
    o = burn(3, {0, 0, 0, 0});
    EXPECT_EQ(o.result, 0);
    EXPECT_FALSE(board_.exists(kFile));
    EXPECT_FALSE(temp_left());
}

TEST_F(OemInfoTest, RefusedKindsLeaveTheFile) {
    struct Case {
        int kind;
        std::string err;
    };
    const Case cases[] = {
        {1, line(1937, "BURN_OEM_ID not func!\n")}, {0, ""}, {5, ""}, {-1, ""}, {100, ""},
    };
    for (const Case& c : cases) {
        board_.write_file(kFile, previous_file());
        const Outcome o = burn(c.kind, {1, 2, 3, 4});
        EXPECT_EQ(o.result, -1) << c.kind;
        EXPECT_EQ(o.err, c.err) << c.kind;
        EXPECT_EQ(board_.read_file(kFile), previous_file()) << c.kind;
    }
}

TEST_F(OemInfoTest, ShortFileIsRemovedByBurnAndRefusedByRead) {
    const Bytes short_file(100, 0x42);
    board_.write_file(kFile, short_file);
    Bytes buf;
    Outcome o = get(buf);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, line(2052, "fread fail, ret[100], sizeof(DVR_HWINFO)[128]\n"));
    EXPECT_EQ(buf, Bytes(128, 0));
    EXPECT_TRUE(board_.exists(kFile));  // reading never removes

    o = burn(2, {0x12, 0x34, 0, 0});
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, line(1972, "fread fail, ret[100], 128\n"));
    EXPECT_FALSE(board_.exists(kFile));
    EXPECT_FALSE(temp_left());
}

TEST_F(OemInfoTest, UnopenableFile) {
    // A directory at the file's name exists but is no file to read.
    fs::create_directories(board_.root() + kFile);
    Bytes buf;
    Outcome o = get(buf);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, line(2044, "fopen fail\n"));
    EXPECT_EQ(buf, Bytes(128, 0));

    // The burn removes files only: a directory stays where it is.
    o = burn(2, {0x12, 0x34, 0, 0});
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, line(1963, "fopen fail\n"));
    EXPECT_TRUE(fs::is_directory(board_.root() + kFile));
}

TEST_F(OemInfoTest, GetDevInfoReadsTheFirst128Bytes) {
    Bytes buf;
    Outcome o = get(buf);
    EXPECT_EQ(o.result, -1);  // no file: no message
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(buf, Bytes(128, 0));

    board_.write_file(kFile, previous_file());
    o = get(buf);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(buf, previous_file());

    Bytes longer = previous_file();
    longer.resize(200, 0x99);
    board_.write_file(kFile, longer);
    o = get(buf);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(buf, previous_file());
}

TEST_F(OemInfoTest, BurnThenGetRoundTrip) {
    ASSERT_EQ(burn(4, {0x0A, 0x0B, 0x0C, 0x0D}).result, 0);
    ASSERT_EQ(burn(3, {0xDE, 0xAD, 0xBE, 0xEF}).result, 0);
    Bytes buf;
    ASSERT_EQ(get(buf).result, 0);
    const Bytes tail = {0x0B, 0x0A, 0x0D, 0x0C, 0xEF, 0xBE, 0xAD, 0xDE};
    EXPECT_EQ(Bytes(buf.begin() + 120, buf.end()), tail);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 120), Bytes(120, 0));
}

// ---- A failed rewrite keeps the previous file as it was.

// Each step of the replace that fails names itself the way the file always
// did, and the previous file stays whole with no temporary file left.
TEST(OemInfoReplace, FailedStepKeepsThePreviousFile) {
    using varnik::sandbox::FileOp;
    struct Case {
        FileOp op;
        int err;
        std::string line;
    } cases[] = {
        {FileOp::create, EACCES, line(2017, "fopen fail\n")},
        {FileOp::create, EROFS, line(2017, "fopen fail\n")},
        {FileOp::write, ENOSPC, line(2025, "fwrite fail ret[0], len + 4[8]\n")},
        {FileOp::sync, EIO, line(2025, "fwrite fail ret[0], len + 4[8]\n")},
        {FileOp::rename, EXDEV, line(1979, "Can't remove /mnt/mtd/Config/_infoSpecial\n")},
    };
    for (const Case& c : cases) {
        auto b = varnik::sandbox::BoardBuilder(varnik::sandbox::Medium::nor).build();
        const Bytes prev = previous_file();
        b->write_file(kFile, std::string(prev.begin(), prev.end()));
        b->fail_next_file(c.op, c.err);
        ::testing::internal::CaptureStderr();
        const unsigned char value[4] = {0x12, 0x34, 0, 0};
        EXPECT_EQ(CryptoBurnOEMInfo(2, value, 4), -1) << int(c.op);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << int(c.op);
        const std::string now = b->read_file(kFile);
        EXPECT_EQ(Bytes(now.begin(), now.end()), prev) << int(c.op);
        for (const auto& e : fs::directory_iterator(b->dir() + "/mnt/mtd/Config")) {
            EXPECT_EQ(e.path().filename(), "_infoSpecial") << int(c.op);
        }
    }
}

// Two processes rewriting the file at once, each its own field: no call
// fails and neither loses the other's change, with the library's lock file
// and without it (a directory in its place: the process lock stands in).
class OemInfoConcurrency : public ::testing::TestWithParam<bool> {};

TEST_P(OemInfoConcurrency, TwoProcessesKeepEachOthersFields) {
    auto b = varnik::sandbox::BoardBuilder(varnik::sandbox::Medium::nor).build();
    if (!GetParam()) {
        const std::string hwid = b->dir() + varnik::record::kLibraryLockFile;
        fs::remove(hwid);
        fs::create_directories(hwid);
    }
    constexpr int kRounds = 150;
    auto writer = [&](int kind) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 1; i <= kRounds; ++i) {
                const auto k = static_cast<unsigned char>(kind), r = static_cast<unsigned char>(i);
                // Values arrive most significant byte first: kind 2 takes two
                // bytes, kind 3 four.
                const unsigned char v2[4] = {k, r, 0, 0}, v3[4] = {0, 0, k, r};
                const unsigned char* v = kind == 2 ? v2 : v3;
                // The other process may change its own field meanwhile, never
                // this one's.
                unsigned char now[128] = {};
                if (i > 1 && (CryptoGetDevInfo(now) != 0 || now[kind == 2 ? 122 : 124] != i - 1)) _exit(2);
                if (CryptoBurnOEMInfo(kind, v, 4) != 0) _exit(1);
            }
            _exit(0);
        }
        return pid;
    };
    const pid_t a = writer(2), c = writer(3);
    for (pid_t pid : {a, c}) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "1: a rewrite failed; 2: a field lost its value (" << WEXITSTATUS(status) << ")";
    }
    Bytes buf(128);
    ASSERT_EQ(CryptoGetDevInfo(buf.data()), 0);
    EXPECT_EQ(buf[122], kRounds);  // field 213 = 2 << 8 | last round, stored little-endian
    EXPECT_EQ(buf[123], 2);
    EXPECT_EQ(buf[124], kRounds);  // field 214 = 3 << 8 | last round
    EXPECT_EQ(buf[125], 3);
}

INSTANTIATE_TEST_SUITE_P(LibraryLockFile, OemInfoConcurrency, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "present" : "unusable"; });

}  // namespace
