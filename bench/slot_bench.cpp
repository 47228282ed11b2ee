// SPDX-License-Identifier: MIT
// One slot write and one slot read on a simulated NOR board, with 64 KiB and
// 256 KiB erase blocks, beside the floor of a write: three plain copies of
// the erase block (read, program, read-back), measured in the same run. A
// write also locates the area afresh (three board files), opens the device,
// asks the lock driver, takes the rewrite lock and erases; the ratio printed
// at the end says what all of that costs over moving the block three times.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "peer_ratio.h"
#include "sandbox/sim_board.h"
#include "varnik/varnik.h"

namespace {

using varnik::sandbox::BoardBuilder;
using varnik::sandbox::Medium;

// A 16 MiB NOR flash whose boot partition has the given erase-block size:
// E = 0x30000 with 64 KiB blocks, 0x40000 with 256 KiB blocks.
std::unique_ptr<varnik::sandbox::SimBoard> board_with_blocks(uint32_t block) {
    const uint64_t boot = block == 0x10000 ? 0x40000 : 0x80000;
    auto b = BoardBuilder(Medium::nor)
                 .partition("boot", boot, block)
                 .partition("rootfs", 0x1000000 - boot, block)
                 .protection()
                 .build();
    b->set_journal(false);
    return b;
}

// The library logs every slot access on standard error; the benchmark
// sends it to /dev/null while it runs.
class QuietStderr {
public:
    QuietStderr() : saved_(::dup(2)) {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietStderr() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_;
};

void BM_SlotWrite(benchmark::State& state) {
    auto b = board_with_blocks(static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> data(1024);
    QuietStderr quiet;
    uint8_t n = 0;
    for (auto _ : state) {
        std::memset(data.data(), ++n, data.size());
        if (SetHWIDDateToKQmtdByType(1, data.data(), 1024) != 0) state.SkipWithError("slot write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SlotWrite)->Arg(0x10000)->Arg(0x40000)->Apply([](auto* b) {
    varnik::bench::timed(b)->Unit(benchmark::kMicrosecond);
});

void BM_SlotRead(benchmark::State& state) {
    auto b = board_with_blocks(static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> data(1024, 0x5A), out(1024);
    QuietStderr quiet;
    if (SetHWIDDateToKQmtdByType(1, data.data(), 1024) != 0) state.SkipWithError("slot write failed");
    for (auto _ : state) {
        if (GetHWIDDateFromKQmtdByType(0, 1, out.data(), 1024) != 0) state.SkipWithError("slot read failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_SlotRead)->Arg(0x10000)->Arg(0x40000)->Apply([](auto* b) {
    varnik::bench::timed(b)->Unit(benchmark::kMicrosecond);
});

// The floor: the erase block moved three times.
void BM_ThreeBlockCopies(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> flash(size, 0x5A), block(size), back(size);
    for (auto _ : state) {
        std::memcpy(block.data(), flash.data(), size);
        benchmark::ClobberMemory();
        std::memcpy(flash.data(), block.data(), size);
        benchmark::ClobberMemory();
        std::memcpy(back.data(), flash.data(), size);
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ThreeBlockCopies)->Arg(0x10000)->Arg(0x40000)->Apply([](auto* b) {
    varnik::bench::timed(b)->Unit(benchmark::kMicrosecond);
});

}  // namespace

int main(int argc, char** argv) {
    varnik::bench::FastestReporter reporter;
    return varnik::bench::run_and_compare(argc, argv,
                                          {{"BM_SlotWrite/65536", "BM_ThreeBlockCopies/65536", 0},
                                           {"BM_SlotRead/65536", "BM_ThreeBlockCopies/65536", 0},
                                           {"BM_SlotWrite/262144", "BM_ThreeBlockCopies/262144", 0},
                                           {"BM_SlotRead/262144", "BM_ThreeBlockCopies/262144", 0}},
                                          reporter);
}
