// SPDX-License-Identifier: MIT
// The power-loss runner (power_loss.h).
#include "support/power_loss.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "varnik/varnik.h"

namespace varnik::testing::power_loss {

using sandbox::BoardBuilder;
using sandbox::Medium;
using sandbox::SimBoard;

// ---- Arms

Arm after_ops(uint64_t n) {
    // The count is captured by value, so an arm can be stored in a cut point and called later, on
    // the board it is handed, long after this function has returned. The other arms below work the
    // same way.
    return [n](SimBoard& b) { b.cut_power_after_ops(n); };
}
Arm after_bytes(uint64_t n) {
    return [n](SimBoard& b) { b.cut_power_after_bytes(n); };
}
Arm in_erase(uint64_t n, uint32_t seed) {
    return [n, seed](SimBoard& b) { b.cut_power_in_erase(n, seed); };
}
Arm at_file_step(uint64_t n) {
    return [n](SimBoard& b) { b.cut_power_at_file_step(n); };
}
Arm after_file_bytes(uint64_t n) {
    return [n](SimBoard& b) { b.cut_power_after_file_bytes(n); };
}

// ---- Geometries

namespace {

// NOLINTBEGIN(readability-magic-numbers): the matrix boards' partition tables
// A 16 MiB NOR whose partitions all have one erase size; "boot" of bootsize.
std::function<void(BoardBuilder&)> nor_table(uint64_t boot, uint32_t erase, const char* area_end) {
    return [=](BoardBuilder& b) {
        // The four partitions fill the chip whatever the size of "boot", because "kernel" gives up
        // what "boot" takes. With a boot of 0x40000 the kernel gets 0x300000, and 0x340000 +
        // 0x900000 + 0x3C0000 is 0x1000000, or 16 MiB.
        b.partition("boot", boot, erase)
            .partition("kernel", 0x340000 - boot, erase)
            .partition("rootfs", 0x900000, erase)
            .partition("config", 0x3C0000, erase);
        // A null area_end leaves the board without an area-end setting, which is the fallback
        // case. The pointer itself is captured, not the text, so callers have to pass a string
        // that outlives the lambda, such as a literal.
        if (area_end != nullptr) b.area_end(area_end);
    };
}

// A 128 MiB NAND of that page and block, "priv" second, its first blocks bad.
std::function<void(BoardBuilder&)> nand_table(uint32_t page, uint32_t block, uint32_t bad) {
    return [=](BoardBuilder& b) {
        b.page_size(page)
            .partition("boot", 0x100000, block)
            .partition("priv", 0x100000, block)
            .partition("kernel", 0x400000, block)
            .partition("rootfs", 0x2000000, block)
            .partition("app", 0x5A00000, block);
        // The bad blocks are the first ones of "priv", so the block start in the geometry table
        // must move along with this count. Two bad blocks of 0x40000 put it at 0x80000, as in
        // nand_4k_bad.
        for (uint32_t i = 0; i < bad; ++i) b.bad_block("priv", i);
    };
}
// NOLINTEND(readability-magic-numbers)

}  // namespace

// The vector is built on the first call and then stays put, so find_geometry can hand out pointers
// into it and Runner can keep a reference. A name becomes one part of a case id and of
// VARNIK_POWERCUT, so it must not contain a slash.
const std::vector<Geometry>& geometries() {
    // The NOR fallback puts the area end of a 256 KiB "boot" at 0x30000 and
    // of a 512 KiB one at 0x40000; an area-end file of 0x5F800 at 0x2FC00,
    // inside a block. NAND: the end of the first good block of "priv". eMMC:
    // half the area-end file's number, in 64 KiB blocks.
    static const std::vector<Geometry> all = {
        {"nor_4k", Medium::nor, "/dev/mtd0", 0x2F000, 0x1000, 0x30000, nor_table(0x40000, 0x1000, nullptr)},
        {"nor_64k", Medium::nor, "/dev/mtd0", 0x20000, 0x10000, 0x30000,
         nor_table(0x40000, 0x10000, nullptr)},
        {"nor_64k_unaligned", Medium::nor, "/dev/mtd0", 0x20000, 0x10000, 0x2FC00,
         nor_table(0x40000, 0x10000, "0x5F800")},
        {"nor_256k", Medium::nor, "/dev/mtd0", 0x0, 0x40000, 0x40000, nor_table(0x80000, 0x40000, nullptr)},
        {"nor_256k_unaligned", Medium::nor, "/dev/mtd0", 0x0, 0x40000, 0x2FC00,
         nor_table(0x80000, 0x40000, "0x5F800")},
        {"nand_2k", Medium::nand, "/dev/mtd1", 0x0, 0x20000, 0x20000, nand_table(2048, 0x20000, 0), true},
        {"nand_2k_bad", Medium::nand, "/dev/mtd1", 0x20000, 0x20000, 0x40000, nand_table(2048, 0x20000, 1),
         true},
        {"nand_4k_bad", Medium::nand, "/dev/mtd1", 0x80000, 0x40000, 0xC0000, nand_table(4096, 0x40000, 2),
         true},
        {"emmc", Medium::emmc, "/dev/mmcblk0p1", 0x10000, 0x10000, 0x20000, [](BoardBuilder&) {}},
        {"emmc_unaligned", Medium::emmc, "/dev/mmcblk0p1", 0x10000, 0x10000, 0x1FC00,
         [](BoardBuilder& b) { b.area_end("0x3F800"); }},
    };
    return all;
}

const Geometry* find_geometry(const std::string& name) {
    for (const Geometry& g : geometries())
        if (g.name == name) return &g;
    return nullptr;
}

// ---- Plans

std::string Plan::text() const {
    // The text is read back by parse_plan when an id is given in the environment, so both must
    // agree on the spelling. The step of an exhaustive plan is not printed, since parse_plan sets
    // it to 1 by itself.
    switch (mode) {
        case Mode::none:
            return "none";
        case Mode::ops:
            return "ops";
        case Mode::linear:
            return "linear:" + std::to_string(step);
        case Mode::exhaustive:
            return "exhaustive";
    }
    return "?";
}

// A longer step cuts as one past the longest program does.
constexpr size_t kMaxStepDigits = 9;

std::optional<Plan> parse_plan(const std::string& text) {
    if (text == "none") return Plan{Mode::none, 0};
    if (text == "ops") return Plan{Mode::ops, 0};
    if (text == "exhaustive") return Plan{Mode::exhaustive, 1};
    if (text.rfind("linear:", 0) == 0) {
        const std::string n = text.substr(7);
        // The length limit also keeps std::stoull from overflowing. "linear:64" passes, while
        // "linear:", "linear:-1" and a number of ten digits are refused here and "linear:0" just
        // below.
        if (n.empty() || n.size() > kMaxStepDigits || !std::all_of(n.begin(), n.end(), ::isdigit))
            return std::nullopt;
        const uint64_t step = std::stoull(n);
        if (step == 0) return std::nullopt;
        return Plan{Mode::linear, step};
    }
    return std::nullopt;
}

// ---- Registry

namespace {
std::vector<Scenario>& registry() {
    // A static inside a function is constructed on the first call, so add() works during static
    // initialisation in whichever order the translation units run.
    static std::vector<Scenario> all;
    return all;
}
}  // namespace

bool add(Scenario s) {
    // A later add can move the vector's elements, so pointers from find_scenario hold only while
    // no more scenarios are added. The constant true lets the call serve as the initialiser of a
    // variable.
    registry().push_back(std::move(s));
    return true;
}

namespace {
std::map<std::string, std::string>& known() {
    static std::map<std::string, std::string> all;
    return all;
}
}  // namespace

bool known_fault(const std::string& id, const std::string& why) {
    // The id must match the text of id_of in full: scenario, geometry, plan, index and seed. A
    // fault listed for the plan "ops" is therefore not known under "linear:64", nor under another
    // seed. A second entry for the same id replaces the reason.
    known()[id] = why;
    return true;
}
const std::vector<Scenario>& scenarios() { return registry(); }

namespace {

const Scenario* find_scenario(const std::string& name) {
    for (const Scenario& s : scenarios())
        if (s.name == name) return &s;
    return nullptr;
}

// A scenario without a predicate runs on all geometries.
bool applies(const Scenario& s, const Geometry& g) { return !s.applies || s.applies(g); }

// std::getline yields no part after a trailing separator, so "a/b/" gives two parts, while "a//b"
// gives three with an empty one in the middle. An id that lacks its seed thus has four parts and
// fails the count in resolve.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, sep)) parts.push_back(part);
    return parts;
}

// The index is the position in the list from Runner::cut_points. The same five parts are taken
// apart again in resolve, so a change of the format has to be made in both places.
std::string id_of(const Case& c, uint64_t index) {
    return c.scenario + "/" + c.geometry + "/" + c.plan.text() + "/" + std::to_string(index) + "/" +
           std::to_string(c.seed);
}

uint64_t env_seed() {
    const char* s = std::getenv("VARNIK_POWERCUT_SEED");
    // A missing variable means seed 0. A seed inside VARNIK_POWERCUT replaces this one later in
    // resolve.
    return s != nullptr ? std::strtoull(s, nullptr, 10) : 0;
}

bool verbose() { return std::getenv("VARNIK_POWERCUT_VERBOSE") != nullptr; }

}  // namespace

