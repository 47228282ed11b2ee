// SPDX-License-Identifier: MIT
// get_dvr_hwinfo beside hand-written access to the same bytes: a plain field
// that crosses a byte boundary (command 117, byte 54 bits 4-7 + byte 55 bits
// 0-1) and the two-piece extension block (command 35). The table-driven
// query pays for the dispatch and the generic extraction; the ratio printed
// at the end says how much that costs.
#include <cstdint>
#include <cstring>

#include "peer_ratio.h"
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
BENCHMARK(BM_QueryPlainField)->Apply([](auto* b) { varnik::bench::timed(b); });

void BM_DirectPlainField(benchmark::State& state) {
    fill_record();
    for (auto _ : state) {
        const unsigned char* rec = g_dvr_hwinfo.bytes;
        benchmark::DoNotOptimize(rec);
        uint32_t v = (uint32_t{rec[54]} >> 4 | uint32_t{rec[55]} << 4) & 0x3Fu;
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_DirectPlainField)->Apply([](auto* b) { varnik::bench::timed(b); });

void BM_QueryExtension(benchmark::State& state) {
    fill_record();
    for (auto _ : state) {
        unsigned char out[12];
        get_dvr_hwinfo(35, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_QueryExtension)->Apply([](auto* b) { varnik::bench::timed(b); });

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
BENCHMARK(BM_DirectExtension)->Apply([](auto* b) { varnik::bench::timed(b); });

}  // namespace

int main(int argc, char** argv) {
    varnik::bench::FastestReporter reporter;
    return varnik::bench::run_and_compare(
        argc, argv,
        {{"BM_QueryPlainField", "BM_DirectPlainField", 0}, {"BM_QueryExtension", "BM_DirectExtension", 0}},
        reporter);
}
