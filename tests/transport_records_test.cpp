// SPDX-License-Identifier: MIT
// Server transport records: round trips, and every refusal with its exact line.
//
// Records are damaged on purpose and their bank codes made right again with
// recompute_bank_codes below, which builds each code from the record's
// definition (bank transform, then MD5 and digest transform and CRC-32 for an
// even bank, CRC-32 and MD5 of its four bytes for an odd bank) on its own, so
// a fault in the library's code construction shows as a mismatch here.
#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/crc32.h"
#include "provisioning/transport.h"
#include "provisioning/transport_format.h"
#include "varnik/varnik.h"

namespace {

namespace tf = varnik::provisioning::transport;

using Identity = std::array<unsigned char, 2176>;
using Image = std::array<unsigned char, 1024>;
using MacRecord = std::array<unsigned char, 128>;
using Mac = std::array<unsigned char, 6>;

constexpr const char* kIdName = "KqServerDateDecToFlashDate";
constexpr const char* kMacName = "KqMacServerDateDecToFlashDate";

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Bank codes of a record, rebuilt from the definition. Codes start at 8, an
// even bank's 4 bytes followed by the next odd bank's 16.
void recompute_bank_codes(unsigned char* rec, size_t body, size_t bank_size, size_t banks) {
    size_t at = 8;
    for (size_t b = 0; b < banks; ++b) {
        std::vector<unsigned char> t(bank_size);
        for (size_t j = 0; j < bank_size; ++j) t[j] = tf::bank_transform(rec[body + b * bank_size + j], j, b);
        if (b % 2 == 0) {
            unsigned char d[16];
            kq_md5_calc(d, t.data(), static_cast<uint32_t>(bank_size));
            for (size_t k = 0; k < 16; ++k) d[k] = tf::digest_transform(d[k], k);
            const uint32_t c = kqcrc32(0, d, 16);
            for (int k = 0; k < 4; ++k) rec[at++] = static_cast<unsigned char>(c >> (24 - 8 * k));
        } else {
            const uint32_t c = kqcrc32(0, t.data(), static_cast<uint32_t>(bank_size));
            const unsigned char be[4] = {static_cast<unsigned char>(c >> 24),
                                         static_cast<unsigned char>(c >> 16),
                                         static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
            kq_md5_calc(rec + at, be, 4);
            at += 16;
        }
    }
}
void recompute_identity_codes(Identity& r) { recompute_bank_codes(r.data(), 128, 256, 8); }
void recompute_mac_codes(MacRecord& r) { recompute_bank_codes(r.data(), 32, 48, 2); }

Image random_image(std::mt19937& rng) {
    Image img;
    // No zero bytes, so a byte left cleared by a refusal never passes for
    // a decoded one.
    for (auto& b : img) b = static_cast<unsigned char>(1 + rng() % 255);
    return img;
}

Mac random_mac(std::mt19937& rng) {
    Mac m;
    for (auto& b : m) b = static_cast<unsigned char>(1 + rng() % 255);
    return m;
}

Identity encode(const Image& img) {
    Identity r;
    r.fill(0x5A);
    EXPECT_EQ(KqFlashDateEncToServerDate(img.data(), r.data()), 0);
    return r;
}

MacRecord encode_mac(const Mac& mac, const Mac& oem) {
    MacRecord r;
    r.fill(0x5A);
    EXPECT_EQ(KqMacFlashDateEncToServerDate(mac.data(), oem.data(), r.data()), 0);
    return r;
}

// The number that ends a refusal line ("... KqServerDateDecToFlashDate, 142"
// or "..., 154, indate[..]"): the place in the decoder that refused.
int line_number(const std::string& out, const char* name) {
    const size_t at = out.find(name);
    if (at == std::string::npos) return -1;
    size_t p = at + std::strlen(name);
    while (p < out.size() && (out[p] == ',' || out[p] == ' ')) ++p;
    return std::atoi(out.c_str() + p);
}

// Every decode here runs the exported decoder and the silent one beside it:
// the silent one prints nothing, gives the same bytes and refuses at the
// place whose line the exported one printed.
struct IdDecode {
    int rc;
    Image image;
    std::string out;
    tf::Refusal refusal;
};
IdDecode decode(const Identity& r) {
    IdDecode d;
    d.image.fill(0xEE);
    testing::internal::CaptureStdout();
    d.rc = KqServerDateDecToFlashDate(r.data(), d.image.data());
    d.out = testing::internal::GetCapturedStdout();
    Image silent;
    silent.fill(0xEE);
    testing::internal::CaptureStdout();
    d.refusal = tf::decode_identity(r.data(), silent.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(silent, d.image);
    EXPECT_EQ(d.refusal.check == tf::Check::none, d.rc == 0);
    if (d.rc != 0) {
        EXPECT_EQ(d.refusal.line, line_number(d.out, kIdName)) << d.out;
    }
    return d;
}

struct MacDecode {
    int rc;
    Mac mac;
    Mac oem;
    std::string out;
    tf::Refusal refusal;
};
MacDecode decode_mac(const MacRecord& r) {
    MacDecode d;
    d.mac.fill(0xEE);
    d.oem.fill(0xEE);
    testing::internal::CaptureStdout();
    d.rc = KqMacServerDateDecToFlashDate(r.data(), d.mac.data(), d.oem.data());
    d.out = testing::internal::GetCapturedStdout();
    Mac mac, oem;
    mac.fill(0xEE);
    oem.fill(0xEE);
    testing::internal::CaptureStdout();
    d.refusal = tf::decode_mac(r.data(), mac.data(), oem.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(mac, d.mac);
    EXPECT_EQ(oem, d.oem);
    EXPECT_EQ(d.refusal.check == tf::Check::none, d.rc == 0);
    if (d.rc != 0) {
        EXPECT_EQ(d.refusal.line, line_number(d.out, kMacName)) << d.out;
    }
    return d;
}

bool all_zero(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// ---------------------------------------------------------------- identity

TEST(IdentityTransport, RandomImagesRoundTripAndIgnoreTheUncheckedBytes) {
    std::mt19937 rng(2176);
    for (int n = 0; n < 20; ++n) {
        const Image img = random_image(rng);
        Identity r = encode(img);
        EXPECT_EQ(std::memcmp(r.data(), "KQV101\0\0", 8), 0);
        EXPECT_TRUE(all_zero(r.data() + 88, 40));
        Identity codes = r;
        recompute_identity_codes(codes);
        EXPECT_EQ(codes, r) << "bank codes as defined";

        IdDecode d = decode(r);
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(d.image, img);
        EXPECT_EQ(d.out, "");

        for (size_t p : {6, 7}) r[p] = static_cast<unsigned char>(rng());
        for (size_t p = 88; p < 128; ++p) r[p] = static_cast<unsigned char>(rng());
        d = decode(r);
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(d.image, img);
    }
    // Two different images never share a record.
    std::mt19937 rng2(7);
    Image a = random_image(rng2), b = a;
    b[1023] ^= 1;
    EXPECT_NE(encode(a), encode(b));
}

TEST(IdentityTransport, WrongTagIsRefusedWithOutputCleared) {
    std::mt19937 rng(45);
    const Identity good = encode(random_image(rng));
    MacRecord mac = encode_mac(random_mac(rng), random_mac(rng));
    struct Case {
        const char* what;
        Identity rec;
    };
    std::vector<Case> cases;
    for (size_t pos = 0; pos < 6; ++pos) {
        Identity r = good;
        r[pos] ^= (pos == 5 ? 0x03 : 0x20);  // "KQV102", then a case change elsewhere
        cases.push_back({"tag byte changed", r});
    }
    Identity r = good;
    std::memcpy(r.data(), mac.data(), 6);  // the MAC record's tag
    cases.push_back({"KQV801", r});
    for (const auto& c : cases) {
        IdDecode d = decode(c.rec);
        EXPECT_EQ(d.rc, -1) << c.what;
        EXPECT_EQ(d.out, "check vsion fail! KqServerDateDecToFlashDate, 45\n") << c.what;
        EXPECT_TRUE(all_zero(d.image.data(), 1024)) << c.what;
    }
}

std::string identity_bank_line(size_t b) {
    return b % 2 == 0 ? format("check bank[%zu] 32 fail! %s %d\n", b, kIdName, 89)
                      : format("check bank[%zu] 5 fail! %s, %d\n", b, kIdName, 130);
}

TEST(IdentityTransport, DamagedBankCodeIsRefusedAtThatBank) {
    std::mt19937 rng(89);
    const Identity good = encode(random_image(rng));
    // Code of bank b: 8 + 20 * (b / 2), plus 4 for an odd bank; 4 or 16 bytes.
    for (size_t b = 0; b < 8; ++b) {
        const size_t start = 8 + 20 * (b / 2) + (b % 2) * 4;
        const size_t size = b % 2 ? 16 : 4;
        for (size_t k = 0; k < size; ++k) {
            Identity r = good;
            r[start + k] ^= static_cast<unsigned char>(1u << (k % 8));
            IdDecode d = decode(r);
            ASSERT_EQ(d.rc, -1) << b << " " << k;
            EXPECT_EQ(d.out, identity_bank_line(b)) << k;
            EXPECT_EQ(d.refusal.check, tf::Check::bank_code);
            EXPECT_EQ(d.refusal.index, b);
            EXPECT_TRUE(all_zero(d.image.data(), 1024));
        }
    }
    // Banks are checked in order: bank 2 reports before bank 5.
    Identity r = good;
    r[28] ^= 1;
    r[52] ^= 1;
    EXPECT_EQ(decode(r).out, identity_bank_line(2));

    // Every bank code before any copy: a damaged copy in bank 0 with its
    // code made good is reported at bank 7's damaged code.
    r = good;
    r[128] ^= 1;
    recompute_identity_codes(r);
    r[72 + 15] ^= 1;
    EXPECT_EQ(decode(r).out, identity_bank_line(7));
}

// Every body byte changed alone, codes left as they are: refused by the
// code of the bank that holds the byte, before any copy is compared.
TEST(IdentityTransport, EveryBodyByteChangeIsRefusedByItsBankCode) {
    std::mt19937 rng(130);
    const Identity good = encode(random_image(rng));
    std::string expected;
    Image img;
    testing::internal::CaptureStdout();
    for (size_t p = 128; p < 2176; ++p) {
        Identity r = good;
        r[p] = static_cast<unsigned char>(r[p] + 1 + p % 255);
        img.fill(0xEE);
        EXPECT_EQ(KqServerDateDecToFlashDate(r.data(), img.data()), -1);
        expected += identity_bank_line((p - 128) / 256);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

// Every body byte changed alone, codes recomputed: refused by the copy
// comparison at the carried byte's index, with what was decoded before it
// left in the image and the rest cleared.
TEST(IdentityTransport, EveryBodyByteChangeIsRefusedByTheCopiesWithCodesRecomputed) {
    std::mt19937 rng(142);
    const Image img = random_image(rng);
    const Identity good = encode(img);
    for (size_t p = 128; p < 2176; ++p) {
        const size_t half = (p - 128) / 1024;
        const size_t q = (p - 128) % 1024;  // position within the half
        const size_t i = q % 2 == 0 ? q / 2 : (1023 - q) / 2;
        Identity r = good;
        r[p] = static_cast<unsigned char>(r[p] + 1 + p % 255);
        recompute_identity_codes(r);
        IdDecode d = decode(r);
        ASSERT_EQ(d.rc, -1) << p;
        std::string line;
        if (half == 0) {
            line = format("check date [%zu] 32 fail! %s, %d\n", i, kIdName, 142);
        } else {
            // The two values, copy offsets removed in 32-bit arithmetic.
            const unsigned asc =
                r[128 + 1024 + 2 * i] - unsigned{tf::kIdentityCopyOffsets[tf::kSecondAscending](i)};
            const unsigned desc =
                r[128 + 1024 + 1023 - 2 * i] - unsigned{tf::kIdentityCopyOffsets[tf::kSecondDescending](i)};
            line = format("check date [%zu] 32 fail!, %s, %d, indate[0x%02x], 2indate[0x%02x]\n", i, kIdName,
                          154, asc, desc);
        }
        ASSERT_EQ(d.out, line) << p;
        EXPECT_EQ(d.refusal.check, tf::Check::copies);
        EXPECT_EQ(d.refusal.index, 512 * half + i) << p;  // the image byte, not the index in its half
        // Image bytes are decoded in the order 0, 512, 1, 513, ...
        for (size_t j = 0; j < 512; ++j) {
            const bool first_done = half == 0 ? j < i : j <= i;
            ASSERT_EQ(d.image[j], first_done ? img[j] : 0) << p << " " << j;
            ASSERT_EQ(d.image[512 + j], j < i ? img[512 + j] : 0) << p << " " << j;
        }
    }
}

TEST(IdentityTransport, SecondHalfLinePrintsUnreducedValues) {
    // Find an index whose descending-copy offset is not zero; storing 0 there
    // makes that copy's value wrap below zero in 32-bit arithmetic.
    size_t i = 300;
    while (tf::kIdentityCopyOffsets[tf::kSecondDescending](i) == 0) ++i;
    const unsigned off = tf::kIdentityCopyOffsets[tf::kSecondDescending](i);
    Image img{};
    img[512 + i] = 0x42;
    Identity r = encode(img);
    r[128 + 1024 + 1023 - 2 * i] = 0;
    recompute_identity_codes(r);
    IdDecode d = decode(r);
    EXPECT_EQ(d.rc, -1);
    const unsigned asc = r[128 + 1024 + 2 * i] - unsigned{tf::kIdentityCopyOffsets[tf::kSecondAscending](i)};
    EXPECT_EQ(asc & 0xFF, 0x42u);
    EXPECT_EQ(d.out, format("check date [%zu] 32 fail!, KqServerDateDecToFlashDate, 154, indate[0x%02x], "
                            "2indate[0x%08x]\n",
                            i, asc, static_cast<unsigned>(0u - off)));
    EXPECT_NE(d.out.find("2indate[0xffffff"), std::string::npos) << d.out;
}

// ---------------------------------------------------------------- MAC

TEST(MacTransport, RandomMacsRoundTripAndIgnoreTheUncheckedBytes) {
    std::mt19937 rng(128);
    for (int n = 0; n < 200; ++n) {
        const Mac mac = random_mac(rng), oem = random_mac(rng);
        MacRecord r = encode_mac(mac, oem);
        EXPECT_EQ(std::memcmp(r.data(), "KQV801\0\0", 8), 0);
        EXPECT_TRUE(all_zero(r.data() + 28, 4));
        MacRecord codes = r;
        recompute_mac_codes(codes);
        EXPECT_EQ(codes, r) << "bank codes as defined";

        MacDecode d = decode_mac(r);
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(d.mac, mac);
        EXPECT_EQ(d.oem, oem);
        EXPECT_EQ(d.out, "");

        for (size_t p : {6, 7, 28, 29, 30, 31}) r[p] = static_cast<unsigned char>(rng());
        d = decode_mac(r);
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(d.mac, mac);
        EXPECT_EQ(d.oem, oem);
    }
    // All-zero and all-0xFF addresses are carried too.
    for (unsigned char v : {0x00, 0xFF}) {
        Mac m;
        m.fill(v);
        MacDecode d = decode_mac(encode_mac(m, m));
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(d.mac, m);
        EXPECT_EQ(d.oem, m);
    }
}

TEST(MacTransport, WrongTagIsRefusedWithOutputsCleared) {
    std::mt19937 rng(313);
    const MacRecord good = encode_mac(random_mac(rng), random_mac(rng));
    for (const char* tag : {"KQV802", "KQV101", "kQV801"}) {
        MacRecord r = good;
        std::memcpy(r.data(), tag, 6);
        MacDecode d = decode_mac(r);
        EXPECT_EQ(d.rc, -1) << tag;
        EXPECT_EQ(d.out, "check vsion fail! KqMacServerDateDecToFlashDate, 313\n") << tag;
        EXPECT_TRUE(all_zero(d.mac.data(), 6));
        EXPECT_TRUE(all_zero(d.oem.data(), 6));
    }
}

const std::string kMacBank0Line = "check bank[0] fail! KqMacServerDateDecToFlashDate 356\n";
const std::string kMacBank1Line = "check bank[1] fail! KqMacServerDateDecToFlashDate, 397\n";

TEST(MacTransport, DamagedBankCodeOrBodyIsRefusedAtTheBank) {
    std::mt19937 rng(356);
    const MacRecord good = encode_mac(random_mac(rng), random_mac(rng));
    // Code bytes: bank 0's at 8-11, bank 1's at 12-27; body: bank 0 at
    // 32-79, bank 1 at 80-127. A body change with stale codes is a copy or
    // code damaged together with its bank's code: the bank reports.
    for (size_t p = 8; p < 128; ++p) {
        if (p >= 28 && p < 32) continue;
        MacRecord r = good;
        r[p] ^= static_cast<unsigned char>(1u << (p % 8));
        MacDecode d = decode_mac(r);
        ASSERT_EQ(d.rc, -1) << p;
        const bool bank0 = p < 12 || (p >= 32 && p < 80);
        EXPECT_EQ(d.out, bank0 ? kMacBank0Line : kMacBank1Line) << p;
        EXPECT_TRUE(all_zero(d.mac.data(), 6));
        EXPECT_TRUE(all_zero(d.oem.data(), 6));
    }
    // A damaged copy with good codes and a damaged bank 1 code.
    MacRecord r = good;
    r[32] ^= 1;
    recompute_mac_codes(r);
    r[20] ^= 1;
    EXPECT_EQ(decode_mac(r).out, kMacBank1Line);
}

// The MAC record's fields, as laid out in the record: first position, step
// per index, count, and the check that refuses a change to it.
struct Field {
    const char* name;
    size_t first;
    int step;
    size_t count;
    int line;  // refusal line number
    bool kq;   // outKQmacData (else outOEMmacData) for copy fields
    int copy;  // 1-4 for copy fields, 0 for codes
};
constexpr Field kFields[] = {
    {"MAC copy 1", 32, 2, 6, 414, true, 1},
    {"MAC copy 2", 78, -2, 6, 414, true, 2},
    {"OEM copy 1", 44, 2, 6, 423, false, 1},
    {"OEM copy 2", 66, -2, 6, 423, false, 2},
    {"MAC copy 3", 80, 2, 6, 433, true, 3},
    {"MAC copy 4", 102, -2, 6, 433, true, 4},
    {"OEM copy 3", 81, 2, 6, 443, false, 3},
    {"OEM copy 4", 103, -2, 6, 443, false, 4},
    {"MDindata code 1", 33, 2, 16, 469, false, 0},
    {"MDindata code 2", 104, 1, 16, 475, false, 0},
    {"crc", 65, 2, 4, 505, false, 0},
    {"crc2", 73, 2, 4, 505, false, 0},
    {"crcBank1", 120, 1, 4, 505, false, 0},
    {"crc2Bank1", 124, 1, 4, 505, false, 0},
};

std::string mac_line(const Field& f, size_t idx) {
    switch (f.line) {
        case 469:
            return format("check MDindata i=%zu fail! %s, %d\n", idx, kMacName, 469);
        case 475:
            return format("check MDindata i=%zu 2 fail! %s, %d\n", idx, kMacName, 475);
        case 505:
            return format("check CrIndata[%zu] fail! %s, %d\n", idx, kMacName, 505);
        default:
            return format(
                f.kq ? "check outKQmacData i=%zu fail! %s, %d\n" : "check outOEMmacData i=%zu fail! %s, %d\n",
                idx, kMacName, f.line);
    }
}

TEST(MacTransport, EveryFieldByteChangeIsRefusedByItsCheckWithCodesRecomputed) {
    std::mt19937 rng(414);
    const Mac mac = random_mac(rng), oem = random_mac(rng);
    const MacRecord good = encode_mac(mac, oem);
    std::vector<int> covered(128, 0);
    for (const Field& f : kFields) {
        for (size_t idx = 0; idx < f.count; ++idx) {
            const size_t p = f.first + static_cast<size_t>(f.step * static_cast<int>(idx));
            ++covered[p];
            const unsigned char delta = static_cast<unsigned char>(1 + 37 * idx);
            MacRecord r = good;
            r[p] = static_cast<unsigned char>(r[p] + delta);
            recompute_mac_codes(r);
            MacDecode d = decode_mac(r);
            ASSERT_EQ(d.rc, -1) << f.name << " " << idx;
            EXPECT_EQ(d.out, mac_line(f, idx)) << f.name << " " << idx;
            const tf::Check want = f.line >= 469 ? (f.line == 505 ? tf::Check::crc_code : tf::Check::md5_code)
                                   : f.kq        ? tf::Check::mac_copies
                                                 : tf::Check::oem_mac_copies;
            EXPECT_EQ(d.refusal.check, want) << f.name << " " << idx;
            EXPECT_EQ(d.refusal.index, idx) << f.name;

            // What was written before the refusal: per index, mac[i] from
            // copy 1, then its copy 2, oemMac[i] from copy 1, its copy 2,
            // then copies 3 and 4 of both.
            Mac want_mac = mac, want_oem = oem;
            if (f.copy != 0) {
                const size_t mac_done = idx + 1;
                const size_t oem_done = f.line == 414 ? idx : idx + 1;
                if (f.kq && f.copy == 1) want_mac[idx] = static_cast<unsigned char>(mac[idx] + delta);
                if (!f.kq && f.copy == 1) want_oem[idx] = static_cast<unsigned char>(oem[idx] + delta);
                for (size_t j = mac_done; j < 6; ++j) want_mac[j] = 0;
                for (size_t j = oem_done; j < 6; ++j) want_oem[j] = 0;
            }
            EXPECT_EQ(d.mac, want_mac) << f.name << " " << idx;
            EXPECT_EQ(d.oem, want_oem) << f.name << " " << idx;
        }
    }
    for (size_t p = 32; p < 128; ++p) EXPECT_EQ(covered[p], 1) << p;
}

// The encoder's codes cover what they are said to cover: MD5 of MAC copies
// 1 and 3 as stored, and the CRC-32s of MAC copy 2, OEM copies 1 OR 2, MAC
// copy 4 and OEM copies 3 AND 4, least significant byte first. Only the code
// offsets come from the format header.
TEST(MacTransport, EncoderCodesCoverTheStoredCopies) {
    std::mt19937 rng(505);
    for (int n = 0; n < 20; ++n) {
        const MacRecord r = encode_mac(random_mac(rng), random_mac(rng));
        auto field = [&](size_t f, size_t idx) {
            return r[kFields[f].first + static_cast<size_t>(kFields[f].step * static_cast<int>(idx))];
        };
        auto six = [&](auto byte) {
            std::array<unsigned char, 6> b;
            for (size_t i = 0; i < 6; ++i) b[i] = byte(i);
            return b;
        };
        const auto copy1 = six([&](size_t i) { return field(0, i); });
        const auto copy3 = six([&](size_t i) { return field(4, i); });
        unsigned char md[2][16];
        kq_md5_calc(md[0], copy1.data(), 6);
        kq_md5_calc(md[1], copy3.data(), 6);
        for (size_t c = 0; c < 2; ++c)
            for (size_t k = 0; k < 16; ++k)
                EXPECT_EQ(static_cast<unsigned char>(field(8 + c, k) - tf::kMdCodeOffsets[c](k)), md[c][k])
                    << c << k;

        const std::array<unsigned char, 6> covered[4] = {
            six([&](size_t i) { return field(1, i); }),
            six([&](size_t i) { return static_cast<unsigned char>(field(2, i) | field(3, i)); }),
            six([&](size_t i) { return field(5, i); }),
            six([&](size_t i) { return static_cast<unsigned char>(field(6, i) & field(7, i)); }),
        };
        for (size_t c = 0; c < 4; ++c) {
            const uint32_t crc = kqcrc32(0, covered[c].data(), 6);
            for (size_t k = 0; k < 4; ++k)
                EXPECT_EQ(static_cast<unsigned char>(field(10 + c, k) - tf::kCrcCodeOffsets[c](k)),
                          static_cast<unsigned char>(crc >> (8 * k)))
                    << kFields[10 + c].name << " " << k;
        }
    }
}

TEST(MacTransport, OemCopy2DisagreeingAtThreeLeavesFourBytesOfEach) {
    const Mac mac = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A};
    const Mac oem = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
    MacRecord r = encode_mac(mac, oem);
    r[66 - 2 * 3] ^= 0x80;
    recompute_mac_codes(r);
    MacDecode d = decode_mac(r);
    EXPECT_EQ(d.rc, -1);
    EXPECT_EQ(d.out, "check outOEMmacData i=3 fail! KqMacServerDateDecToFlashDate, 423\n");
    EXPECT_EQ(d.mac, (Mac{0x00, 0x12, 0x34, 0x56, 0, 0}));
    EXPECT_EQ(d.oem, (Mac{0xA0, 0xB1, 0xC2, 0xD3, 0, 0}));
}

// Copies 3 and 4 agreeing with each other do not outvote copy 1.
TEST(MacTransport, CopiesThreeAndFourAgreeingAgainstCopyOneAreRefused) {
    std::mt19937 rng(433);
    const Mac mac = random_mac(rng), oem = random_mac(rng);
    const MacRecord good = encode_mac(mac, oem);
    for (size_t i = 0; i < 6; ++i) {
        MacRecord r = good;
        r[80 + 2 * i] += 5;   // MAC copy 3
        r[102 - 2 * i] += 5;  // MAC copy 4
        recompute_mac_codes(r);
        EXPECT_EQ(decode_mac(r).out, format("check outKQmacData i=%zu fail! %s, 433\n", i, kMacName));

        r = good;
        r[81 + 2 * i] += 9;   // OEM copy 3
        r[103 - 2 * i] += 9;  // OEM copy 4
        recompute_mac_codes(r);
        EXPECT_EQ(decode_mac(r).out, format("check outOEMmacData i=%zu fail! %s, 443\n", i, kMacName));
    }
}

TEST(MacTransport, CodesAreCheckedByteIndexFirst) {
    std::mt19937 rng(469);
    const MacRecord good = encode_mac(random_mac(rng), random_mac(rng));
    struct Case {
        std::vector<size_t> damaged;
        std::string line;
    };
    const Case cases[] = {
        // code 2 byte 0 comes before code 1 byte 5
        {{104 + 0, 33 + 2 * 5}, "check MDindata i=0 2 fail! KqMacServerDateDecToFlashDate, 475\n"},
        // code 1 before code 2 at the same byte
        {{104 + 7, 33 + 2 * 7}, "check MDindata i=7 fail! KqMacServerDateDecToFlashDate, 469\n"},
        // any MDindata byte before any CrIndata byte
        {{65, 33 + 2 * 15}, "check MDindata i=15 fail! KqMacServerDateDecToFlashDate, 469\n"},
        // crc2Bank1 byte 0 before crc byte 1
        {{124, 65 + 2}, "check CrIndata[0] fail! KqMacServerDateDecToFlashDate, 505\n"},
        {{120 + 3, 73 + 2 * 3}, "check CrIndata[3] fail! KqMacServerDateDecToFlashDate, 505\n"},
    };
    for (const Case& c : cases) {
        MacRecord r = good;
        for (size_t p : c.damaged) r[p] ^= 0x10;
        recompute_mac_codes(r);
        MacDecode d = decode_mac(r);
        EXPECT_EQ(d.rc, -1);
        EXPECT_EQ(d.out, c.line);
    }
}

}  // namespace
