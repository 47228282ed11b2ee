// Speed of the damaged-image repair.
//
// The combination search tests up to 2^n - 1 combinations and only the
// repair's alarm bounds it, so tests per second decide how much damage can
// be repaired in time. Goal: 2.5 million tests per second (2^28 tests within
// the limit). Every test prints its lines, so standard output goes to
// /dev/null through the ordinary buffered stream, as on a board whose output
// is discarded.
//
// The single-byte search (16384 MD5 computations over 64 bytes) runs beside
// OpenSSL's MD5() doing the same number of 64-byte hashes.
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
#include <map>
#include <string>

#include "codec/format.h"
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

// n record bytes of quarter 1 damaged and quarter 2's CRC code broken: n
// entries, and every combination fails at quarter 2's code, after quarter
// 0's MD5 code and quarter 1's CRC code have been computed.
Image hopeless(int n) {
    Image img = encoded();
    for (int j = 0; j < n; ++j) img[codec::stored_data_pos(1, static_cast<size_t>(j))] ^= 0x5A;
    img[codec::code_pos(2, 0)] ^= 0x5A;
    return img;
}

void BM_CombinationSearch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Image img = hopeless(n);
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
    state.counters["ns_per_test"] =
        benchmark::Counter(tests * static_cast<double>(state.iterations()) / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CombinationSearch)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decoder's full block check alone, failing where the search's tests
// fail: the share of a test that is not the repair's own.
void BM_FullBlockCheckOfATest(benchmark::State& state) {
    Image img = hopeless(16);
    codec::swap_exchange(img.data());
    StdoutToNull quiet;
    for (auto _ : state) benchmark::DoNotOptimize(CryptoDecrypt(img.data(), 1));
    state.counters["ns_per_check"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FullBlockCheckOfATest)->UseRealTime();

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
BENCHMARK(BM_SingleByteSearch)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
BENCHMARK(BM_OpenSslMd5_16384x64)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Console output plus each run's real time per iteration and counters, kept
// for the comparison printed at the end.
class Recorder : public benchmark::ConsoleReporter {
public:
    Recorder() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const std::string name = r.benchmark_name();
            seconds[name] = r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(r.time_unit);
            auto it = r.counters.find("tests_per_second");
            if (it != r.counters.end()) rates[name] = it->second.value;
        }
    }
    std::map<std::string, double> seconds;
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    // Fully buffered, as standard output is when it does not go to a terminal.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    benchmark::Initialize(&argc, argv);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    std::fflush(stdout);

    const auto ours = rec.seconds.find("BM_SingleByteSearch/real_time");
    const auto peer = rec.seconds.find("BM_OpenSslMd5_16384x64/real_time");
    if (ours != rec.seconds.end() && peer != rec.seconds.end())
        std::printf("single-byte search / OpenSSL MD5 x16384: %.2fx the peer's time\n",
                    ours->second / peer->second);
    for (const auto& [name, rate] : rec.rates)
        std::printf("%s: %.2f million tests/s (goal 2.5): %s\n", name.c_str(), rate / 1e6,
                    rate >= 2.5e6 ? "met" : "not met");
    benchmark::Shutdown();
    return 0;
}
