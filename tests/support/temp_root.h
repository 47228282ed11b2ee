// SPDX-License-Identifier: MIT
// A board whose absolute paths ("/mnt/mtd/Config/DevDesc", "/var/lockfile",
// ...) live under a fresh temporary directory. Files only: flash devices are
// the simulated board's business (tests/sandbox).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace varnik::testing {

// Redirects board paths into a private directory for as long as the object lives. The constructor
// makes the directory and installs the object as the platform's board; the file helpers prefix the
// same root, so a test and the code using the installed board meet in the same files.
class TempRootBoard : public platform::Board {
public:
    TempRootBoard() {
        char tmpl[] = "/tmp/varnik-root-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/mnt/mtd/Config");
        std::filesystem::create_directories(root_ + "/var");
        platform::install_board(this);
    }
    ~TempRootBoard() override {
        // Leaves no board installed rather than putting back an earlier one, so these objects
        // should not be nested.
        platform::install_board(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Plain concatenation: board_path must begin with a slash, as root_ ends without one.
    std::string path(const char* board_path) const override { return root_ + board_path; }

    const std::string& root() const { return root_; }
    void write_file(const std::string& board_path, const std::vector<unsigned char>& bytes) const {
        std::filesystem::create_directories(std::filesystem::path(root_ + board_path).parent_path());
        std::ofstream(root_ + board_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A missing file reads as empty, just like a file of no bytes; exists tells them apart.
    std::vector<unsigned char> read_file(const std::string& board_path) const {
        std::ifstream in(root_ + board_path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool exists(const std::string& board_path) const { return std::filesystem::exists(root_ + board_path); }

private:
    std::string root_;
};

}  // namespace varnik::testing
