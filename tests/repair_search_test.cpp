// SPDX-License-Identifier: MIT
// The repair against a plain one (support/repair_reference.h) on thousands
// of randomly damaged images: standard output, result, record and flags must
// be the same bytes. The library's search keeps what it knows of each
// quarter between tests, carries the CRC codes along, buffers its lines and
// hashes the single-byte candidates side by side; the plain one does none of
// that, so any of those going wrong shows here as a difference.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/format.h"
#include "support/repair_reference.h"
#include "varnik/varnik.h"

namespace {

namespace codec = varnik::codec;
using Image = std::array<unsigned char, 1024>;
using Record = std::array<unsigned char, 128>;
using Flags = std::array<unsigned char, 16>;

struct Outcome {
    int result;
    Record record;
    Flags flags;
    std::string out;
};

template <class F>
Outcome capture(F&& repair) {
    Outcome o{};
    o.record.fill(0x3C);
    o.flags.fill(0x3C);
    ::testing::internal::CaptureStdout();
    o.result = repair(o.record.data(), o.flags.data());
    (void)std::fflush(stdout);
    o.out = ::testing::internal::GetCapturedStdout();
    return o;
}

// Where the first difference lies, with some context, for the failure text.
std::string first_difference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    const size_t from = i > 200 ? i - 200 : 0;
    std::ostringstream o;
    o << "at byte " << i << "\nlibrary:   ..." << a.substr(from, 300) << "\nreference: ..."
      << b.substr(from, 300);
    return o.str();
}

// Emulated (an aarch64 build reading the x86 host's /proc/cpuinfo under
// qemu-user) or built with a sanitizer: a tenth of the images.
bool slow_run() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__aarch64__)
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::stringstream text;
    text << cpuinfo.rdbuf();
    return text.str().find("vendor_id") != std::string::npos;
#else
    return false;
#endif
}

int image_count() {
    if (const char* env = std::getenv("VARNIK_REPAIR_SEARCH_IMAGES")) return std::atoi(env);
    return slow_run() ? 300 : 3000;
}

// Image position (as stored) of record byte r's data copy.
unsigned data_at(int r) {
    return codec::stored_data_pos(static_cast<size_t>(r / 32), static_cast<size_t>(r % 32));
}

