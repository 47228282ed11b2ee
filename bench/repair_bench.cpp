// SPDX-License-Identifier: MIT
// Speed of the damaged-image repair, beside OpenSSL's MD5() in the same run.
//
// The combination search tests up to 2^n - 1 combinations and only the
// repair's alarm bounds it, so the time of a test decides how much damage
// can be repaired in time. A test costs most when its entry lies in an
// MD5-coded quarter (0, which holds the MAC, or 3): that quarter's MD5 must
// be computed again, where a CRC-coded quarter's code is carried along. Both
// cases are measured. Goals: a test in at most half the time of one MD5() of
// 64 bytes in a CRC-coded quarter and at most 0.35x in an MD5-coded one, and
// 2.5 million tests per second; the time to exhaust a search of 2^24 - 1
// tests is shown too. Every test prints its lines, so standard output goes
// to /dev/null, as on a board whose output is discarded.
//
// The single-byte search (16384 MD5 computations over 64 bytes) runs beside
// OpenSSL's MD5() doing the same number of 64-byte hashes: goal at most
// 0.35x its time.
// MD5() is the peer asked for; OpenSSL 3 marks the one-shot call deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/md5.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "codec/format.h"
#include "maintenance/repair.h"
#include "peer_ratio.h"
#include "varnik/varnik.h"