std::vector<Case> cases() {
    // Plan, cut index and seed stay at their defaults here. They are filled in by resolve when the
    // case runs, so the environment changes how a case is cut but not which cases are listed.
    std::vector<Case> out;
    for (const Scenario& s : scenarios())
        for (const Geometry& g : geometries())
            if (applies(s, g)) out.push_back({s.name, g.name, {}, {}, 0});
    return out;
}

namespace {

// The plan, the seed and the one cut point of a case, from the environment;
// nullopt when VARNIK_POWERCUT names another case. Wrong settings are errors.
std::optional<Case> resolve(Case c, std::string& error) {
    c.seed = env_seed();
    if (const char* id = std::getenv("VARNIK_POWERCUT")) {
        // <scenario>/<geometry>/<plan>/<index>/<seed>
        const auto p = split(id, '/');
        // Few enough that std::stoull cannot overflow.
        auto digits = [](const std::string& t) {
            // digits10 is 19 for uint64_t, so at most 18 digits pass, and the largest such number
            // lies well below the limit of about 1.8e19.
            return !t.empty() && t.size() < std::numeric_limits<uint64_t>::digits10 &&
                   std::all_of(t.begin(), t.end(), ::isdigit);
        };
        // The number of parts is tested before p[2] is read, and the condition below tests it
        // again before it reads the others, so a short id is refused without an access past the
        // end.
        const auto plan = p.size() == 5 ? parse_plan(p[2]) : std::nullopt;
        if (p.size() != 5 || !plan || !digits(p[3]) || !digits(p[4]) || find_scenario(p[0]) == nullptr ||
            find_geometry(p[1]) == nullptr) {
            error = std::string("VARNIK_POWERCUT=") + id +
                    ": not <scenario>/<geometry>/<plan>/<index>/<seed> of this test";
            return c;
        }
        // This comes after the checks on form, so a mistyped id is an error in each case that
        // runs. A well-formed id of another case makes this one skipped.
        if (p[0] != c.scenario || p[1] != c.geometry) return std::nullopt;
        c.plan = *plan;
        c.only = std::stoull(p[3]);
        c.seed = std::stoull(p[4]);
        return c;
    }
    if (const char* m = std::getenv("VARNIK_POWERCUT_MODE")) {
        // An unknown mode sets the error and falls back to a default plan just to have something
        // to return. The caller must look at the error before it uses the case, as run() does.
        const auto plan = parse_plan(m);
        if (!plan)
            error = std::string("VARNIK_POWERCUT_MODE=") + m + ": not ops, linear:N, exhaustive or none";
        c.plan = plan.value_or(Plan{});
        return c;
    }
    // The suite's default: linear on the smallest blocks, ops elsewhere.
    c.plan = c.geometry == "nor_4k" ? Plan{Mode::linear, 64} : Plan{Mode::ops, 0};
    return c;
}

}  // namespace

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// bytes of the struct would be dumped.
void PrintTo(const Case& c, std::ostream* os) { *os << c.scenario << "/" << c.geometry; }

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    // GoogleTest accepts only letters, digits and underscores in a parameter name and wants each
    // name once. Two scenarios whose names differ just in a replaced character, such as "a-b" and
    // "a_b", would clash.
    std::string n = info.param.scenario + "__" + info.param.geometry;
    for (auto& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
    return n;
}

