// SPDX-License-Identifier: MIT
// What one write would take on a real board. Each write runs once in this
// process on a fresh simulated board (installed, its journal on) and the
// board's counts (the journal's device calls, the configuration-file
// counters) go through the model of board_model.h: per medium, per write
// kind, with the write-ahead copy and without it. The table is printed
// once; the benchmarks then time the simulated writes themselves and carry
// the modelled milliseconds as counters.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "board_model.h"
#include "flash/redo.h"
#include "flash/slot_writer.h"
#include "peer_ratio.h"
#include "quiet.h"
#include "sandbox/sim_board.h"
#include "varnik/varnik.h"

namespace {

using varnik::bench::BoardCounts;
using varnik::bench::Medium;
namespace sb = varnik::sandbox;

using varnik::bench::Quiet;

// Which library call stands for each kind is decided in write_once. A new kind needs a case there
// and in kind_name, a place in kKinds, and a larger g_rows.
enum class Kind { burn, extended, startup };
// The positions in kKinds and kMedia are the indices of g_rows and the benchmark arguments. The
// loops and argument lists below spell out the count 3, so they must change together with these
// arrays.
constexpr Kind kKinds[] = {Kind::burn, Kind::extended, Kind::startup};
constexpr Medium kMedia[] = {Medium::nor, Medium::nand, Medium::emmc};

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::burn:
            return "burn mode 4";
        case Kind::extended:
            return "extended slot";
        case Kind::startup:
            return "start-up";
    }
    return "";
}

const char* medium_name(Medium m) { return m == Medium::nor ? "NOR" : m == Medium::nand ? "NAND" : "eMMC"; }

// Maps by name because the two enums need not share an order: a cast of the number could take one
// medium for another.
sb::Medium sim_medium(Medium m) {
    return m == Medium::nor ? sb::Medium::nor : m == Medium::nand ? sb::Medium::nand : sb::Medium::emmc;
}

unsigned char g_record[128];
unsigned char g_extended[892];
// Never reset, so the values go on changing across boards and benchmarks within the process.
unsigned g_serial = 0;

// A board as after a first start: the record burned, the backup made, the
// lock driver on for MTD media, the extended slot's gate present.
std::unique_ptr<sb::SimBoard> healthy_board(Medium m) {
    Quiet q;
    auto board = sb::BoardBuilder(sim_medium(m)).protection(m != Medium::emmc).ext_gate(true).build();
    // A fixed pattern, the same for each board: byte 1 is 48, and byte 7 is 270 cut to 14. Byte 0
    // is then replaced by 0x21.
    for (int i = 0; i < 128; ++i) g_record[i] = static_cast<unsigned char>(i * 37 + 11);
    g_record[0] = 0x21;
    for (size_t i = 0; i < sizeof g_extended; ++i) g_extended[i] = static_cast<unsigned char>(i * 13 + 5);
    g_cryptotype = 2;
    // The switch belongs to the process, not to the board, so a setting left by an earlier run
    // would reach this setup. It is turned on here, and a caller that wants it off must do that
    // after this function returns.
    varnik::flash::set_write_ahead(true);
    // The record has to be in flash before dvr_info_init runs, because that start makes the backup
    // from it. Later start-ups then find a current backup.
    SetHWIDToKQmtd(g_record, 128);
    dvr_info_init();
    return board;
}

// The write itself; each call stores something new.
int write_once(Kind k) {
    ++g_serial;
    switch (k) {
        case Kind::burn: {
            // High byte first: serial 258 gives the bytes 1 and 2. The value repeats only after
            // 65536 calls, so two calls in a row always differ.
            const unsigned char value[2] = {static_cast<unsigned char>(g_serial >> 8),
                                            static_cast<unsigned char>(g_serial)};
            return CryptoBurnHWID(4, value, 2);
        }
        case Kind::extended:
            // Only the first byte changes, with the low 8 bits of the serial, which is enough to
            // differ from the call before. The other 891 bytes keep the pattern set by
            // healthy_board.
            g_extended[0] = static_cast<unsigned char>(g_serial);
            return SetHWIDExDateToFlash(g_extended, sizeof g_extended);
        case Kind::startup:
            // Start-up takes nothing from the serial, and its outcome is not looked at: this kind
            // always reports 0.
            dvr_info_init();
            return 0;
    }
    return -1;
}

