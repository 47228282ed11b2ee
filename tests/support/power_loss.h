// SPDX-License-Identifier: MIT
// The power-loss runner: any scenario registered with it is cut by power at
// every point a plan names, on every board geometry of the matrix, and
// checked after a restart and a start-up.
//
// A scenario is a set-up (the board every cut point starts from), the
// operation under cut (run in a host process, with what it answered), and a
// check of the board after the restart and the starts. The runner first runs
// the operation once without a cut and counts what it did (device
// operations, the bytes of every program, erases, file steps, the bytes of
// every file write); from those counts the plan makes the cut points:
//
//   none        the uncut run only
//   ops         every boundary between device operations and between file
//               steps, every program and file write cut after its first
//               byte, in its middle and before its last byte, every erase
//               interrupted three times (different seeds), and the
//               combined points below
//   linear:N    ops, plus every N-th byte of every program and of every file
//               write, and every erase interrupted ceil(block / N) times (at
//               least three), each with its own seed
//   exhaustive  linear:1
//
// The combined points, in every plan but none: the replay at the next start
// cut in its turn (once and twice over), faults of the configuration
// filesystem and the flash alone or with a cut, and on NAND the erase block
// going bad between the cut and the replay.
//
// The plan comes from VARNIK_POWERCUT_MODE (ops|linear:N|exhaustive|none)
// for the whole matrix; unset, the suite runs ops on every geometry and
// linear:64 on nor_4k. Every cut point has an id,
//   <scenario>/<geometry>/<plan>/<cut index>/<seed>
// printed with each failure; VARNIK_POWERCUT=<id> runs that cut point alone
// (and prints what its hosts printed). VARNIK_POWERCUT_SEED varies the random
// bits of cut programs and interrupted erases (default 0);
// VARNIK_POWERCUT_VERBOSE prints every cut point's outcome.
//
// A program over unerased flash ends the host that makes it (the simulated
// board's default, which the runner never turns off) and is counted: either
// fails the cut point.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flash/location.h"
#include "sandbox/sim_board.h"
#include "support/host.h"

namespace varnik::testing::power_loss {

using Bytes = std::vector<uint8_t>;

// ---- The geometries of the matrix

struct Geometry {
    std::string name;  // as in ids and test names: nor_64k
    sandbox::Medium medium;
    std::string device;    // where the identity area lies
    uint64_t block_start;  // its erase block
    uint32_t block;
    uint64_t area_end;  // E: the three slots are [E - 2048, E)
    // The partition table, page size, bad blocks and area-end file.
    std::function<void(sandbox::BoardBuilder&)> shape;
    // NAND: the block may go bad under a cut; the area then moves to the
    // next block.
    bool relocates = false;