// ---- The runner

namespace {

struct CutPoint {
    std::string what;
    Arm arm;                  // in the writing host; none: the uncut run
    std::vector<Arm> starts;  // in the first starts, one each
    bool relocate = false;    // the block goes bad before the starts
};

// The cut points of a plan in their order (an index is part of an id), each
// once: a point with the key of an earlier one is left out.
class PointList {
public:
    void add(const std::string& key, std::string what, Arm arm, std::vector<Arm> starts = {},
             bool relocate = false) {
        // The first point with a key wins. For a program of 4096 bytes and a step of 64, the
        // middle at 2048 is also a multiple of the step, so the second request for it is dropped
        // and takes up no index.
        if (!seen_.insert(key).second) return;
        points_.push_back({std::move(what), std::move(arm), std::move(starts), relocate});
    }
    // The points are moved out, which leaves the list unusable for more, so this is the last call
    // on it.
    std::vector<CutPoint> take() { return std::move(points_); }

private:
    std::vector<CutPoint> points_;
    std::set<std::string> seen_;
};

// Every step-th byte inside a program or file write of len bytes (none
// without a step).
void add_every_step(std::vector<uint64_t>& offsets, uint64_t len, uint64_t step) {
    // For a length of 200 and a step of 64 this gives 64, 128 and 192. For a length of 128 it
    // gives just 64, since a cut at the full length is no longer inside the write. The test for
    // step 0 also keeps the loop from running forever.
    for (uint64_t o = step; step != 0 && o < len; o += step) offsets.push_back(o);
}

// What the operation does without a cut.
struct Measure {
    // The value stays -1 when the measuring host gives no full report, and run() then reports the
    // operation as failed.
    int answer = -1;
    uint64_t ops = 0, erases = 0, file_steps = 0;
    // The length of each write in the order it happened. The cut points add these up to get
    // positions counted from the start of the operation.
    std::vector<uint64_t> programs, file_writes;
};

// The struct travels as raw bytes through a file from the writing host to the runner, so it must
// stay free of pointers and of members that own memory.
struct WriterReport {
    int32_t answer;
    int32_t powered;
};

void write_blob(const std::string& path, const void* p, size_t n) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the host goes on to its end.
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
}
bool read_blob(const std::string& path, void* p, size_t n) {
    std::ifstream in(path, std::ios::binary);
    in.read(static_cast<char*>(p), static_cast<std::streamsize>(n));
    // A missing or short file gives false, but bytes that were read are already in p. The caller
    // has to deal with that, as start_host does by resetting its struct.
    return in.gcount() == static_cast<std::streamsize>(n);
}

// Failed cut points of a case reported each with its findings; the rest
// only counted.
constexpr uint64_t kListedFailures = 40;

