// SPDX-License-Identifier: MIT
// A single-field burn on a simulated NOR board (reload, encode, block
// rewrite) and start-up on a healthy board with a current backup, beside
// their parts measured alone in the same run: the slot read and decode, the
// encode, and the slot write. The burn is also measured on NOR, NAND and
// eMMC with its write-ahead copy and without it, with the bytes it writes to
// the configuration filesystem per burn. The library's log lines go to
// /dev/null while it is timed; the simulated board keeps no journal.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "flash/slot_writer.h"
#include "peer_ratio.h"
#include "quiet.h"
#include "sandbox/sim_board.h"
#include "varnik/varnik.h"

namespace {

using varnik::bench::Quiet;

unsigned char g_record[128];

std::unique_ptr<varnik::sandbox::SimBoard> healthy_board(
    varnik::sandbox::Medium medium = varnik::sandbox::Medium::nor) {
    Quiet q;
    auto board =
        varnik::sandbox::BoardBuilder(medium).protection(medium != varnik::sandbox::Medium::emmc).build();
    board->set_journal(false);
    for (int i = 0; i < 128; ++i) g_record[i] = static_cast<unsigned char>(i * 37 + 11);
    g_record[0] = 0x21;
    g_cryptotype = 2;
    SetHWIDToKQmtd(g_record, 128);
    dvr_info_init();  // makes the backup copy
    return board;
}

void BM_SingleFieldBurn(benchmark::State& s) {
    auto board = healthy_board();
    Quiet q;
    unsigned char id[2] = {0x12, 0x34};
    for (auto _ : s) {
        id[1]++;
        if (CryptoBurnHWID(3, id, 2) != 0) s.SkipWithError("burn failed");
    }
}

// Argument 0: the medium (0 NOR, 1 eMMC, 2 NAND); argument 1: the redo copy
// on (1) or off (0).
void BM_BurnByMedium(benchmark::State& s) {
    const auto medium = static_cast<varnik::sandbox::Medium>(s.range(0));
    auto board = healthy_board(medium);
    varnik::flash::set_write_ahead(s.range(1) != 0);
    Quiet q;
    unsigned char id[2] = {0x12, 0x34};
    const uint64_t bytes_before = board->file_bytes_written();
    for (auto _ : s) {
        id[1]++;
        if (CryptoBurnHWID(3, id, 2) != 0) s.SkipWithError("burn failed");
    }
    s.counters["config_bytes_per_burn"] =
        static_cast<double>(board->file_bytes_written() - bytes_before) / static_cast<double>(s.iterations());
    varnik::flash::set_write_ahead(true);
}

void BM_StartupHealthyBoard(benchmark::State& s) {
    auto board = healthy_board();
    Quiet q;
    for (auto _ : s) dvr_info_init();
}

// The same start-up with the write-ahead copy switched off: what the copy's
// look at the configuration directory costs a start.
void BM_StartupWithoutWriteAhead(benchmark::State& s) {
    auto board = healthy_board();
    Quiet q;
    varnik::flash::set_write_ahead(false);
    for (auto _ : s) dvr_info_init();
    varnik::flash::set_write_ahead(true);
}

void BM_SlotReadAndDecode(benchmark::State& s) {
    auto board = healthy_board();
    Quiet q;
    for (auto _ : s) CryptoCreate();
}

void BM_Encode(benchmark::State& s) {
    unsigned char image[1024];
    for (auto _ : s) {
        CryptoEncryptFlashData(g_record, image);
        benchmark::DoNotOptimize(image);
    }
}

void BM_SlotWrite(benchmark::State& s) {
    auto board = healthy_board();
    Quiet q;
    for (auto _ : s) SetHWIDToKQmtd(g_record, 128);
}

}  // namespace

BENCHMARK(BM_SingleFieldBurn)->Apply([](auto* b) { varnik::bench::timed(b)->Unit(benchmark::kMicrosecond); });
BENCHMARK(BM_BurnByMedium)
    ->ArgNames({"medium", "redo"})
    ->ArgsProduct({{0, 2, 1}, {1, 0}})
    ->Apply([](auto* b) { varnik::bench::timed(b)->Unit(benchmark::kMicrosecond); });
BENCHMARK(BM_StartupHealthyBoard)->Apply([](auto* b) {
    varnik::bench::timed(b)->Unit(benchmark::kMicrosecond);
});
BENCHMARK(BM_StartupWithoutWriteAhead)->Apply([](auto* b) {
    varnik::bench::timed(b)->Unit(benchmark::kMicrosecond);
});
BENCHMARK(BM_SlotReadAndDecode)->Apply([](auto* b) {
    varnik::bench::timed(b)->Unit(benchmark::kMicrosecond);
});
BENCHMARK(BM_Encode)->Apply([](auto* b) { varnik::bench::timed(b)->Unit(benchmark::kMicrosecond); });
BENCHMARK(BM_SlotWrite)->Apply([](auto* b) { varnik::bench::timed(b)->Unit(benchmark::kMicrosecond); });

int main(int argc, char** argv) {
    varnik::bench::FastestReporter reporter;
    return varnik::bench::run_and_compare(
        argc, argv,
        {{"BM_SingleFieldBurn", "BM_SlotWrite", 0},
         {"BM_SingleFieldBurn", "BM_SlotReadAndDecode", 0},
         {"BM_StartupHealthyBoard", "BM_SlotReadAndDecode", 0},
         {"BM_StartupHealthyBoard", "BM_StartupWithoutWriteAhead", 1.2},
         {"BM_BurnByMedium/medium:0/redo:1", "BM_BurnByMedium/medium:0/redo:0", 0},
         {"BM_BurnByMedium/medium:2/redo:1", "BM_BurnByMedium/medium:2/redo:0", 0},
         {"BM_BurnByMedium/medium:1/redo:1", "BM_BurnByMedium/medium:1/redo:0", 0}},
        reporter);
}