// Damage that leaves the image past repair: a quarter's code, an OR copy
// of a damaged entry, or two entries of quarter 3 beyond its first eight.
void spoil_a_check(Image& img, std::mt19937& gen, const std::vector<int>& chosen, bool quarter3,
                   std::ostringstream& what) {
    auto pick = [&gen](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
    switch (pick(quarter3 ? 4 : 3)) {
        case 0: {
            const size_t q = static_cast<size_t>(pick(quarter3 ? 4 : 3));
            img[codec::code_pos(q, static_cast<size_t>(pick(codec::uses_md5(q) ? 8 : 4)))] ^= 0x41;
            what << ", code of quarter " << q;
            break;
        }
        case 1: {
            const int r = chosen[static_cast<size_t>(pick(static_cast<int>(chosen.size())))];
            if (r >= 104) break;
            img[codec::or_pos(static_cast<size_t>(r / 32), static_cast<size_t>(r % 32))] ^= 0x22;
            what << ", OR copy of " << r;
            break;
        }
        case 2: {
            const int r = chosen[0] < 96 ? chosen[0] / 32 * 32 + pick(32) : 96 + pick(8);
            img[codec::or_pos(static_cast<size_t>(r / 32), static_cast<size_t>(r % 32))] ^= 0x18;
            what << ", OR copy of " << r;
            break;
        }
        default:
            img[data_at(104 + pick(12))] ^= 0x81;
            img[data_at(116 + pick(12))] ^= 0x18;
            what << ", two of quarter 3 beyond its first eight";
    }
}

// A freshly encoded random record with damage that the repair collects as 1
// to 20 entries, in quarters 0 to 2 and in one image of six also in quarter
// 3 (its first eight bytes through the OR copy, the rest through the
// single-byte search). Two images of five also get damage that no entry can
// mend (a check code, an OR copy, a second byte of quarter 3 beyond its first
// eight), so that the search tries every combination; those keep to 9
// entries, which keeps the plain search quick. Damage outside the coded
// bytes and in the fill bytes comes on top at random. With quarter0_only the
// 1 to 20 entries all lie in quarter 0, the MD5-coded quarter every test
// checks first, so that its tests' hashes, made several at a time ahead of
// them, are the only ones in play.
Image damaged_image(std::mt19937& gen, std::ostringstream& what, bool quarter0_only = false) {
    auto pick = [&gen](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
    Record rec;
    for (auto& b : rec) b = static_cast<unsigned char>(gen());
    Image img{};
    EXPECT_EQ(CryptoEncryptFlashData(rec.data(), img.data()), 0);

    const bool hopeless = pick(5) < 2;
    const bool quarter3 = !quarter0_only && pick(6) == 0;
    const int entries = 1 + pick(hopeless ? 9 : 20);
    std::vector<int> candidates;
    for (int r = 0; r < (quarter0_only ? 32 : 96); ++r) candidates.push_back(r);
    std::shuffle(candidates.begin(), candidates.end(), gen);
    std::vector<int> chosen(candidates.begin(), candidates.begin() + entries);
    if (quarter3) {
        // Quarter 3 stays repairable on its own: some of its first eight
        // bytes, or a single byte beyond them.
        if (pick(2) == 0) {
            const int first = pick(6);
            for (size_t i = 0; i < chosen.size() && i < 3; ++i)
                chosen[chosen.size() - 1 - i] = 96 + first + static_cast<int>(i);
        } else {
            chosen.back() = 104 + pick(24);
        }
    }
    what << entries << " bytes:";
    for (int r : chosen) {
        img[data_at(r)] ^= static_cast<unsigned char>(1 + pick(255));
        what << ' ' << r;
    }
    if (hopeless) spoil_a_check(img, gen, chosen, quarter3, what);
    if (pick(3) == 0) {
        img[codec::stored_data_pos(static_cast<size_t>(pick(4)), 32 + static_cast<size_t>(pick(32)))] ^= 0xFF;
        img[static_cast<size_t>(pick(2))] ^= 0x10;  // magic
        img[1020 + static_cast<size_t>(pick(4))] ^= 0x01;
        what << ", fill, magic and image CRC";
    }
    return img;
}

void compare_on_random_damage(unsigned seed, int count, bool quarter0_only) {
    std::printf("%d random images\n", count);
    std::mt19937 gen(seed);
    int repaired = 0;
    int failed = 0;
    for (int n = 0; n < count; ++n) {
        std::ostringstream what;
        what << "image " << n << ": ";
        const Image img = damaged_image(gen, what, quarter0_only);
        SCOPED_TRACE(what.str());
        const Outcome ours = capture([&](unsigned char* rec, unsigned char* flags) {
            return CryptoDirectGetFlashData(img.data(), rec, flags);
        });
        const Outcome plain = capture([&](unsigned char* rec, unsigned char* flags) {
            varnik::testing::ReferenceRepair reference;
            return reference.run(img.data(), rec, flags);
        });
        ASSERT_EQ(ours.result, plain.result);
        ASSERT_EQ(ours.record, plain.record);
        ASSERT_EQ(ours.flags, plain.flags);
        ASSERT_TRUE(ours.out == plain.out) << first_difference(ours.out, plain.out);
        (ours.result == 0 ? repaired : failed)++;
    }
    // Both outcomes must be common, or half the comparison would be idle.
    EXPECT_GT(repaired, count / 5);
    EXPECT_GT(failed, count / 5);
}

TEST(RepairSearch, SameBytesAsAPlainSearchOnRandomDamage) {
    compare_on_random_damage(20240611, image_count(), false);
}

// Damage in quarter 0 alone: every test hashes quarter 0, and the search's
// order runs through whole groups hashed together, a passing test anywhere
// among them.
TEST(RepairSearch, SameBytesAsAPlainSearchOnDamageInTheMd5CodedQuarterZero) {
    compare_on_random_damage(20240612, image_count() / 3, true);
}

// The single-byte search alone, outside a repair, for one damaged byte at
// every place of quarter 3's block: record bytes, fill bytes and the tweaked
// byte, with values at both ends and in between, so that each candidate
// falls in every lane of the side-by-side hashing.
TEST(RepairSearch, SingleByteSearchFindsWhatAPlainSearchFinds) {
    Record rec;
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<unsigned char>(i * 37 + 11);
    Image clean{};
    ASSERT_EQ(CryptoEncryptFlashData(rec.data(), clean.data()), 0);
    codec::swap_exchange(clean.data());
    const int step = slow_run() ? 7 : 1;
    for (unsigned k = 0; k < 64; k += static_cast<unsigned>(step)) {
        for (unsigned flip : {0x01u, 0x80u, 0xFFu, 0x3Cu + k}) {
            Image img = clean;
            img[codec::data_pos(3, k)] ^= static_cast<unsigned char>(flip);
            SCOPED_TRACE(::testing::Message() << "block byte " << k << " xor " << flip);
            ::testing::internal::CaptureStdout();
            kqrepaeir_zum3(img.data());
            const std::string ours = ::testing::internal::GetCapturedStdout();

            // The expected find: the original value at k, unless a smaller
            // position or value also matches (never, for MD5).
            const unsigned v = clean[codec::data_pos(3, k)];
            char expected[160];
            (void)std::snprintf(
                expected, sizeof expected,
                "kqrepaeir_zum3,1289\nkqrepaeir_zum3,1298,pDatactx->off=%d,pDatactx->data=%x\n",
                static_cast<int>(codec::data_pos(3, k)), v ^ codec::kOrMask);
            EXPECT_EQ(ours, expected);
        }
    }
    // Two damaged bytes: nothing matches, nothing is printed.
    Image two = clean;
    two[codec::data_pos(3, 10)] ^= 1;
    two[codec::data_pos(3, 50)] ^= 1;
    ::testing::internal::CaptureStdout();
    kqrepaeir_zum3(two.data());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