class Runner {
public:
    // The scenario, the geometry and the case are kept by reference, so they must outlive the
    // runner.
    Runner(const Scenario& s, const Geometry& g, const Case& c) : scenario_(s), geo_(g), case_(c) {}
    ~Runner() {
        // The board goes first because its files lie in the directory removed next. The error code
        // keeps a failed removal from throwing out of the destructor, and dir_ is empty when no
        // directory was made.
        board_.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
        reset_shared_state();
    }

    Result run() {
        Result r;
        if (!build(r)) return r;
        const Measure m = measure();
        // The run goes on after this, so the cuts that do not depend on the measured counts are
        // still tried. Index 0 is the uncut run in each plan.
        if (m.answer != 0) r.failures.push_back(id_of(case_, 0) + ": the operation fails without a cut");
        const auto points = cut_points(m);
        uint64_t failed = 0, known_failed = 0;
        // The whole list is built even when one index is asked for, and the others are passed over
        // here. That way an index means the same point in a full run and in a repeat of a single
        // cut.
        for (uint64_t i = 0; i < points.size(); ++i) {
            if (case_.only && *case_.only != i) continue;
            Verdict v = cut(points[i]);
            ++r.cut_points;
            for (const auto& [col, val] : v.outcomes) ++tally_[col][val];
            const std::string id = id_of(case_, i);
            if (verbose() || case_.only) {
                std::string o;
                for (const auto& [col, val] : v.outcomes) o += " " + col + "=" + val;
                std::printf("%s (%s):%s%s\n", id.c_str(), points[i].what.c_str(), o.c_str(),
                            v.findings.empty() ? "" : " FAILED");
            }
            const auto k = known().find(id);
            // With the strict variable set, known faults are treated like other failures. Without
            // it they are printed and counted apart and do not fail the case.
            const bool strict = std::getenv("VARNIK_POWERCUT_STRICT") != nullptr;
            if (k != known().end() && !strict) {
                // A listed fault that no longer shows is itself a failure, so the list cannot keep
                // stale entries.
                if (v.findings.empty()) {
                    r.failures.push_back("VARNIK_POWERCUT=" + id + " (" + points[i].what +
                                         ") passes: take it off the known faults");
                    continue;
                }
                ++known_failed;
                std::string text =
                    "known fault VARNIK_POWERCUT=" + id + " (" + points[i].what + "), " + k->second + ":";
                for (const auto& f : v.findings) text += "\n    " + f;
                std::printf("%s\n", text.c_str());
                continue;
            }
            if (v.findings.empty()) continue;
            ++failed;
            if (r.failures.size() < kListedFailures) {
                std::string text = "VARNIK_POWERCUT=" + id + " (" + points[i].what + "):";
                for (const auto& f : v.findings) text += "\n    " + f;
                r.failures.push_back(text);
            }
        }
        // Without this an index past the end would run no cut at all and the case would pass.
        if (case_.only && *case_.only >= points.size())
            r.failures.push_back("cut index " + std::to_string(*case_.only) + " past the last (" +
                                 std::to_string(points.size()) + " cut points)");
        if (failed > kListedFailures)
            r.failures.push_back(std::to_string(failed - kListedFailures) + " more cut points failed");
        r.row = "| " + geo_.name + " | " + scenario_.title + " | " + case_.plan.text() + " | " +
                std::to_string(r.cut_points) + " |";
        // Scenarios fill the tally through the outcomes of a verdict, and just these two columns
        // reach the row. Values "a" seen 12 times and "b" seen 3 times give the cell "a 12, b 3",
        // and a column with no outcomes gives an empty cell.
        for (const char* col : {"record", "extended slot"}) {
            std::string cell;
            auto it = tally_.find(col);
            if (it != tally_.end())
                for (const auto& [val, n] : it->second)
                    cell += (cell.empty() ? "" : ", ") + val + " " + std::to_string(n);
            r.row += " " + cell + " |";
        }
        r.row += " " + std::to_string(other_changed_) + " | " + std::to_string(failed) + " | " +
                 std::to_string(known_failed) + " |";
        return r;
    }

private:
    bool build(Result& r) {
        // In memory where the machine has it: every cut point syncs files.
        std::string dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        dir += "/varnik-powerloss-XXXXXX";
        // mkdtemp writes the chosen name over the X characters in place, so it needs the string's
        // own buffer.
        if (::mkdtemp(dir.data()) == nullptr) {
            r.failures.push_back("no board directory");
            return false;
        }
        dir_ = dir;
        BoardBuilder b(geo_.medium);
        geo_.shape(b);
        board_ = b.dir(dir_).ext_gate().protection(geo_.mtd()).alarm_unit_ms(1).build();
        if (board_ == nullptr) {
            r.failures.push_back("the board of " + geo_.name + " is not built");
            return false;
        }
        board_->set_journal(false);
        stage_ = std::make_unique<Stage>(Stage{*board_, geo_, dir_});
        scenario_.set_up(*stage_);
        // A fatal assertion in set_up returns from that function alone, so the runner has to ask
        // for it here and stop before it takes a snapshot of a half-prepared board.
        if (::testing::Test::HasFatalFailure()) return false;
        // The check of the writing host relies on a program over unerased flash ending that host.
        // A board that lets it go on would hide such a write, so the case stops here.
        if (board_->overprogram_allowed()) {
            r.failures.push_back("the board lets programs over unerased flash go on");
            return false;
        }
        board_->restart();
        // The snapshot is taken after set_up, so what the scenario prepared is part of the state
        // each cut starts from. It covers the whole device, which lets check_outside_area compare
        // all bytes beyond the area.
        baseline_ = board_->raw_read(geo_.device, 0, board_->device_size(geo_.device));
        for (const auto& e : std::filesystem::directory_iterator(config_dir()))
            if (e.is_regular_file()) config_[e.path().filename().string()] = slurp(e.path().string());
        return true;
    }

