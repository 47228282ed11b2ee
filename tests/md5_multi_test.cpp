// SPDX-License-Identifier: MIT
// The multi-message MD5 of the single-byte search: every path this CPU can
// run gives, for every message count and every lane position, the digest the
// context functions give for that message alone. The path chosen at run time
// is the vector one wherever the CPU has it (under the aarch64 emulation of
// the cross suite: NEON), and the test names the paths it compared.
#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/md5_multi.h"
#include "varnik/varnik.h"

namespace {

namespace codec = varnik::codec;
using Block = std::array<unsigned char, 64>;
using Digest = std::array<unsigned char, 16>;

Digest one_at_a_time(const Block& b) {
    Digest d;
    kq_md5_calc(d.data(), b.data(), 64);
    return d;
}

struct Path {
    std::string name;
    size_t lanes;
    codec::Md5Blocks64Fn run;
};

// Every path this CPU can run, the portable one first.
std::vector<Path> runnable_paths() {
    std::vector<Path> paths{{"portable", 1, codec::md5_blocks64_portable}};
#if defined(__x86_64__)
    if (codec::md5_avx2_available()) paths.push_back({"avx2", 16, codec::md5_blocks64_avx2});
    if (codec::md5_avx512_available()) paths.push_back({"avx512", 32, codec::md5_blocks64_avx512});
#endif
#if defined(__aarch64__)
    if (codec::md5_neon_available()) paths.push_back({"neon", 8, codec::md5_blocks64_neon});
#endif
    return paths;
}

std::vector<Digest> run(const Path& path, const std::vector<Block>& blocks) {
    std::vector<const unsigned char*> ptrs;
    for (const auto& b : blocks) ptrs.push_back(b.data());
    std::vector<Digest> out(blocks.size());
    path.run(ptrs.data(), ptrs.size(), reinterpret_cast<unsigned char(*)[16]>(out.data()));
    return out;
}

}  // namespace

TEST(Md5Multi, ChosenPathIsTheVectorOneWhereTheCpuHasIt) {
    const codec::Md5MultiPath& chosen = codec::md5_multi_path();
    std::string compared;
    for (const auto& p : runnable_paths()) compared += (compared.empty() ? "" : ", ") + p.name;
    std::printf("multi-buffer MD5: chosen path %s (%zu messages a pass); compared: %s\n", chosen.name,
                chosen.lanes, compared.c_str());
    RecordProperty("md5_multi_path", chosen.name);
    RecordProperty("md5_multi_compared", compared);
    EXPECT_EQ(std::string(chosen.name), runnable_paths().back().name) << "the widest runnable path is chosen";
#if defined(__aarch64__)
    // Every ARMv8-A Linux core has Advanced SIMD: the emulated one must too.
    EXPECT_STREQ(chosen.name, "neon");
#elif defined(__x86_64__)
    unsigned a, b, c, d;
    const bool avx2 = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
    const bool avx512 = avx2 && (b & (1u << 16)) && (b & (1u << 31));
    if (avx512) {
        // Unless the kernel does not save the 512-bit registers.
        EXPECT_STREQ(chosen.name, codec::md5_avx512_available() ? "avx512" : "avx2");
    } else if (avx2) {
        EXPECT_STREQ(chosen.name, "avx2");
    }
#endif
}

// Each count from one message to more than two passes, and a message that
// differs from all the others moved through every position: a lane that
// reads or writes another lane's words, or a short last pass that leaks its
// filler, shows as a wrong digest at that position.
TEST(Md5Multi, EveryPathMatchesOneAtATimeForEveryCountAndPosition) {
    std::mt19937 gen(1321);
    for (const auto& path : runnable_paths()) {
        SCOPED_TRACE(path.name);
        for (size_t count = 1; count <= 2 * path.lanes + 3 && count <= 72; ++count) {
            std::vector<Block> blocks(count);
            for (auto& b : blocks)
                for (auto& byte : b) byte = static_cast<unsigned char>(gen());
            const auto got = run(path, blocks);
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(got[i], one_at_a_time(blocks[i])) << "count " << count << ", message " << i;

            // One odd message at each position among equal ones.
            Block same{};
            same.fill(0xFF);  // every bit set: carries and sign extension show
            Block odd{};
            odd[63] = 0x80;
            for (size_t at = 0; at < count; ++at) {
                std::vector<Block> mixed(count, same);
                mixed[at] = odd;
                const auto digests = run(path, mixed);
                for (size_t i = 0; i < count; ++i)
                    ASSERT_EQ(digests[i], one_at_a_time(i == at ? odd : same))
                        << "count " << count << ", odd message at " << at << ", looking at " << i;
            }
        }
    }
}

// Known digests of 64-byte messages (from an implementation written apart),
// through the chosen path: the padding block is right whatever lane a
// message takes.
TEST(Md5Multi, ChosenPathGivesKnownDigests) {
    Block counting{};
    for (size_t i = 0; i < 64; ++i) counting[i] = static_cast<unsigned char>(i * 37 + 11);
    std::vector<Block> blocks(codec::md5_multi_path().lanes + 1, counting);
    std::vector<const unsigned char*> ptrs;
    for (const auto& b : blocks) ptrs.push_back(b.data());
    std::vector<Digest> out(blocks.size());
    codec::md5_blocks64(ptrs.data(), ptrs.size(), reinterpret_cast<unsigned char(*)[16]>(out.data()));
    const Digest expected = one_at_a_time(counting);
    static const unsigned char k71e1[16] = {0x71, 0xe1, 0x23, 0xb7, 0x0c, 0x7a, 0xa6, 0x48,
                                            0x26, 0xfc, 0xfe, 0x47, 0x26, 0x94, 0xcd, 0x1c};
    ASSERT_EQ(std::memcmp(expected.data(), k71e1, 16), 0) << "the message of md5_test's 64-byte case";
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], expected) << "position " << i;
}
