// SPDX-License-Identifier: MIT
// Helpers for tests that act as the host process: records, a restart of the
// host (a child process with fresh shared state), captured output.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "provisioning/transport_format.h"
#include "varnik/varnik.h"

namespace varnik::testing {

using Record = std::array<unsigned char, 128>;

// A record with every byte set from a seed, MAC bytes outside the migration
// block and field 1 outside 15 and 16.
// NOLINTBEGIN(readability-magic-numbers): sample bytes, a multiplicative hash and a congruential sequence
inline Record sample_record(unsigned seed) {
    Record r{};
    unsigned x = seed * 2654435761u + 12345u;
    for (auto& b : r) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    r[0] = static_cast<unsigned char>((r[0] & 0x80) | 0x21);
    r[4] = 0x02;
    r[5] = 0x11;
    r[6] = 0x22;
    return r;
}
// NOLINTEND(readability-magic-numbers)

using Bytes = std::vector<unsigned char>;

// The record image of a record.
inline Bytes encode_image(const Record& r) {
    Bytes image(1024);
    EXPECT_EQ(CryptoEncryptFlashData(r.data(), image.data()), 0);
    return image;
}

// A server identity transport record that carries an image, or a record.
inline Bytes transport_of_image(const Bytes& image) {
    Bytes transport(provisioning::transport::kIdentityRecordSize);
    EXPECT_EQ(KqFlashDateEncToServerDate(image.data(), transport.data()), 0);
    return transport;
}
inline Bytes identity_transport(const Record& r) { return transport_of_image(encode_image(r)); }

inline Record to_record(const DVR_HWINFO& h) {
    Record r;
    std::memcpy(r.data(), h.bytes, r.size());
    return r;
}

// What a host sees before start-up.
inline void reset_shared_state() {
    std::memset(&g_hwid, 0, sizeof g_hwid);
    std::memset(&g_dvr_hwinfo, 0, sizeof g_dvr_hwinfo);
    g_cryptotype = -1;
}

struct ChildResult {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs fn as a freshly started host: a child process with the shared state
// of a new process, its standard output and error captured. The child exits
// with fn's result (or wherever the library ends it). With a bound, a host
// still running after `seconds` is killed and reported with hung set
// (nothing else is known of it then).
struct BoundedResult {
    bool hung = false;
    ChildResult result;
};
inline BoundedResult run_host_within(unsigned seconds, const std::function<int()>& fn) {
    char out_tmpl[] = "/tmp/varnik-out-XXXXXX";
    char err_tmpl[] = "/tmp/varnik-err-XXXXXX";
    int out_fd = ::mkstemp(out_tmpl);
    int err_fd = ::mkstemp(err_tmpl);
    (void)std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        reset_shared_state();
        int rc = fn();
        (void)std::fflush(nullptr);
        ::_exit(rc & 0xFF);
    }
    // How often a bounded wait looks whether the host has ended.
    constexpr unsigned kPollMs = 10;
    BoundedResult r;
    int status = 0;
    if (seconds == 0) ::waitpid(pid, &status, 0);
    for (unsigned waited_ms = 0; seconds != 0; waited_ms += kPollMs) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (waited_ms >= seconds * 1000u) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            r.hung = true;
            break;
        }
        ::usleep(kPollMs * 1000);
    }
    r.result.exit_code = !r.hung && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.result.out = slurp(out_tmpl);
    r.result.err = slurp(err_tmpl);
    ::close(out_fd);
    ::close(err_fd);
    ::unlink(out_tmpl);
    ::unlink(err_tmpl);
    return r;
}

inline ChildResult run_host(const std::function<int()>& fn) { return run_host_within(0, fn).result; }

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace varnik::testing