    std::string config_dir() const { return dir_ + "/mnt/mtd/Config"; }

    void clear_faults() {
        using sandbox::FileOp;
        using sandbox::Op;
        // The count of 0 is meant to leave nothing pending for the operation. A cut point that
        // uses a further kind of operation needs it added to these lists, or its fault is not
        // cleared here.
        for (Op op : {Op::open, Op::read, Op::write, Op::erase, Op::seek, Op::sync})
            board_->fail_next(op, EIO, 0);
        for (FileOp op :
             {FileOp::read, FileOp::create, FileOp::write, FileOp::sync, FileOp::rename, FileOp::remove})
            board_->fail_next_file(op, EIO, 0);
        board_->set_config_fs(sandbox::ConfigFs::ok);
    }

    // Every cut point starts from the same board.
    void restore() {
        board_->restart();
        clear_faults();
        // A relocation point marks this block bad in write_cut. The mark is taken back before the
        // baseline is written, so that the block counts as good again for the next point.
        if (geo_.relocates) board_->unmark_bad(geo_.device, geo_.block_start);
        board_->raw_write(geo_.device, 0, baseline_);
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(config_dir(), ec)) {
            // Files that are not in the snapshot, such as a copy left by a cut operation, are
            // removed. The loop below then rewrites the known ones, so changed or deleted files
            // come back as well.
            if (!config_.count(e.path().filename().string())) std::filesystem::remove_all(e.path(), ec);
        }
        for (const auto& [name, bytes] : config_)
            std::ofstream(config_dir() + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
        // Each point starts from the seed of the case, so a single point repeated from its id does
        // not depend on the points run before it.
        board_->set_cut_seed(case_.seed);
        board_->clear_program_log();
    }

    Measure measure() {
        restore();
        const std::string report = dir_ + "/measure.bin";
        auto w = run_host([&] {
            if (scenario_.before) scenario_.before();
            SimBoard& b = *board_;
            b.clear_program_log();
            // The counters are read after the scenario's own preparation, and the differences
            // below count the operation alone. The arms in write_cut are set at the same moment,
            // so measured numbers and cut positions share one origin.
            const uint64_t ops = b.device_ops(), erases = b.erases_done(), steps = b.file_steps();
            const int answer = scenario_.operate();
            // The answer is widened through int64_t so that a negative value survives the trip: -1
            // is stored with all bits set and comes back as -1.
            uint64_t out[4] = {static_cast<uint64_t>(static_cast<int64_t>(answer)), b.device_ops() - ops,
                               b.erases_done() - erases, b.file_steps() - steps};
            std::ofstream f(report, std::ios::binary);
            f.write(reinterpret_cast<const char*>(out), sizeof out);
            for (const auto& log : {b.program_log(), b.file_write_log()}) {
                // Each log is written as its count followed by that many values of 8 bytes, first
                // the programs, then the file writes. The reading loop below must keep the same
                // order.
                const uint64_t n = log.size();
                f.write(reinterpret_cast<const char*>(&n), 8);
                f.write(reinterpret_cast<const char*>(log.data()), static_cast<std::streamsize>(n * 8));
            }
            return 0;
        });
        Measure m;
        std::ifstream f(report, std::ios::binary);
        uint64_t in[4] = {};
        if (w.exit_code != 0 || !f.read(reinterpret_cast<char*>(in), sizeof in)) return m;
        m.answer = static_cast<int>(static_cast<int64_t>(in[0]));
        m.ops = in[1];
        m.erases = in[2];
        m.file_steps = in[3];
        for (auto* log : {&m.programs, &m.file_writes}) {
            uint64_t n = 0;
            f.read(reinterpret_cast<char*>(&n), 8);
            log->resize(n);
            f.read(reinterpret_cast<char*>(log->data()), static_cast<std::streamsize>(n * 8));
        }
        return m;
    }

    // The order of the calls fixes the indexes, and these are part of the ids in the list of known
    // faults. A new kind of point put in the middle shifts the ones after it, while one added at
    // the end leaves them alone.
    std::vector<CutPoint> cut_points(const Measure& m) const {
        PointList points;
        points.add("none", "no cut", nullptr);
        const Mode mode = case_.plan.mode;
        if (mode == Mode::none) return points.take();
        // A step of 0, for the plan "ops", leaves out the regular grid of offsets. The operation
        // boundaries, the fixed offsets inside each write, the replays and the faults are still
        // cut.
        const uint64_t step = mode == Mode::linear ? case_.plan.step : mode == Mode::exhaustive ? 1 : 0;

        // Every operation boundary.
        for (uint64_t k = 0; k <= m.ops; ++k)
            points.add("ops " + std::to_string(k), "after " + std::to_string(k) + " operations",
                       after_ops(k));
        add_program_cuts(points, m, step);
        add_erase_cuts(points, m, step);
        add_file_cuts(points, m, step);
        const Arm first = first_cut(m);
        add_replay_cuts(points, first);
        add_fault_cuts(points, first);
        if (geo_.relocates) add_relocation_cuts(points);
        return points.take();
    }

