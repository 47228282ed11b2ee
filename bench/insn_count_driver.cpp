// SPDX-License-Identifier: MIT
// One piece of work per run, for counting the instructions it executes
// (scripts/insn-count.sh runs it under user-mode emulation, where time means
// nothing but the count of guest instructions is exact). Each figure is the
// difference between two runs of one mode at two sizes, so start-up, the
// dynamic loader and set-up cancel out.
//
//   insn_count_driver search Q N     a combination search of 2^N - 1 tests,
//                                    N damaged bytes in quarter Q (0 MD5-coded,
//                                    1 CRC-coded), no combination passing
//   insn_count_driver openssl K      K calls of OpenSSL's MD5() on 64 bytes
//   insn_count_driver portable K     K MD5s of 64 bytes with the library's
//                                    context functions (its portable MD5)
//   insn_count_driver multi K        K MD5s of 64 bytes through the
//                                    multi-message path the repair uses, as
//                                    many at a time as it takes
//   insn_count_driver path           the multi-message path this CPU uses,
//                                    checked against MD5()
//
// The search prints its lines on standard output: the script sends them to
// /dev/null. What the driver itself says goes to standard error.
// MD5() is the peer asked for; OpenSSL 3 marks the one-shot call deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "codec/format.h"
#include "codec/md5_multi.h"
#include "varnik/varnik.h"

namespace {

namespace codec = varnik::codec;
using Image = std::array<unsigned char, 1024>;

// The digest counts as used, so no call is left out.
inline void keep(const void* p) { __asm__ volatile("" : : "r"(p) : "memory"); }

// The same image as bench/repair_bench.cpp's: n record bytes of quarter q
// damaged and quarter 2's CRC code broken, so every one of the 2^n - 1
// combinations is tested and fails.
Image hopeless(size_t q, int n) {
    std::array<unsigned char, 128> rec{};
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<unsigned char>(i * 37 + 11);
    Image img{};
    CryptoEncryptFlashData(rec.data(), img.data());
    for (int j = 0; j < n; ++j) img[codec::stored_data_pos(q, static_cast<size_t>(j))] ^= 0x5A;
    img[codec::code_pos(2, 0)] ^= 0x5A;
    return img;
}

int search(size_t q, int n) {
    const Image img = hopeless(q, n);
    unsigned char record[128];
    unsigned char flags[16];
    const int r = CryptoDirectGetFlashData(img.data(), record, flags);
    std::fflush(stdout);
    if (r != -1) {
        std::fprintf(stderr, "insn_count_driver: the image was repaired (%d), the search was cut short\n", r);
        return 1;
    }
    return 0;
}

struct Block {
    unsigned char bytes[64];
    Block() {
        for (int i = 0; i < 64; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    }
};

// One byte changes before each call, as in the benchmarks.
int openssl_md5(long k) {
    Block b;
    unsigned char digest[MD5_DIGEST_LENGTH];
    for (long i = 0; i < k; ++i) {
        b.bytes[0] = static_cast<unsigned char>(b.bytes[0] + 1);
        MD5(b.bytes, sizeof b.bytes, digest);
        keep(digest);
    }
    return 0;
}

int portable_md5(long k) {
    Block b;
    unsigned char digest[16];
    for (long i = 0; i < k; ++i) {
        b.bytes[0] = static_cast<unsigned char>(b.bytes[0] + 1);
        KQ_MD5_CTX ctx;
        KQ_MD5_Init(&ctx);
        KQ_MD5_Update(&ctx, b.bytes, sizeof b.bytes);
        KQ_MD5_Final(digest, &ctx);
        keep(digest);
    }
    return 0;
}

// k rounded up to whole passes of the path's lanes.
int multi_md5(long k) {
    constexpr size_t kMaxLanes = 32;
    const size_t lanes = codec::md5_multi_path().lanes;
    static Block blocks[kMaxLanes];
    const unsigned char* ptrs[kMaxLanes];
    for (size_t i = 0; i < kMaxLanes; ++i) {
        blocks[i].bytes[1] = static_cast<unsigned char>(i);
        ptrs[i] = blocks[i].bytes;
    }
    unsigned char digests[kMaxLanes][16];
    for (long done = 0; done < k; done += static_cast<long>(lanes)) {
        for (size_t i = 0; i < lanes; ++i)
            blocks[i].bytes[0] = static_cast<unsigned char>(blocks[i].bytes[0] + 1);
        codec::md5_blocks64(ptrs, lanes, digests);
        keep(digests);
    }
    return 0;
}

// The path's name and lanes, and its digests beside MD5()'s.
int path() {
    const codec::Md5MultiPath& p = codec::md5_multi_path();
    constexpr size_t kCount = 37;  // more than one pass and a short last one on every path
    static Block blocks[kCount];
    const unsigned char* ptrs[kCount];
    for (size_t i = 0; i < kCount; ++i) {
        blocks[i].bytes[i % 64] = static_cast<unsigned char>(0xA5 ^ i);
        ptrs[i] = blocks[i].bytes;
    }
    unsigned char digests[kCount][16];
    codec::md5_blocks64(ptrs, kCount, digests);
    for (size_t i = 0; i < kCount; ++i) {
        unsigned char want[MD5_DIGEST_LENGTH];
        MD5(blocks[i].bytes, sizeof blocks[i].bytes, want);
        if (std::memcmp(want, digests[i], sizeof want) != 0) {
            std::fprintf(stderr, "insn_count_driver: the %s path's digest %zu differs from MD5()'s\n", p.name,
                         i);
            return 1;
        }
    }
    std::printf("%s %zu\n", p.name, p.lanes);
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: insn_count_driver search Q N | openssl K | portable K | multi K | path\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view mode = argv[1];
    if (mode == "path" && argc == 2) return path();
    if (mode == "search" && argc == 4) {
        const long q = std::strtol(argv[2], nullptr, 10);
        const long n = std::strtol(argv[3], nullptr, 10);
        if ((q != 0 && q != 1) || n < 1 || n > 24) return usage();
        return search(static_cast<size_t>(q), static_cast<int>(n));
    }
    if (argc != 3) return usage();
    const long k = std::strtol(argv[2], nullptr, 10);
    if (k < 0) return usage();
    if (mode == "openssl") return openssl_md5(k);
    if (mode == "portable") return portable_md5(k);
    if (mode == "multi") return multi_md5(k);
    return usage();
}
