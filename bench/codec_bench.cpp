// SPDX-License-Identifier: MIT
// Record image encode and decode, per image. Encoding draws 1024 values from
// rand() for the filler; the same draws are timed alone to show their share.
// Decoding prints its entry line on every call: standard output goes to
// /dev/null while it is timed, as on a board whose output nobody reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "peer_ratio.h"
#include "varnik/varnik.h"

namespace {

unsigned char g_record[128];
unsigned char g_image[1024];

class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

void BM_CryptoEncryptFlashData(benchmark::State& s) {
    unsigned char img[1024];
    for (auto _ : s) {
        benchmark::DoNotOptimize(CryptoEncryptFlashData(g_record, img));
        benchmark::ClobberMemory();
    }
}

// What GetRand does for one image.
void BM_rand_1024(benchmark::State& s) {
    unsigned char buf[1024];
    for (auto _ : s) {
        for (auto& b : buf) b = static_cast<unsigned char>(rand() % 255);
        benchmark::DoNotOptimize(buf);
    }
}

void BM_CryptoDecryptFlashData(benchmark::State& s) {
    unsigned char rec[128];
    QuietStdout quiet;
    for (auto _ : s) {
        benchmark::DoNotOptimize(CryptoDecryptFlashData(g_image, rec));
        benchmark::ClobberMemory();
    }
}

// The refusal an image read from damaged storage meets: the image CRC.
void BM_CryptoDecryptFlashData_damaged(benchmark::State& s) {
    unsigned char rec[128], img[1024];
    std::memcpy(img, g_image, sizeof img);
    img[500] ^= 1;
    QuietStdout quiet;
    for (auto _ : s) {
        benchmark::DoNotOptimize(CryptoDecryptFlashData(img, rec));
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_CryptoEncryptFlashData)->Apply([](auto* b) { varnik::bench::timed(b); });
BENCHMARK(BM_rand_1024)->Apply([](auto* b) { varnik::bench::timed(b); });
BENCHMARK(BM_CryptoDecryptFlashData)->Apply([](auto* b) { varnik::bench::timed(b); });
BENCHMARK(BM_CryptoDecryptFlashData_damaged)->Apply([](auto* b) { varnik::bench::timed(b); });

int main(int argc, char** argv) {
    for (int i = 0; i < 128; ++i) g_record[i] = static_cast<unsigned char>(i * 29 + 3);
    unsigned char check[128];
    if (CryptoEncryptFlashData(g_record, g_image) != 0) return 1;
    {
        QuietStdout quiet;
        if (CryptoDecryptFlashData(g_image, check) != 0 || std::memcmp(check, g_record, 128) != 0) return 1;
    }
    varnik::bench::FastestReporter reporter;
    // No peer encodes this format; the figures below stand on their own.
    const int rc = varnik::bench::run_and_compare(argc, argv, {}, reporter);
    const double enc = reporter.ns("BM_CryptoEncryptFlashData"), rnd = reporter.ns("BM_rand_1024");
    const double dec = reporter.ns("BM_CryptoDecryptFlashData");
    if (enc > 0 && rnd > 0)
        std::printf("encode: %.0f ns per image, of which the 1024 rand() calls take %.0f ns (%.0f%%)\n", enc,
                    rnd, 100.0 * rnd / enc);
    if (dec > 0)
        std::printf("decode of a valid image: %.0f ns (goal well under 2000 ns: %s)\n", dec,
                    dec < 2000 ? "met" : "NOT MET");
    return rc;
}