    // Bytes inside every program: its first, its middle, its last, the
    // record image's middle when it covers the block; then every N-th.
    void add_program_cuts(PointList& points, const Measure& m, uint64_t step) const {
        // The arm counts bytes across programs, so this holds the sum of the earlier lengths.
        // After a program of 4096 bytes, byte 1 of the second program is cut at 4097.
        uint64_t at = 0;
        for (size_t i = 0; i < m.programs.size(); ++i) {
            const uint64_t len = m.programs[i];
            // Short programs need no special case, because the range test below drops offsets that
            // fall outside. A length of 1 gives 1, 0 and 0, none of them inside, and for a length
            // of 0 the subtraction wraps to a huge value that is dropped too.
            std::vector<uint64_t> offsets = {1, len / 2, len - 1};
            if (len == geo_.block) offsets.push_back(geo_.image_offset() + 512);
            add_every_step(offsets, len, step);
            for (uint64_t o : offsets)
                if (o > 0 && o < len)
                    points.add("bytes " + std::to_string(at + o),
                               "program " + std::to_string(i + 1) + " byte " + std::to_string(o),
                               after_bytes(at + o));
            at += len;
        }
    }

    // Every erase interrupted, each time with its own seed.
    void add_erase_cuts(PointList& points, const Measure& m, uint64_t step) const {
        // The number of seeds follows the block size divided by the step, rounded up, with at
        // least three. A block of 4096 bytes and a step of 64 give 64 interrupted erases, while a
        // step larger than the block still gives 3.
        const uint64_t erase_cuts = step == 0 ? 3 : std::max<uint64_t>(3, (geo_.block + step - 1) / step);
        for (uint64_t k = 0; k < m.erases; ++k)
            for (uint64_t s = 1; s <= erase_cuts; ++s)
                points.add("erase " + std::to_string(k) + " " + std::to_string(s),
                           "erase " + std::to_string(k + 1) + " interrupted, seed " + std::to_string(s),
                           in_erase(k, static_cast<uint32_t>(s)));
    }

    // Every file step, and bytes inside every file write.
    void add_file_cuts(PointList& points, const Measure& m, uint64_t step) const {
        for (uint64_t k = 0; k <= m.file_steps; ++k)
            points.add("step " + std::to_string(k), "file step " + std::to_string(k), at_file_step(k));
        // File bytes have a count of their own, apart from the bytes programmed to the device, so
        // the sum starts again at 0.
        uint64_t at = 0;
        for (size_t i = 0; i < m.file_writes.size(); ++i) {
            const uint64_t len = m.file_writes[i];
            std::vector<uint64_t> offsets = {1, len / 2, len - 1};
            add_every_step(offsets, len, step);
            for (uint64_t o : offsets)
                if (o > 0 && o < len)
                    points.add("file bytes " + std::to_string(at + o),
                               "file write " + std::to_string(i + 1) + " byte " + std::to_string(o),
                               after_file_bytes(at + o));
            at += len;
        }
    }

    // The write cut after its erase (on eMMC inside its program), leaving a
    // replay to the next start.
    Arm first_cut(const Measure& m) const {
        // When nothing was measured the block size stands in for the first program, so that the
        // eMMC arm still gets a position. A first program of 0x10000 bytes is cut at 0x8000.
        const uint64_t first_program = m.programs.empty() ? geo_.block : m.programs[0];
        return geo_.mtd() ? after_ops(1) : after_bytes(first_program / 2);
    }

    // The replay at the next start cut in its turn: first the write is cut,
    // then the start that completes it, once and twice.
    void add_replay_cuts(PointList& points, const Arm& first) const {
        const uint64_t b = geo_.block, img = geo_.image_offset();
        const std::vector<std::pair<std::string, Arm>> replay = {
            {"before its erase", after_ops(0)},     {"after its erase", after_ops(1)},
            {"in its program", after_bytes(b / 2)}, {"in its record image", after_bytes(img + 512)},
            {"in its erase", in_erase(0, 7)},       {"before the copy's removal", at_file_step(0)},
        };
        // The first arm cuts the writing host and the list cuts the starts after it, one entry for
        // each start. The keys are names and not positions, so these points are kept even where
        // two of them fall on the same byte.
        for (const auto& [what, arm] : replay)
            points.add("replay " + what, "replay cut " + what, first, {arm});
        points.add("replay 2a", "replay cut after its erase, then in its record image", first,
                   {after_ops(1), after_bytes(img + 100)});
        points.add("replay 2b", "replay cut in its program, then after its erase", first,
                   {after_bytes(b / 3), after_ops(1)});
    }

