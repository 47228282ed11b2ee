// SPDX-License-Identifier: MIT
#include "codec/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "support/codec_reference.h"
#include "varnik/varnik.h"

using varnik::testing::reference_crc32;

namespace {

using Path = uint32_t (*)(uint32_t, const unsigned char*, size_t);
struct NamedPath {
    const char* name;
    Path fn;
};

// Gives kqcrc32, whose length is 32 bits wide, the signature the other paths share, so that one
// table can hold them all.
uint32_t dispatched(uint32_t seed, const unsigned char* buf, size_t len) {
    return kqcrc32(seed, buf, static_cast<uint32_t>(len));
}

// Every path this CPU can run, the one kqcrc32 chose among them.
std::vector<NamedPath> paths() {
    std::vector<NamedPath> p = {{"portable", varnik::codec::crc32_portable}, {"kqcrc32", dispatched}};
#if defined(__x86_64__)
    // A path is listed only when the CPU has its instructions; calling it elsewhere would stop the
    // test with an illegal instruction.
    if (varnik::codec::crc32_pclmul_available()) p.push_back({"pclmul", varnik::codec::crc32_pclmul});
#endif
#if defined(__aarch64__)
    if (varnik::codec::crc32_armv8_available()) p.push_back({"armv8", varnik::codec::crc32_armv8});
#endif
    return p;
}

std::vector<unsigned char> random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
}

}  // namespace

TEST(Crc32, StandardTableAndCheckValue) {
    EXPECT_EQ(crc32_table[0], 0u);
    EXPECT_EQ(crc32_table[1], 0x77073096u);
    EXPECT_EQ(crc32_table[128], 0xEDB88320u);
    EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);

    const auto* check = reinterpret_cast<const unsigned char*>("123456789");
    for (const auto& p : paths()) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(p.fn(0, check, 9), 0xCBF43926u);
        // An empty buffer must hand the seed back unchanged, or a CRC continued over an empty
        // piece would be spoiled.
        for (uint32_t seed : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu}) EXPECT_EQ(p.fn(seed, check, 0), seed);
    }
}

// Short lengths against the bit-by-bit definition, at every alignment and
// from several seeds.
TEST(Crc32, MatchesBitwiseDefinition) {
    const auto buf = random_bytes(600, 1);
    for (const auto& p : paths()) {
        SCOPED_TRACE(p.name);
        // Sixteen consecutive offsets meet every address modulo 16, wherever the vector's storage
        // starts.
        for (size_t off = 0; off < 16; ++off)
            for (size_t len = 0; len <= 300; ++len) {
                const uint32_t seed = static_cast<uint32_t>(len * 0x9E3779B9u) ^ static_cast<uint32_t>(off);
                ASSERT_EQ(p.fn(seed, buf.data() + off, len), reference_crc32(buf.data() + off, len, seed))
                    << "len " << len << " offset " << off;
            }
    }
}

TEST(Crc32, EveryPathAgreesOnAllLengthsAndOffsets) {
    // The 16 spare bytes leave room for the longest read, 4200 bytes from offset 15, which ends at
    // 4215.
    const auto buf = random_bytes(4200 + 16, 2);
    const auto all = paths();
    // The bit-by-bit reference is slow, so it vouches for the portable path once at full length,
    // and that path then serves as the yardstick for the others.
    ASSERT_EQ(reference_crc32(buf.data(), 4200), varnik::codec::crc32_portable(0, buf.data(), 4200));
    for (size_t off = 0; off < 16; ++off)
        for (size_t len = 0; len <= 4200; ++len) {
            const unsigned char* p = buf.data() + off;
            // The product wraps modulo 2^32, which spreads the seeds over the whole range as the
            // length grows.
            const uint32_t seed = static_cast<uint32_t>(len) * 2654435761u;
            const uint32_t want = varnik::codec::crc32_portable(seed, p, len);
            for (const auto& path : all)
                ASSERT_EQ(path.fn(seed, p, len), want) << path.name << " len " << len << " offset " << off;
        }
}

TEST(Crc32, SeedContinuesOverTheNextPiece) {
    const auto buf = random_bytes(3000, 3);
    const uint32_t whole = reference_crc32(buf.data(), buf.size());
    for (const auto& p : paths()) {
        SCOPED_TRACE(p.name);
        // Cuts at every byte up to 80 cover the short first pieces, the empty one included. From
        // there steps of 37 run through 117 and 154 to 2966, giving both pieces uneven lengths.
        for (size_t cut = 0; cut <= buf.size(); cut += (cut < 80 ? 1 : 37)) {
            const uint32_t first = p.fn(0, buf.data(), cut);
            ASSERT_EQ(p.fn(first, buf.data() + cut, buf.size() - cut), whole) << "cut " << cut;
        }
    }
}

TEST(Crc32, ChosenPathIsNamed) {
    const std::string name = varnik::codec::crc32_path_name();
    EXPECT_TRUE(name == "portable" || name == "pclmul" || name == "armv8") << name;
}

// Each test runs in a fresh process, so these are kqcrc32's first calls: the
// threads race to choose the path and must all get the right answer.
TEST(Crc32, ConcurrentFirstCallsAgree) {
    const auto buf = random_bytes(5000, 4);
    const uint32_t want = reference_crc32(buf.data(), buf.size());
    std::vector<std::thread> threads;
    // Each thread adds only to its own element, so the counters need no lock. A vector of bool
    // would pack them into shared words and make the writes race.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                wrong[t] += kqcrc32(0, buf.data(), static_cast<uint32_t>(buf.size())) != want;
        });
    // The counters may be read only after every thread has been joined.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}
