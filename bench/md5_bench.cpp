// SPDX-License-Identifier: MIT
// Our MD5 beside OpenSSL's one-call MD5() and its context functions, at the
// codec's block size and at the length of a whole record image; and the
// multi-message MD5 of the repair's single-byte search beside MD5() doing the
// same messages one at a time.
#define OPENSSL_SUPPRESS_DEPRECATED  // MD5() is the peer being measured
#include <openssl/md5.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "codec/md5_multi.h"
#include "peer_ratio.h"
#include "varnik/varnik.h"

namespace {

const std::vector<unsigned char>& data() {
    static const std::vector<unsigned char> d = [] {
        std::vector<unsigned char> v(4096);
        std::mt19937 g(2);
        for (auto& b : v) b = static_cast<unsigned char>(g());
        return v;
    }();
    return d;
}

void BM_kq_md5_calc(benchmark::State& s) {
    const auto n = static_cast<uint32_t>(s.range(0));
    unsigned char d[16];
    for (auto _ : s) {
        kq_md5_calc(d, data().data(), n);
        benchmark::DoNotOptimize(d);
    }
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * n);
}

// The way the codec uses it: a context on the stack, one update.
void BM_KQ_MD5_context(benchmark::State& s) {
    const auto n = static_cast<uint32_t>(s.range(0));
    unsigned char d[16];
    for (auto _ : s) {
        KQ_MD5_CTX ctx;
        KQ_MD5_Init(&ctx);
        KQ_MD5_Update(&ctx, data().data(), n);
        KQ_MD5_Final(d, &ctx);
        benchmark::DoNotOptimize(d);
    }
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * n);
}

void BM_openssl_MD5(benchmark::State& s) {
    const auto n = static_cast<size_t>(s.range(0));
    unsigned char d[16];
    for (auto _ : s) {
        MD5(data().data(), n, d);
        benchmark::DoNotOptimize(d);
    }
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * n));
}

void BM_openssl_MD5_context(benchmark::State& s) {
    const auto n = static_cast<size_t>(s.range(0));
    unsigned char d[16];
    for (auto _ : s) {
        MD5_CTX ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, data().data(), n);
        MD5_Final(d, &ctx);
        benchmark::DoNotOptimize(d);
    }
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * n));
}

// 256 messages of 64 bytes, the single-byte search's batch of one position:
// side by side on the path this CPU chose, one at a time on the portable
// path, and through OpenSSL's MD5() one at a time.
constexpr size_t kMessages = 256;
std::vector<const unsigned char*> messages() {
    std::vector<const unsigned char*> m;
    for (size_t i = 0; i < kMessages; ++i) m.push_back(data().data() + 8 * i);
    return m;
}

void BM_md5_blocks64_chosen(benchmark::State& s) {
    const auto m = messages();
    std::vector<unsigned char> d(16 * kMessages);
    for (auto _ : s) {
        varnik::codec::md5_blocks64(m.data(), m.size(), reinterpret_cast<unsigned char(*)[16]>(d.data()));
        benchmark::DoNotOptimize(d.data());
    }
    s.SetLabel(varnik::codec::md5_multi_path().name);
}

void BM_md5_blocks64_portable(benchmark::State& s) {
    const auto m = messages();
    std::vector<unsigned char> d(16 * kMessages);
    for (auto _ : s) {
        varnik::codec::md5_blocks64_portable(m.data(), m.size(),
                                             reinterpret_cast<unsigned char(*)[16]>(d.data()));
        benchmark::DoNotOptimize(d.data());
    }
}

void BM_openssl_MD5_256x64(benchmark::State& s) {
    const auto m = messages();
    unsigned char d[16];
    for (auto _ : s) {
        for (const unsigned char* p : m) {
            MD5(p, 64, d);
            benchmark::DoNotOptimize(d);
        }
    }
}

void repeated(benchmark::internal::Benchmark* b) { varnik::bench::timed(b); }

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(64)->Arg(1020);
    varnik::bench::timed(b);
}

}  // namespace

BENCHMARK(BM_kq_md5_calc)->Apply(sizes);
BENCHMARK(BM_KQ_MD5_context)->Apply(sizes);
BENCHMARK(BM_openssl_MD5)->Apply(sizes);
BENCHMARK(BM_openssl_MD5_context)->Apply(sizes);
BENCHMARK(BM_md5_blocks64_chosen)->Apply(repeated);
BENCHMARK(BM_md5_blocks64_portable)->Apply(repeated);
BENCHMARK(BM_openssl_MD5_256x64)->Apply(repeated);

int main(int argc, char** argv) {
    for (size_t n : {64, 1020}) {
        unsigned char a[16], b[16];
        kq_md5_calc(a, data().data(), static_cast<uint32_t>(n));
        MD5(data().data(), n, b);
        if (std::memcmp(a, b, 16) != 0) {
            std::fprintf(stderr, "MD5 digests differ at %zu bytes\n", n);
            return 1;
        }
    }
    const std::vector<varnik::bench::Comparison> cmp = {
        {"BM_kq_md5_calc/64", "BM_openssl_MD5/64", 1.05},
        {"BM_kq_md5_calc/1020", "BM_openssl_MD5/1020", 0},
        {"BM_KQ_MD5_context/64", "BM_openssl_MD5_context/64", 0},
        {"BM_KQ_MD5_context/1020", "BM_openssl_MD5_context/1020", 0},
        {"BM_md5_blocks64_chosen", "BM_openssl_MD5_256x64", 0.35},
        {"BM_md5_blocks64_portable", "BM_openssl_MD5_256x64", 0},
    };
    varnik::bench::FastestReporter reporter;
    return varnik::bench::run_and_compare(argc, argv, cmp, reporter);
}