    // A fault of the configuration filesystem or of the flash, alone or with
    // a cut.
    static void add_fault_cuts(PointList& points, const Arm& first) {
        using sandbox::ConfigFs;
        using sandbox::FileOp;
        using sandbox::Op;
        // Here the arm of the writing host sets a fault instead of a power cut, so the operation
        // may run to its end with an error.
        points.add("fault 1", "the copy's removal refused (read-only)",
                   [](SimBoard& bd) { bd.fail_next_file(FileOp::remove, EROFS, 1); });
        points.add("fault 2", "program and retry fail, no room for the roll-back's copy", [](SimBoard& bd) {
            bd.fail_next(Op::write, EIO, 2);
            bd.fail_next_file(FileOp::write, ENOSPC, 1, 1);
        });
        // The fault is armed in the start, not in the writing host. It is cleared again before the
        // start whose result is judged.
        points.add("fault 3", "cut, then a start that cannot read the copy", first,
                   {[](SimBoard& bd) { bd.fail_next_file(FileOp::read, EIO, 2); }});
        points.add("fault 4", "cut, then a start on a read-only configuration filesystem", first,
                   {[](SimBoard& bd) { bd.set_config_fs(ConfigFs::read_only); }});
        points.add("fault 5", "cut, then a start on a full configuration filesystem", first,
                   {[](SimBoard& bd) { bd.set_config_fs(ConfigFs::full); }});
        points.add("fault 6", "cut, then a start whose program fails", first,
                   {[](SimBoard& bd) { bd.fail_next(Op::write, EIO, 2); }});
        points.add("fault 7", "the copy's removal refused, then a cut start",
                   [](SimBoard& bd) { bd.fail_next_file(FileOp::remove, EROFS, 1); }, {after_ops(1)});
    }

    // NAND: the block goes bad between the cut after its erase and the
    // start; the replay moves the area to the next good block, and is cut in
    // its turn.
    void add_relocation_cuts(PointList& points) const {
        // The empty list means that no start is cut, so the first start after the block went bad
        // is left to finish the move.
        points.add("bad 1", "cut after its erase, the block goes bad", after_ops(1), {}, true);
        points.add("bad 2", "cut after its erase, the block goes bad, the replay cut after its erase",
                   after_ops(1), {after_ops(1)}, true);
        points.add("bad 3", "cut after its erase, the block goes bad, the replay cut in its program",
                   after_ops(1), {after_bytes(geo_.block / 2)}, true);
    }

    // A fresh host starts on the board (with a cut or fault armed, when
    // given) and reports what it loaded.
    Start start_host(const Arm& arm = nullptr) {
        // The counter belongs to the board and keeps running, so a reboot is recognised by the
        // difference after the host has ended.
        const uint64_t reboots = board_->reboot_count();
        const std::string report = dir_ + "/report.bin";
        // An old report is removed first. Otherwise a host that ends before it writes one would be
        // credited with what the previous start had loaded.
        std::filesystem::remove(report);
        auto r = run_host([&] {
            if (arm) arm(*board_);
            dvr_info_init();
            Seen s;
            s.kind = g_cryptotype;
            std::memcpy(s.rec.data(), g_hwid.bytes, 128);
            s.ext_rc = GetHWIDExDateFromFlash(s.ext, sizeof s.ext);
            write_blob(report, &s, sizeof s);
            return 0;
        });
        Start st;
        st.ended_normally = r.exit_code == 0;
        st.rebooted = board_->reboot_count() != reboots;
        // The flag depends on this text in the host's output, so changing the printed message
        // changes what the scenarios see.
        st.repair_ran = contains(r.out, "CryptoDirectGetFlashData");
        st.out = r.out;
        st.err = r.err;
        if (!read_blob(report, &st.seen, sizeof st.seen)) st.seen = Seen{};
        return st;
    }

    void show(const char* who, const std::string& out, const std::string& err) const {
        if (!case_.only) return;
        std::printf("---- %s: stdout\n%s---- %s: stderr\n%s", who, out.c_str(), who, err.c_str());
    }

    Verdict cut(const CutPoint& p) {
        Verdict v;
        const Written w = write_cut(p);
        After a{*stage_, w.answer, w.cut, w.ended, true, {}, {}, baseline_, {}};
        // The order matters: the starts fill in the first and last results that the checks read,
        // and check_outside_area adds the area windows to the same struct before the scenario's
        // own check receives it.
        start_after(p, a);
        check_hosts(a, v);
        check_outside_area(p, a, v);
        if (scenario_.check) scenario_.check(a, v);
        return v;
    }

    // What the writing host left: its answer, whether power went off in it,
    // whether it ended normally and reported.
    struct Written {
        int answer;
        bool cut;
        bool ended;
    };

    // The operation under the cut point's arm, from the common board; the
    // block made bad if the point says so, then the restart.
    Written write_cut(const CutPoint& p) {
        restore();
        const std::string report = dir_ + "/answer.bin";
        std::filesystem::remove(report);
        auto w = run_host([&] {
            if (scenario_.before) scenario_.before();
            // Arming comes after the preparation, which therefore runs with power on and does not
            // use up any of the arm's count.
            if (p.arm) p.arm(*board_);
            // Braces evaluate their values from left to right, so the power is asked for after the
            // operation has run. With ordinary call parentheses that order would not be
            // guaranteed.
            WriterReport rep{scenario_.operate(), board_->powered() ? 1 : 0};
            write_blob(report, &rep, sizeof rep);
            return 0;
        });
        show("writing host", w.out, w.err);
        // These values stand when the host leaves no report: an answer of -2 and power still on.
        // Such a host is then listed as not ended normally, and not as cut.
        WriterReport rep{-2, 1};
        const bool reported = read_blob(report, &rep, sizeof rep);
        // The block goes bad after the writing host has ended and before the restart, so the next
        // start is the first to meet it.
        if (p.relocate) board_->mark_bad(geo_.device, geo_.block_start);
        board_->restart();
        return {rep.answer, rep.powered == 0, w.exit_code == 0 && reported};
    }

