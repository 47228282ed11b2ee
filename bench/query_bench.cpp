// get_dvr_hwinfo beside hand-written access to the same bytes: a plain field
// that crosses a byte boundary (command 117, byte 54 bits 4-7 + byte 55 bits
// 0-1) and the two-piece extension block (command 35). The table-driven
// query pays for the dispatch and the generic extraction; the ratio printed
// at the end says how much that costs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "varnik/varnik.h"

namespace {

void fill_record() {
    unsigned char rec[128];
    for (int i = 0; i < 128; ++i) rec[i] = static_cast<unsigned char>(i * 37 + 11);
    set_crypto_temp_hwid(rec, sizeof rec);
}

void BM_QueryPlainField(benchmark::State& state) {
    fill_record();
    for (auto _ : state) {
        uint32_t v;
        get_dvr_hwinfo(117, &v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_QueryPlainField);

void BM_DirectPlainField(benchmark::State& state) {
    fill_record();
    for (auto _ : state) {
        const unsigned char* rec = g_dvr_hwinfo.bytes;
        benchmark::DoNotOptimize(rec);
        uint32_t v = (uint32_t{rec[54]} >> 4 | uint32_t{rec[55]} << 4) & 0x3Fu;
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_DirectPlainField);

void BM_QueryExtension(benchmark::State& state) {
    fill_record();
    for (auto _ : state) {
        unsigned char out[12];
        get_dvr_hwinfo(35, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_QueryExtension);

void BM_DirectExtension(benchmark::State& state) {
    fill_record();
    for (auto _ : state) {
        const unsigned char* rec = g_dvr_hwinfo.bytes;
        benchmark::DoNotOptimize(rec);
        unsigned char out[12];
        std::memcpy(out, rec + 24, 4);
        std::memcpy(out + 4, rec + 56, 8);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_DirectExtension);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                ns_[r.benchmark_name()] = r.GetAdjustedRealTime();  // default unit: ns
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratio(const char* what, const std::string& ours, const std::string& peer) const {
        auto a = ns_.find(ours), b = ns_.find(peer);
        if (a == ns_.end() || b == ns_.end() || b->second <= 0) return;
        std::printf("%-28s get_dvr_hwinfo %.2f ns, direct %.2f ns, ratio %.2f\n", what, a->second, b->second,
                    a->second / b->second);
    }

private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("plain field (command 117):", "BM_QueryPlainField", "BM_DirectPlainField");
    reporter.print_ratio("extension block (35):", "BM_QueryExtension", "BM_DirectExtension");
    benchmark::Shutdown();
    return 0;
}
