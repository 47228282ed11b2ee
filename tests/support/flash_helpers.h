// SPDX-License-Identifier: MIT
// Helpers for the flash layer's tests: captured output, records, and a board
// file that exists but cannot be opened (the reference CRC-32 lives in
// codec_reference.h, the boards' places in board_paths.h).
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/board_paths.h"
#include "support/codec_reference.h"

namespace varnik::testing {

struct Output {
    std::string out;
    std::string err;
};

// Runs f with standard output and standard error captured.
template <class F>
Output captured(F&& f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f();
    (void)std::fflush(stdout);
    Output o;
    o.err = ::testing::internal::GetCapturedStderr();
    o.out = ::testing::internal::GetCapturedStdout();
    return o;
}

// A 128-byte record whose bytes follow a pattern from seed (the MAC too).
inline std::array<uint8_t, 128> pattern_record(uint8_t seed) {
    std::array<uint8_t, 128> r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(size_t{31} * seed + i * 7 + 1);
    return r;
}

// A socket at `real_path`: it exists, and opening it fails even for root.
inline int make_unopenable(const std::string& real_path) {
    ::unlink(real_path.c_str());
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    (void)std::snprintf(a.sun_path, sizeof a.sun_path, "%s", real_path.c_str());
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << real_path;
    return s;
}

inline std::string stderr_line(const char* unit, int line, const std::string& text) {
    return "LibVarnik : FILE -> " + std::string(unit) + ", LINE -> " + std::to_string(line) + ": " + text +
           "\n";
}

}  // namespace varnik::testing