// jffs2 compresses each page of file data (at most 4 KiB per node) with
// zlib at level 3, and keeps the page raw when that is not smaller.
uint64_t jffs2_compressed(const std::vector<uint8_t>& bytes) {
    uint64_t total = 0;
    // Sized for the worst case of one full page, so compress2 cannot run out of room even on data
    // that does not shrink.
    std::vector<uint8_t> out(compressBound(varnik::bench::kJffs2DataPerNode));
    // Each page is compressed on its own, as a node would be: 9000 bytes are taken as 4096, 4096
    // and 808.
    for (size_t at = 0; at < bytes.size(); at += varnik::bench::kJffs2DataPerNode) {
        const size_t n = std::min<size_t>(varnik::bench::kJffs2DataPerNode, bytes.size() - at);
        // compress2 reads the buffer's capacity from len and overwrites it with the compressed
        // size, so it must be set again for each page.
        uLongf len = out.size();
        // A page that fails to compress or does not get smaller counts at its raw size, so the
        // total never exceeds the input's size.
        if (compress2(out.data(), &len, bytes.data() + at, n, 3) == Z_OK && len < n)
            total += len;
        else
            total += n;
    }
    return total;
}

// The bytes of the write-ahead copy as the write leaves it before the
// first erase: the write runs again on a fresh board whose first erase is
// cut, and the copy, durable by then, is read from the board directory.
std::vector<uint8_t> copy_before_erase(Medium m, Kind k) {
    auto board = healthy_board(m);
    // Armed only after the setup, whose own writes would otherwise use up the cut. Index 0 is the
    // first erase from here on.
    board->cut_power_in_erase(0);
    {
        Quiet q;
        // The result is ignored, since the write is interrupted on purpose. The serial moves on
        // here too, so the bytes come from a sibling of the counted write, not from the very same
        // one.
        write_once(k);
    }
    char path[varnik::record::kConfigPathSize];
    varnik::flash::redo_path(path);
    std::ifstream in(board->path(path), std::ios::binary);
    // A file that is absent gives an empty vector, which leaves the caller's byte count unchanged.
    // The board must still be alive here, as the file lies in its directory.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

BoardCounts count_write(Medium m, Kind k, bool redo) {
    auto board = healthy_board(m);
    // Must follow healthy_board, which turns the copy on.
    varnik::flash::set_write_ahead(redo);
    // The file counters already hold the setup's steps. Their values are kept here and subtracted
    // after the write, so that only the write itself is counted.
    const uint64_t bytes = board->file_bytes_written();
    const uint64_t writes = board->file_steps(sb::FileOp::write);
    const uint64_t creates = board->file_steps(sb::FileOp::create);
    const uint64_t renames = board->file_steps(sb::FileOp::rename);
    const uint64_t removes = board->file_steps(sb::FileOp::remove);
    const uint64_t syncs = board->file_steps(sb::FileOp::sync);
    const uint64_t dir_syncs = board->directory_syncs();
    const uint64_t clean_dir_syncs = board->clean_directory_syncs();
    // Drops the device calls of the setup, so the loop below sees those of the measured write
    // alone.
    board->clear_journal();
    {
        Quiet q;
        if (write_once(k) != 0) std::fprintf(stderr, "%s on %s failed\n", kind_name(k), medium_name(m));
    }
    BoardCounts c;
    const uint32_t unit = varnik::bench::program_unit(m);
    for (const sb::JournalEntry& e : board->journal()) {
        using K = sb::JournalEntry::Kind;
        // A failed call has a negative result and moves nothing: it still counts as a request, but
        // adds no bytes and no units. A short transfer counts just the bytes it moved.
        const uint64_t moved = e.result > 0 ? static_cast<uint64_t>(e.result) : 0;
        switch (e.kind) {
            case K::write:
                ++c.write_requests;
                c.flash_written += moved;
                // With 256-byte pages, 100 bytes at offset 200 end at byte 299 and touch pages 0
                // and 1, so they count as 2 programs although they would fit in one.
                c.programs += varnik::bench::units_covered(e.offset, moved, unit);
                break;
            case K::read:
                ++c.read_requests;
                c.flash_read += moved;
                // Counted in program units on every medium, but flash_time uses the figure for
                // NAND only, where the unit is also the page that is read.
                c.read_units += varnik::bench::units_covered(e.offset, moved, unit);
                break;
            case K::ioctl:
                if (e.request == sb::kMemErase64) {
                    ++c.erase_requests;
                    // A refused erase stays in the request count but costs no erase time.
                    if (e.result == 0) c.erased_bytes += e.region().length;
                } else if (e.request == sb::kLockLock || e.request == sb::kLockUnlock) {
                    ++c.lock_calls;
                }
                break;
            case K::fsync:
                if (e.result == 0) ++c.dev_fsyncs;
                break;
            default:
                break;
        }
    }
    c.cfs_bytes = board->file_bytes_written() - bytes;
    c.cfs_writes = board->file_steps(sb::FileOp::write) - writes;
    c.cfs_creates = board->file_steps(sb::FileOp::create) - creates;
    c.cfs_renames = board->file_steps(sb::FileOp::rename) - renames;
    c.cfs_removes = board->file_steps(sb::FileOp::remove) - removes;
    c.cfs_dir_syncs = board->directory_syncs() - dir_syncs;
    c.cfs_clean_dir_syncs = board->clean_directory_syncs() - clean_dir_syncs;
    // The sync counter includes directory syncs, so they are taken out here: 3 syncs with 1 of a
    // directory leave 2 file syncs. cfs_dir_syncs must therefore be set first.
    c.cfs_file_syncs = board->file_steps(sb::FileOp::sync) - syncs - c.cfs_dir_syncs;
    varnik::flash::set_write_ahead(true);
    // The last use of this board. It is gone before copy_before_erase builds another one.
    board.reset();
    // What else the call wrote (a backup copy's record image, say) is taken
    // as it is; only the copy's bytes are measured compressed.
    c.cfs_bytes_compressed = c.cfs_bytes;
    // Measured only where it can matter: the ext4 model ignores the compressed size, without the
    // copy there is nothing to compress, and without an erase the cut would never come.
    if (redo && m != Medium::emmc && c.erase_requests > 0) {
        const std::vector<uint8_t> copy = copy_before_erase(m, k);
        // The sizes are unsigned, so a copy larger than the counted bytes would wrap the
        // subtraction. Example: 5000 bytes written, of which a copy of 4000 that compresses to
        // 3000, give 4000.
        if (copy.size() <= c.cfs_bytes)
            c.cfs_bytes_compressed = c.cfs_bytes - copy.size() + jffs2_compressed(copy);
    }
    return c;
}

// One modelled write. The collection times stay out of total because they are paid after the call
// returns; print_tables adds them where it wants them.
struct Row {
    BoardCounts c;
    double flash_ms, cfs_ms, cfs_zlib_ms, gc_ms, gc_zlib_ms;
    double total(bool zlib) const { return flash_ms + (zlib ? cfs_zlib_ms : cfs_ms); }
};

Row model(Medium m, const BoardCounts& c) {
    // On eMMC the raw and zlib figures come out equal and both collection times stay 0.
    Row r{c, varnik::bench::flash_time(m, c).total(), 0, 0, 0, 0};
    const auto raw = varnik::bench::config_fs_time(m, c, false);
    const auto zlib = varnik::bench::config_fs_time(m, c, true);
    r.cfs_ms = raw.write_ms;
    r.gc_ms = raw.gc_ms;
    r.cfs_zlib_ms = zlib.write_ms;
    r.gc_zlib_ms = zlib.gc_ms;
    return r;
}

// Filled by print_tables and read by BM_BoardTime, so the tables must be made before the
// benchmarks run.
Row g_rows[3][3][2];  // medium, kind, copy off / on

double kib(uint64_t bytes) { return static_cast<double>(bytes) / 1024.0; }

void print_tables() {
    // All rows are computed before anything is printed, so the simulated writes do not run in the
    // middle of a table.
    for (size_t mi = 0; mi < 3; ++mi) {
        const Medium m = kMedia[mi];
        for (size_t ki = 0; ki < 3; ++ki)
            for (int on = 0; on < 2; ++on) g_rows[mi][ki][on] = model(m, count_write(m, kKinds[ki], on != 0));
    }
    std::printf(
        "Counts of one write (simulated board; KiB = 1024 bytes; progs: program units covered,\n"
        "256 B on NOR, 2 KiB on NAND, 512 B on eMMC; cfs: the configuration filesystem; wr, cr,\n"
        "rn, rm: its write calls, creates, renames, removals; fsync, dsync: file and directory\n"
        "syncs; clean: directory syncs with nothing changed since the last sync)\n");
    std::printf("%-5s %-14s %-5s %6s %6s %7s %7s %6s %5s | %7s %8s %3s %3s %3s %3s %5s %5s %5s\n", "",
                "write", "copy", "erases", "progs", "KiB wr", "KiB rd", "fsyncs", "locks", "cfs KiB",
                "zlib KiB", "wr", "cr", "rn", "rm", "fsync", "dsync", "clean");
    // uint64_t may be unsigned long on some platforms, while the format's %llu needs unsigned long
    // long.
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    for (size_t mi = 0; mi < 3; ++mi)
        for (size_t ki = 0; ki < 3; ++ki)
            for (int on = 0; on < 2; ++on) {
                const Medium m = kMedia[mi];
                const BoardCounts& c = g_rows[mi][ki][on].c;
                // 131072 erased bytes show as 2 blocks on NOR and 1 on NAND. eMMC shares the NOR
                // divisor here, and its model gives erases no time.
                const uint32_t block =
                    m == Medium::nand ? varnik::bench::kNandEraseBlock : varnik::bench::kNorEraseBlock;
                std::printf(
                    "%-5s %-14s %-5s %6llu %6llu %7.1f %7.1f %6llu %5llu | %7.1f %8.1f %3llu %3llu %3llu "
                    "%3llu %5llu %5llu %5llu\n",
                    medium_name(m), kind_name(kKinds[ki]), on ? "with" : "none", u(c.erased_bytes / block),
                    u(c.programs), kib(c.flash_written), kib(c.flash_read), u(c.dev_fsyncs), u(c.lock_calls),
                    kib(c.cfs_bytes), kib(c.cfs_bytes_compressed), u(c.cfs_writes), u(c.cfs_creates),
                    u(c.cfs_renames), u(c.cfs_removes), u(c.cfs_file_syncs), u(c.cfs_dir_syncs),
                    u(c.cfs_clean_dir_syncs));
            }
    std::printf(
        "\nModelled time on a real board, ms. cfs: the configuration filesystem (jffs2 on NOR and NAND,\n"
        "ext4 on eMMC), raw / zlib: its data stored uncompressed / compressed; gc: jffs2's collection\n"
        "of what the write left obsolete, amortised, paid later; call: flash + cfs, the time inside\n"
        "the call; share: the copy's part, (with - none) / with, of the call and of the call + gc\n");
    std::printf("%-5s %-14s %-5s %6s | %6s %6s | %6s %6s | %6s %6s | %5s %5s %6s %6s\n", "", "write", "copy",
                "flash", "cfs", "cfs", "gc", "gc", "call", "call", "share", "share", "+gc", "+gc");
    std::printf("%-5s %-14s %-5s %6s | %6s %6s | %6s %6s | %6s %6s | %5s %5s %6s %6s\n", "", "", "", "",
                "raw", "zlib", "raw", "zlib", "raw", "zlib", "raw", "zlib", "raw", "zlib");
    // Taking the array by reference keeps its size for sizeof. With 12 ms with the copy and 9 ms
    // without, the share is 25%; a zero time prints a dash instead of dividing by zero.
    auto pct = [](char(&out)[16], double with, double none) {
        if (with > 0)
            std::snprintf(out, sizeof out, "%.0f%%", 100.0 * (with - none) / with);
        else
            std::snprintf(out, sizeof out, "-");
    };
    for (size_t mi = 0; mi < 3; ++mi)
        for (size_t ki = 0; ki < 3; ++ki)
            for (int on = 0; on < 2; ++on) {
                const Row& r = g_rows[mi][ki][on];
                const Row& none = g_rows[mi][ki][0];
                // Rows without the copy keep the dashes, as they are the base the shares are taken
                // against.
                char s1[16] = "-", s2[16] = "-", s3[16] = "-", s4[16] = "-";
                if (on) {
                    pct(s1, r.total(false), none.total(false));
                    pct(s2, r.total(true), none.total(true));
                    pct(s3, r.total(false) + r.gc_ms, none.total(false) + none.gc_ms);
                    pct(s4, r.total(true) + r.gc_zlib_ms, none.total(true) + none.gc_zlib_ms);
                }
                std::printf(
                    "%-5s %-14s %-5s %6.1f | %6.1f %6.1f | %6.1f %6.1f | %6.1f %6.1f | %5s %5s %6s %6s\n",
                    medium_name(kMedia[mi]), kind_name(kKinds[ki]), on ? "with" : "none", r.flash_ms,
                    r.cfs_ms, r.cfs_zlib_ms, r.gc_ms, r.gc_zlib_ms, r.total(false), r.total(true), s1, s2, s3,
                    s4);
            }
    std::printf("\n");
    // Pushes the tables out before the benchmark library starts its own output.
    std::fflush(stdout);
}

// Arguments: medium (index into kMedia), write kind (index into kKinds),
// the copy off (0) or on (1). Host time of the simulated write; the
// counters are the modelled board time of one such write.
void BM_BoardTime(benchmark::State& s) {
    const auto mi = static_cast<size_t>(s.range(0));
    const auto ki = static_cast<size_t>(s.range(1));
    const bool on = s.range(2) != 0;
    auto board = healthy_board(kMedia[mi]);
    // A benchmark repeats the write many times; with the journal on, it would grow with each one
    // and add its own cost to the timing.
    board->set_journal(false);
    varnik::flash::set_write_ahead(on);
    {
        Quiet q;
        for (auto _ : s)
            if (write_once(kKinds[ki]) != 0) s.SkipWithError("write failed");
    }
    // Puts the process-wide switch back on for whatever runs next.
    varnik::flash::set_write_ahead(true);
    // The counters describe one write as counted by print_tables, so they do not depend on the
    // number of iterations.
    const Row& r = g_rows[mi][ki][on ? 1 : 0];
    s.counters["board_ms"] = r.total(false);
    s.counters["board_ms_zlib"] = r.total(true);
}

}  // namespace

// This gives 18 runs. The argument names become part of each benchmark's name, and main builds the
// same names as strings, so a change here must be made there too.
BENCHMARK(BM_BoardTime)
    ->ArgNames({"medium", "kind", "redo"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {0, 1}})
    ->Apply([](auto* b) { varnik::bench::timed(b)->Unit(benchmark::kMicrosecond); });

int main(int argc, char** argv) {
    // Has to come first, because the benchmarks take their counters from the rows it fills.
    print_tables();
    std::vector<varnik::bench::Comparison> pairs;
    for (int m = 0; m < 3; ++m)
        for (int k = 0; k < 3; ++k) {
            const std::string base =
                "BM_BoardTime/medium:" + std::to_string(m) + "/kind:" + std::to_string(k) + "/redo:";
            // Pairs the run with the copy against the run without it, for the same medium and
            // kind.
            pairs.push_back({base + "1", base + "0", 0});
        }
    varnik::bench::FastestReporter reporter;
    return varnik::bench::run_and_compare(argc, argv, pairs, reporter);
}