    // The starts cut in their turn, then the first start left alone, and
    // those after it while it asks for a reboot.
    void start_after(const CutPoint& p, After& a) {
        for (const Arm& again : p.starts) {
            Start s = start_host(again);
            show("start cut in its turn", s.out, s.err);
            if (!s.ended_normally) a.starts_ended = false;
            // The restart turns the board back on after each cut start, so the next one, and the
            // uncut start below, begin with power.
            board_->restart();
        }
        // Faults armed for those starts end with them.
        clear_faults();
        a.first = start_host();
        show("first start", a.first.out, a.first.err);
        a.last = a.first;
        // At most three more starts follow the first. If the last of them still asks for a reboot,
        // check_hosts reports it as a loop.
        for (int restarts = 0; a.last.rebooted && restarts < 3; ++restarts) {
            board_->restart();
            a.last = start_host();
            show("next start", a.last.out, a.last.err);
        }
    }

    // What every scenario owes: hosts that end, a start that runs through,
    // nothing programmed over unerased flash.
    void check_hosts(const After& a, Verdict& v) const {
        if (!a.writer_ended)
            v.fail("the writing host did not end normally (a program over unerased flash ends it)");
        if (!a.starts_ended) v.fail("a starting host cut by power did not end normally");
        if (!a.first.ended_normally || !a.last.ended_normally) v.fail("a starting host did not end normally");
        if (a.last.rebooted) v.fail("the board asks for a reboot at every start");
        if (const uint64_t over = board_->overprogrammed_bytes(); over != 0)
            v.fail(std::to_string(over) + " bytes programmed over unerased flash");
        if (board_->overprogram_allowed()) v.fail("the board lets programs over unerased flash go on");
    }

    // And the device's bytes outside the identity area as they were.
    void check_outside_area(const CutPoint& p, After& a, Verdict& v) {
        // A block that went bad is nobody's any more; the area moves to the
        // next one.
        if (p.relocate) {
            a.area_windows.push_back({geo_.block_start, geo_.block_start + geo_.block});
            // The window moves by exactly one block, which relies on the following block being
            // good. That holds for the NAND tables here, since the bad blocks they mark all lie
            // before the block in use.
            a.area_windows.push_back({geo_.area_start() + geo_.block, geo_.area_end + geo_.block});
        } else {
            a.area_windows.push_back({geo_.area_start(), geo_.area_end});
        }
        const Bytes now = board_->raw_read(geo_.device, 0, baseline_.size());
        uint64_t changed = 0, first_changed = 0;
        for (uint64_t i = 0; i < now.size(); ++i) {
            bool inside = false;
            for (const auto& [s, e] : a.area_windows) inside = inside || (i >= s && i < e);
            // The counter is raised inside the condition and is reached just for a byte that
            // differs outside all windows. The first such byte finds it at 0 and has its position
            // kept.
            if (!inside && now[i] != baseline_[i] && changed++ == 0) first_changed = i;
        }
        if (changed != 0) {
            // This counts cut points and not bytes, and it also includes points that are listed as
            // known faults.
            ++other_changed_;
            // The longest text is "0x" with 16 digits and the closing zero, 19 characters in all.
            char at[32];
            (void)std::snprintf(at, sizeof at, "0x%llx", static_cast<unsigned long long>(first_changed));
            v.fail(std::to_string(changed) + " bytes outside the identity area changed, the first at " + at);
        }
    }

    const Scenario& scenario_;
    const Geometry& geo_;
    const Case& case_;
    std::string dir_;
    std::unique_ptr<SimBoard> board_;
    std::unique_ptr<Stage> stage_;
    Bytes baseline_;
    std::map<std::string, std::string> config_;
    // The keys are first the column, then the value, and the number says how many cut points gave
    // that value.
    std::map<std::string, std::map<std::string, uint64_t>> tally_;
    uint64_t other_changed_ = 0;
};

}  // namespace

Result run(const Case& asked) {
    Result r;
    std::string error;
    const std::optional<Case> c = resolve(asked, error);
    // The error is looked at before the empty result, because resolve also returns a case when a
    // setting is wrong, and that case must not be run.
    if (!error.empty()) {
        r.failures.push_back(error);
        return r;
    }
    if (!c) {
        r.skipped = true;
        return r;
    }
    const Scenario* s = find_scenario(c->scenario);
    const Geometry* g = find_geometry(c->geometry);
    if (s == nullptr || g == nullptr) {
        r.failures.push_back("no scenario " + c->scenario + " or geometry " + c->geometry);
        return r;
    }
    // The runner refers to the case held in the optional above, which lives until this function
    // returns.
    Runner runner(*s, *g, *c);
    return runner.run();
}

}  // namespace varnik::testing::power_loss
