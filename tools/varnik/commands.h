// SPDX-License-Identifier: MIT
// The subcommands and the registry that collects them. Each cmd_*.cpp adds
// its own command table to the registry; main parses the global options
// and runs what the command line chose. A command throws UsageError (exit 2)
// for what it cannot use, before it touches the board, and Failure (exit 1)
// when the operation itself does not succeed.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "fields.h"
#include "record/process_lock.h"

namespace varnik::tool {

// ---- the registry

// What a command table adds its subcommands to.
struct Cli {
    CLI::App& app;
    Context& ctx;
    std::function<void()>& action;

    // Makes fn what runs when cmd is the subcommand chosen.
    void on(CLI::App* cmd, std::function<void()> fn) const {
        auto& chosen = action;
        cmd->callback([&chosen, fn = std::move(fn)] { chosen = fn; });
    }
};

using AddCommands = void (*)(Cli&);

// A command file's table, registered by a static object of that file.
// Tables are added in order (lower first): the order of the help listing.
struct CommandTable {
    CommandTable(int order, AddCommands add);
};

// Adds every registered table's subcommands to cli.app.
void add_all_commands(Cli& cli);

// Words the shell completes for a command's positional arguments (after
// its subcommands), or for an option's value (in place of file names).
void complete_with(const CLI::App* cmd, std::vector<std::string> words);
void complete_with(const CLI::Option* opt, std::vector<std::string> words);

// A bash completion script for the command tree of app (every subcommand,
// its options, which options take a value, and the words given above).
std::string bash_completion(const CLI::App& app);

// ---- show and get
struct Source {
    std::string image;  // an image or backup file in place of the board
    bool backup = false;
};

// What the board answers after start-up: the working copy, the storage kind,
// and what start-up did on the way.
struct StartupOutcome {
    bool returned = true;  // false: start-up restarted the board (MAC migration)
    uint64_t reboots = 0;  // reboot requests seen (simulated board only)
};
// Runs the library's start-up (dvr_info_init) in a child process.
StartupOutcome run_startup(Context& ctx);
// Runs start-up and reports it: storage kind, reboot request, backup copy,
// banner and summaries. `where` names the board in the report.
// With need_flash, a board without flash with the identity area is a
// failure (start-up there loads nothing) and nothing is reported.
void report_start_up(Context& ctx, const std::string& where, bool need_flash = false);
Json summaries_json(const Context& ctx);
void print_summaries(const Context& ctx);

// Board path of the backup copy of the record image, as the library finds it.
std::string backup_path();

// ---- MAC addresses as boot loaders take them
// Refuses (UsageError) an all-zero, multicast or broadcast address unless
// force; `what` names the value in the message.
void check_mac(const uint8_t* mac, const std::string& what, bool force);

// The decoder's verdict on an image, in plain words.
struct Verdict {
    bool ok = false;
    std::string check;   // short name of the failed check ("image_crc", ...)
    std::string reason;  // plain words
};
Verdict check_image(const Context& ctx, const Bytes& image, Bytes* record = nullptr);
Verdict decode_identity_transport(const Context& ctx, const Bytes& t, Bytes* image);
Verdict decode_mac_transport(const Context& ctx, const Bytes& t, uint8_t mac[6], uint8_t oem[6]);
// Reads the board's record image slot raw: the bytes, and where they lie.
// Failure when no identity area is found or the device cannot be read.
struct SlotPlace {
    std::string device;
    uint64_t offset = 0;
};
Bytes read_slot(Context& ctx, SlotPlace* place = nullptr);
// What a command that needs the identity area says on a board without one.
inline constexpr const char* kNoFlash =
    "no flash with the identity area was found (the partition table names no identity area, or its "
    "device cannot be read)";
// True when the board has flash with the identity area (its slot can be read).
bool has_identity_area(Context& ctx);
// The record stored in the slot, decoded without writing anything; Failure
// with the reason (no flash, no record stored, a damaged slot) otherwise.
Bytes stored_record(Context& ctx);
// Image position of record byte n's data copy (as stored).
unsigned data_position(unsigned record_byte);
// True when every byte of the slot is 0xff or every byte is 0: no image.
bool slot_blank(const Bytes& slot);

// The library's own process lock, held while alive and taken exactly as its
// burns take it, so that a write of the tool's own never meets a burn or a
// start-up of another process half-way. Throws Failure when it cannot be
// had; `path` (the lock file where the board keeps it) only names it.
class ProcessLock {
public:
    explicit ProcessLock(const std::string& path);
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

private:
    std::unique_ptr<record::ProcessLock> lock_;
};
using record::kLockFile;

}  // namespace varnik::tool
