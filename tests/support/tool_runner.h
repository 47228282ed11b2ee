// SPDX-License-Identifier: MIT
// Runs the varnik tool as a user would, in a temporary working directory,
// and reads the simulated boards it works on from the test process.
//
// The tool is VARNIK_TOOL_PATH (set by the build). In a cross build whose
// binaries the host cannot start by itself, VARNIK_TOOL_EMULATOR in the
// environment names the emulator command (words separated by spaces, e.g.
// "qemu-aarch64-static -L /usr/aarch64-linux-gnu") that the tool runs under.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/sim_board.h"
#include "varnik/varnik.h"

extern char** environ;

namespace varnik::testing {

using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

struct ToolResult {
    int code = -1;
    std::string out;
    std::string err;
    Json json() const {
        Json j = Json::parse(out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not JSON: " << out << err;
        return j;
    }
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes read_bytes(const std::string& path) {
    std::string s = slurp(path);
    return Bytes(s.begin(), s.end());
}

inline void write_bytes(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Every test gets a fresh directory and runs the tool inside it.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef VARNIK_TOOL_PATH
        GTEST_SKIP() << "the varnik tool is not built";
#else
        char tmpl[] = "/tmp/varnik-tool-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
#endif
    }
    void TearDown() override {
        board_.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    ToolResult run(const std::vector<std::string>& args) const {
        ToolResult r;
#ifdef VARNIK_TOOL_PATH
        // The prefix is a host program (it starts the emulator, if any).
        std::vector<std::string> all(prefix_.begin(), prefix_.end());
        if (const char* emulator = std::getenv("VARNIK_TOOL_EMULATOR")) {
            std::istringstream words(emulator);
            for (std::string w; words >> w;) all.push_back(w);
        }
        all.push_back(VARNIK_TOOL_PATH);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string out = path(".out"), err = path(".err");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
        pid_t pid;
        int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0) << "cannot start " << argv[0] << ": " << std::strerror(rc)
                         << (rc == ENOEXEC ? " (a cross build: set VARNIK_TOOL_EMULATOR)" : "");
        if (rc != 0) return r;
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(out);
        r.err = slurp(err);
#else
        (void)args;
#endif
        return r;
    }

    // Runs and expects the exit status; the output is in the failure message.
    ToolResult expect(int code, const std::vector<std::string>& args) const {
        ToolResult r = run(args);
        std::string cmd;
        for (const auto& a : args) cmd += " " + a;
        EXPECT_EQ(r.code, code) << "varnik" << cmd << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
        return r;
    }

    // A board made by the tool and opened here too, so the test can look at
    // the flash behind the tool's back.
    sandbox::SimBoard& make_board(const std::vector<std::string>& options = {},
                                  const std::string& name = "board") {
        std::vector<std::string> args{"board", "create", name};
        args.insert(args.end(), options.begin(), options.end());
        expect(0, args);
        board_.reset();
        board_ = sandbox::SimBoard::open(path(name));
        EXPECT_NE(board_, nullptr);
        board_->install();
        return *board_;
    }

    // Every file under a board directory (flash images, the board's own
    // state, configuration and lock files) with its bytes.
    std::map<std::string, std::string> board_files(const std::string& name = "board") const {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(path(name))) {
            if (e.is_regular_file()) files[e.path().string()] = slurp(e.path().string());
        }
        return files;
    }

    // The record stored in the slot, decoded here (strict read).
    bool stored_record(std::array<uint8_t, 128>& rec) {
        unsigned char image[1024];
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int rc = GetHWIDFromKQmtd(0, image, sizeof image);
        ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        if (rc != 0) return false;
        std::memcpy(rec.data(), g_hwid.bytes, rec.size());
        return true;
    }

    // The raw bytes of the record image slot.
    Bytes slot_bytes() {
        Bytes b(1024);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        GetHWIDDateFromKQmtdByType(1, 0, b.data(), 1024);
        ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        return b;
    }

    // Burns a record into the slot of the board in use, bypassing the tool.
    void put_record(const std::array<uint8_t, 128>& rec) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int rc = SetHWIDToKQmtd(rec.data(), 128);
        ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0);
    }

    std::string dir_;
    std::unique_ptr<sandbox::SimBoard> board_;
    // Host words run before the emulator and the tool: e.g. a command that
    // starts it as another user.
    std::vector<std::string> prefix_;
};

// The files that differ between two snapshots of a board: changed, added or
// removed (their names only, the contents can be megabytes).
inline std::vector<std::string> changed_files(const std::map<std::string, std::string>& before,
                                              const std::map<std::string, std::string>& after) {
    std::vector<std::string> changed;
    for (const auto& [name, bytes] : before) {
        auto it = after.find(name);
        if (it == after.end())
            changed.push_back(name + " (removed)");
        else if (it->second != bytes)
            changed.push_back(name);
    }
    for (const auto& [name, bytes] : after) {
        if (before.count(name) == 0) changed.push_back(name + " (added)");
    }
    return changed;
}

// The JSON field list of show/get as {cmd: value}.
inline std::map<int, Json> by_cmd(const Json& fields) {
    std::map<int, Json> m;
    for (const auto& f : fields) m[f["cmd"].get<int>()] = f["value"];
    return m;
}

inline std::string hex_string(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

}  // namespace varnik::testing