    uint64_t area_start() const { return area_end - kAreaSpan; }
    uint64_t image_at() const { return area_end - flash::slot_distance(flash::kSlotImage); }
    uint64_t ext_at() const { return area_end - flash::slot_distance(flash::kSlotExtended); }
    uint64_t image_offset() const { return image_at() - block_start; }
    bool mtd() const { return medium != sandbox::Medium::emmc; }
    static constexpr uint64_t kAreaSpan = flash::slot_distance(flash::kSlotSpare);
};

const std::vector<Geometry>& geometries();
const Geometry* find_geometry(const std::string& name);

// ---- Plans

enum class Mode { none, ops, linear, exhaustive };
struct Plan {
    Mode mode = Mode::ops;
    uint64_t step = 0;  // linear: N
    std::string text() const;
    bool operator==(const Plan&) const = default;
};
std::optional<Plan> parse_plan(const std::string& text);

// ---- Scenarios

// A power cut (or a fault) armed in a host before it writes or starts.
using Arm = std::function<void(sandbox::SimBoard&)>;
Arm after_ops(uint64_t n);
Arm after_bytes(uint64_t n);
Arm in_erase(uint64_t n, uint32_t seed);
Arm at_file_step(uint64_t n);
Arm after_file_bytes(uint64_t n);

// The board while a scenario sets it up or is checked.
struct Stage {
    sandbox::SimBoard& board;
    const Geometry& geo;
    std::string dir;  // the board directory
};

// The payload the scenarios write to the extended slot, and read back.
inline constexpr size_t kExtPayload = 892;

// What a fresh host saw after its start-up.
struct Seen {
    int32_t kind = -1;  // g_cryptotype: 2 when a record loaded
    Record rec{};
    int32_t ext_rc = -1;
    unsigned char ext[kExtPayload] = {};
};
struct Start {
    Seen seen;
    bool rebooted = false;    // it asked for a reboot
    bool repair_ran = false;  // the health check rebuilt the record
    bool ended_normally = false;
    std::string out, err;
};

// What one cut point left, for the check.
struct After {
    const Stage& stage;
    int answer = -1;            // what the operation answered
    bool cut = false;           // power went off in the writing host
    bool writer_ended = false;  // the writing host ended normally
    bool starts_ended = true;   // so did every start cut in its turn
    Start first, last;          // the first start after the restart, the one that ran through
    const Bytes& baseline;      // the device as every cut point starts
    std::vector<std::pair<uint64_t, uint64_t>> area_windows;  // [start, end) that may change
};

// Findings of one cut point, and a tally of named outcomes for the table.
struct Verdict {
    std::vector<std::string> findings;
    std::vector<std::pair<std::string, std::string>> outcomes;  // column, value
    void fail(const std::string& what) { findings.push_back(what); }
    void count(const std::string& column, const std::string& value) { outcomes.push_back({column, value}); }
};

struct Scenario {
    std::string name;   // as in ids: field_burn
    std::string title;  // as in the table: field burn
    // Brings the fresh board to the state every cut point starts from.
    std::function<void(Stage&)> set_up;
    // In the writing host before the cut is armed (a start-up, say).
    std::function<void()> before;
    // The operation under cut, in the writing host: its answer (0 or -1).
    std::function<int()> operate;
    // After the restart and the starts.
    std::function<void(const After&, Verdict&)> check;
    // Geometries it runs on (all when unset).
    std::function<bool(const Geometry&)> applies;
};

// Scenarios register themselves at static initialisation:
//   static const bool registered = power_loss::add({...});
bool add(Scenario s);
const std::vector<Scenario>& scenarios();

// A cut point that fails through a fault of the library not yet mended:
// reported as known (with its findings) rather than failed, while it still
// fails; once it passes, the test fails until it is taken off the list.
// VARNIK_POWERCUT_STRICT=1 fails known faults as well.
bool known_fault(const std::string& id, const std::string& why);

// ---- The runner's test cases

// One test per scenario and geometry; the plan, the seed and a single cut
// point come from the environment when the test runs (so that ctest, which
// lists the tests once, runs them under any plan).
struct Case {
    std::string scenario;
    std::string geometry;
    Plan plan;
    std::optional<uint64_t> only;  // VARNIK_POWERCUT: one cut point
    uint64_t seed = 0;
};
// Every scenario registered on every geometry it applies to.
std::vector<Case> cases();
std::string case_name(const ::testing::TestParamInfo<Case>& info);
void PrintTo(const Case& c, std::ostream* os);

struct Result {
    bool skipped = false;  // VARNIK_POWERCUT names another case
    uint64_t cut_points = 0;
    std::vector<std::string> failures;  // each with its id
    std::string row;                    // the table's row
};
Result run(const Case& c);

class PowerLoss : public ::testing::TestWithParam<Case> {};

}  // namespace varnik::testing::power_loss

// Instantiates the runner over the scenarios registered in this test program.
#define VARNIK_POWER_LOSS_TESTS()                                                                            \
    TEST_P(PowerLoss, EveryCutPointEndsInAKnownState) {                                                      \
        const auto r = ::varnik::testing::power_loss::run(GetParam());                                       \
        if (r.skipped) GTEST_SKIP() << "VARNIK_POWERCUT names another case";                                 \
        std::printf("%s\n", r.row.c_str());                                                                  \
        (void)std::fflush(stdout);                                                                           \
        for (const auto& f : r.failures) ADD_FAILURE() << f;                                                 \
    }                                                                                                        \
    INSTANTIATE_TEST_SUITE_P(Matrix, PowerLoss, ::testing::ValuesIn(::varnik::testing::power_loss::cases()), \
                             ::varnik::testing::power_loss::case_name)