namespace {

namespace codec = varnik::codec;
using Image = std::array<unsigned char, 1024>;

// Standard output to /dev/null for as long as it lives.
class StdoutToNull {
public:
    StdoutToNull() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
    ~StdoutToNull() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

Image encoded() {
    std::array<unsigned char, 128> rec{};
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<unsigned char>(i * 37 + 11);
    Image img{};
    CryptoEncryptFlashData(rec.data(), img.data());
    return img;
}

// n record bytes of quarter q (0 or 1) damaged and quarter 2's CRC code
// broken: n entries, each test changes a byte of quarter q and must check
// quarter q's code again, and no combination passes (all entries at once
// fail at quarter 2's code, every other combination at quarter q's).
Image hopeless(size_t q, int n) {
    Image img = encoded();
    for (int j = 0; j < n; ++j) img[codec::stored_data_pos(q, static_cast<size_t>(j))] ^= 0x5A;
    img[codec::code_pos(2, 0)] ^= 0x5A;
    return img;
}

// Repeated, judged by the fastest repetition in real time (peer_ratio.h).
void repeated(benchmark::internal::Benchmark* b) { varnik::bench::timed(b)->UseRealTime(); }

// Arguments: the damaged quarter, the number of entries.
void BM_CombinationSearch(benchmark::State& state) {
    const auto q = static_cast<size_t>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const Image img = hopeless(q, n);
    unsigned char record[128];
    unsigned char flags[16];
    const double tests = static_cast<double>((1ULL << n) - 1);
    StdoutToNull quiet;
    for (auto _ : state) {
        const int r = CryptoDirectGetFlashData(img.data(), record, flags);
        if (r != -1) state.SkipWithError("the image was repaired");
        benchmark::DoNotOptimize(record);
    }
    state.counters["tests_per_second"] =
        benchmark::Counter(tests * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Seconds per test, shown with its prefix (ns).
    state.counters["time_per_test"] =
        benchmark::Counter(tests * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Quarter 1 is CRC-coded, quarter 0 MD5-coded.
BENCHMARK(BM_CombinationSearch)
    ->Args({1, 16})
    ->Args({1, 20})
    ->Args({0, 16})
    ->Args({0, 20})
    ->Apply(repeated)
    ->Unit(benchmark::kMillisecond);
// One whole search of 2^24 - 1 tests, the time it takes to exhaust it.
BENCHMARK(BM_CombinationSearch)
    ->Args({1, 24})
    ->Args({0, 24})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The decoder's full block check alone, failing where the search's tests
// fail: the share of a test that is not the repair's own.
void BM_FullBlockCheckOfATest(benchmark::State& state) {
    Image img = hopeless(1, 16);
    codec::swap_exchange(img.data());
    StdoutToNull quiet;
    for (auto _ : state) benchmark::DoNotOptimize(CryptoDecrypt(img.data(), 1));
    state.counters["time_per_check"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FullBlockCheckOfATest)->Apply(repeated);

// Quarter 3's MD5 code broken: no single-byte change matches, so the search
// makes all 16384 hashes. Outside a repair it adds no entry.
void BM_SingleByteSearch(benchmark::State& state) {
    Image img = encoded();
    img[codec::code_pos(3, 0)] ^= 0x5A;
    codec::swap_exchange(img.data());
    StdoutToNull quiet;
    for (auto _ : state) kqrepaeir_zum3(img.data());
    state.SetItemsProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_SingleByteSearch)->Apply(repeated)->Unit(benchmark::kMicrosecond);

// The peer of one test: one MD5() of 64 bytes.
void BM_OpenSslMd5_64(benchmark::State& state) {
    unsigned char block[64];
    for (int i = 0; i < 64; ++i) block[i] = static_cast<unsigned char>(i * 7);
    unsigned char digest[MD5_DIGEST_LENGTH];
    for (auto _ : state) {
        block[0] = static_cast<unsigned char>(block[0] + 1);
        MD5(block, sizeof block, digest);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_OpenSslMd5_64)->Apply(repeated);

void BM_OpenSslMd5_16384x64(benchmark::State& state) {
    unsigned char block[64];
    for (int i = 0; i < 64; ++i) block[i] = static_cast<unsigned char>(i * 7);
    unsigned char digest[MD5_DIGEST_LENGTH];
    for (auto _ : state) {
        for (unsigned k = 0; k < 64; ++k) {
            const unsigned char kept = block[k];
            for (unsigned v = 0; v < 256; ++v) {
                block[k] = static_cast<unsigned char>(v);
                MD5(block, sizeof block, digest);
                benchmark::DoNotOptimize(digest);
            }
            block[k] = kept;
        }
    }
    state.SetItemsProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_OpenSslMd5_16384x64)->Apply(repeated)->Unit(benchmark::kMicrosecond);

void print_ratio(const char* what, double ratio, double goal) {
    std::printf("%s: %.3fx (goal <= %.2fx): %s\n", what, ratio, goal, ratio <= goal ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    // Fully buffered, as standard output is when it does not go to a terminal.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    varnik::bench::FastestReporter rec;
    if (varnik::bench::run_and_compare(argc, argv, {}, rec) != 0) return 1;

    std::printf("\n");
    const double md5 = rec.ns("BM_OpenSslMd5_64");
    if (md5 > 0) std::printf("one OpenSSL MD5() of 64 bytes: %.1f ns\n", md5);
    struct Case {
        const char* what;
        const char* quarter;
        double goal;
    };
    const double tests20 = static_cast<double>((1u << 20) - 1);
    for (const Case& c : {Case{"CRC-coded quarter", "1", 0.5}, Case{"MD5-coded quarter", "0", 0.35}}) {
        const double search20 = rec.ns(std::string("BM_CombinationSearch/") + c.quarter + "/20");
        if (md5 <= 0 || search20 <= 0) continue;
        const double per_test = search20 / tests20;
        std::printf("combination test, damage in a %s: %.1f ns (%.2f million tests/s, goal 2.5)\n", c.what,
                    per_test, 1e3 / per_test);
        print_ratio((std::string("  / one OpenSSL MD5() of 64 bytes, ") + c.what).c_str(), per_test / md5,
                    c.goal);
    }
    const double single = rec.ns("BM_SingleByteSearch");
    const double peer = rec.ns("BM_OpenSslMd5_16384x64");
    if (single > 0 && peer > 0) print_ratio("single-byte search / OpenSSL MD5() x16384", single / peer, 0.35);
    for (const Case& c : {Case{"CRC-coded quarter", "1", 0}, Case{"MD5-coded quarter", "0", 0}}) {
        const double exhaust = rec.ns(std::string("BM_CombinationSearch/") + c.quarter + "/24");
        if (exhaust > 0)
            std::printf("exhausting a search of 2^24 - 1 tests, damage in a %s: %.2f s (the alarm: %u s)\n",
                        c.what, exhaust / 1e9, varnik::maintenance::kRepairTimeLimitSeconds);
    }
    std::fflush(stdout);
    return 0;
}
