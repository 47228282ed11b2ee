// SPDX-License-Identifier: MIT
// kqcrc32 beside zlib's crc32() and ISA-L's crc32_gzip_refl(), the fastest
// CRC-32 (IEEE, reflected) implementations at hand.
#include <isa-l/crc.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <vector>

#include "codec/crc32.h"
#include "peer_ratio.h"

namespace {

// The buffer is filled once, on the first call, from a fixed seed, so the peers hash the same
// bytes in each run. The benchmarks read n bytes from its start without a bounds check, so it must
// be at least as long as the largest entry of kSizes, now exactly 1 << 20.
const std::vector<unsigned char>& data() {
    static const std::vector<unsigned char> d = [] {
        std::vector<unsigned char> v(1 << 20);
        std::mt19937 g(1);
        for (auto& b : v) b = static_cast<unsigned char>(g());
        return v;
    }();
    return d;
}

void BM_kqcrc32(benchmark::State& s) {
    const auto n = static_cast<uint32_t>(s.range(0));
    const unsigned char* p = data().data();
    for (auto _ : s) benchmark::DoNotOptimize(kqcrc32(0, p, n));
    // The count is widened to 64 bits before the multiplication, because iterations times n can
    // exceed 32 bits.
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * n);
}

// Calls crc32_portable directly, whichever path crc32_path_name() reports for kqcrc32.
void BM_portable(benchmark::State& s) {
    const auto n = static_cast<size_t>(s.range(0));
    const unsigned char* p = data().data();
    for (auto _ : s) benchmark::DoNotOptimize(varnik::codec::crc32_portable(0, p, n));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(n));
}

void BM_zlib_crc32(benchmark::State& s) {
    const auto n = static_cast<uInt>(s.range(0));
    const unsigned char* p = data().data();
    for (auto _ : s) benchmark::DoNotOptimize(crc32(0, p, n));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * n);
}

void BM_isal_crc32_gzip_refl(benchmark::State& s) {
    const auto n = static_cast<uint64_t>(s.range(0));
    const unsigned char* p = data().data();
    for (auto _ : s) benchmark::DoNotOptimize(crc32_gzip_refl(0, p, n));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * n));
}

// Shared by the registrations, the agreement check and the comparison names in main, so the three
// stay in step.
constexpr int64_t kSizes[] = {64, 1020, 1 << 20};

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : kSizes) b->Arg(n);
    varnik::bench::timed(b);
}

}  // namespace

BENCHMARK(BM_kqcrc32)->Apply(sizes);
BENCHMARK(BM_portable)->Apply(sizes);
BENCHMARK(BM_zlib_crc32)->Apply(sizes);
BENCHMARK(BM_isal_crc32_gzip_refl)->Apply(sizes);

int main(int argc, char** argv) {
    // The peers must compute the same CRC, or the comparison means nothing.
    for (int64_t n : kSizes) {
        const unsigned char* p = data().data();
        const uint32_t ours = kqcrc32(0, p, static_cast<uint32_t>(n));
        if (ours != crc32(0, p, static_cast<uInt>(n)) ||
            ours != crc32_gzip_refl(0, p, static_cast<uint64_t>(n))) {
            std::fprintf(stderr, "CRC-32 results differ at %lld bytes\n", static_cast<long long>(n));
            return 1;
        }
    }
    std::printf("kqcrc32 path on this CPU: %s\n", varnik::codec::crc32_path_name());
    std::vector<varnik::bench::Comparison> cmp;
    for (int64_t n : kSizes) {
        // Must match the key FastestReporter builds from the function name and argument, such as
        // BM_kqcrc32/1020. A name it does not find gives a negative time, and the row is left out.
        const std::string a = "/" + std::to_string(n);
        // At 64 and 1020 bytes kqcrc32 may take at most half of zlib's time: against 100 ns, 50 ns
        // meets the goal. At 1 MiB the 0 prints the ratio without a verdict.
        const double zlib_goal = n <= 1020 ? 0.5 : 0;
        const double isal_goal = n == 1020 ? 1.5 : 0;
        cmp.push_back({"BM_kqcrc32" + a, "BM_zlib_crc32" + a, zlib_goal});
        cmp.push_back({"BM_kqcrc32" + a, "BM_isal_crc32_gzip_refl" + a, isal_goal});
        cmp.push_back({"BM_portable" + a, "BM_zlib_crc32" + a, 0});
    }
    varnik::bench::FastestReporter reporter;
    return varnik::bench::run_and_compare(argc, argv, cmp, reporter);
}
