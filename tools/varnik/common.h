// SPDX-License-Identifier: MIT
// Shared pieces of the varnik tool: the run context, the two kinds of error
// (usage and failure), the guard that keeps the library's own log lines off
// the terminal, file helpers and the parsers for values as people type them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "maintenance/health_check.h"
#include "sandbox/sim_board.h"
#include "varnik/varnik.h"

namespace varnik::tool {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;

inline constexpr size_t kRecordSize = record::kRecordSize;
inline constexpr size_t kImageSize = codec::kImageSize;
inline constexpr size_t kIdentityTransportSize = 2176;
inline constexpr size_t kMacTransportSize = 128;
inline constexpr size_t kExtPayloadMax = 892;
// The backup copy in the configuration filesystem is the record image with
// the health check's shift added to every byte (modulo 256).
inline constexpr uint8_t kBackupShift = maintenance::kBackupShift;

// Exit status: 0 done, 1 the operation failed, 2 the command line, a value or
// an input file (unreadable, of the wrong size or form) was wrong.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// A value or file the user gave that cannot be used; nothing has been done.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A word that stands where a command is needed and names none; the message
// names it with the command ("varnik burn: unknown command 'x' ...").
struct UnknownWord : UsageError {
    using UsageError::UsageError;
};
// The operation was attempted and did not succeed.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Context {
    bool json = false;
    bool kv = false;  // --kv: fields as NAME=VALUE lines
    bool verbose = false;
    std::string board_dir;                     // --board, empty for the real board
    std::unique_ptr<sandbox::SimBoard> board;  // installed when board_dir is set

    // Opens and installs --board once; a no-op on the real board.
    void open_board();
    // Real location of a board path ("/mnt/mtd/Config/__tempinfo").
    std::string path(const std::string& board_path) const;
    bool on_sim() const { return board != nullptr; }
};

// While alive, descriptors 1 and 2 lead where the library's output belongs:
// nowhere, or standard error with --verbose; with capture, into memory (and,
// with --verbose, to standard error when the guard ends). The tool writes
// nothing of its own while a guard lives.
class LibraryOutput {
public:
    LibraryOutput(bool verbose, bool capture = false);
    ~LibraryOutput();
    LibraryOutput(const LibraryOutput&) = delete;
    LibraryOutput& operator=(const LibraryOutput&) = delete;
    // Restores the descriptors; returns what was captured.
    std::string finish();

private:
    bool verbose_;
    bool capture_;
    int saved_out_ = -1;
    int saved_err_ = -1;
    int target_ = -1;
    bool done_ = false;
    std::string text_;
};

// Runs fn with the library's output handled as above.
inline void quietly(const Context& ctx, const std::function<void()>& fn) {
    LibraryOutput out(ctx.verbose);
    fn();
}
// Runs fn and returns what the library printed meanwhile.
inline std::string captured(const Context& ctx, const std::function<void()>& fn) {
    LibraryOutput out(ctx.verbose, true);
    fn();
    return out.finish();
}

// ---- files
Bytes read_file(const std::string& path);                      // UsageError when unreadable
void write_file(const std::string& path, const Bytes& bytes);  // Failure when not written
bool file_exists(const std::string& path);

// ---- values as people write them (UsageError when malformed)
// Decimal or 0x hexadecimal, at most `max`.
uint64_t parse_number(const std::string& text, uint64_t max, const std::string& what);
// Six octets, "02:11:22:33:44:55" (also with '-').
std::array<uint8_t, 6> parse_mac(const std::string& text, const std::string& what = "MAC address");
// Hexadecimal bytes, with or without ':' '-' ' ' between octets; exactly n
// bytes when n > 0.
Bytes parse_hex(const std::string& text, size_t n, const std::string& what);
// Sizes such as 0x40000, 262144, 256K, 1M.
uint64_t parse_size(const std::string& text, const std::string& what);

// ---- output
// The version of every JSON document the tool prints ("format" key).
inline constexpr int kJsonFormat = 1;
// Prints one JSON document on standard output, "format" first.
void print_json(const Json& doc);

// ---- formatting
std::string hex(const uint8_t* p, size_t n, char sep = ':');
inline std::string hex(const Bytes& b, char sep = ':') { return hex(b.data(), b.size(), sep); }
std::string mac_text(const uint8_t* p);
std::string hex32(uint32_t v);
// Plain words, also for -1 from a library call.
std::string storage_kind_name(int32_t kind);

// Standard CRC-32 of a byte range (the library's table).
uint32_t crc32(const uint8_t* p, size_t n);

// Backup form of an image and back.
Bytes to_backup(const Bytes& image);
Bytes from_backup(const Bytes& backup);

}  // namespace varnik::tool
