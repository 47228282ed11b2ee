// Helpers for the flash layer's tests: captured output, records, a reference
// CRC-32 worked bit by bit (independent of the library's), and a board file
// that exists but cannot be opened.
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

namespace varnik::testing {

// Where the writer keeps the redo copy of a block it rewrites.
inline constexpr const char* kRedoPath = "/mnt/mtd/Config/__hwidredo";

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
    std::fflush(stdout);
    Output o;
    o.err = ::testing::internal::GetCapturedStderr();
    o.out = ::testing::internal::GetCapturedStdout();
    return o;
}

// A 128-byte record whose bytes depend on seed.
inline std::array<uint8_t, 128> sample_record(uint8_t seed) {
    std::array<uint8_t, 128> r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
    return r;
}

// CRC-32 of IEEE 802.3, one bit at a time.
inline uint32_t reference_crc32(const uint8_t* p, size_t n) {
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int k = 0; k < 8; ++k) r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return ~r;
}

// A socket at `real_path`: it exists, and opening it fails even for root.
inline int make_unopenable(const std::string& real_path) {
    ::unlink(real_path.c_str());
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", real_path.c_str());
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << real_path;
    return s;
}

inline std::string stderr_line(const char* unit, int line, const std::string& text) {
    return "LibVarnik : FILE -> " + std::string(unit) + ", LINE -> " + std::to_string(line) + ": " + text +
           "\n";
}

}  // namespace varnik::testing
