// SPDX-License-Identifier: MIT
// The stored formats, pinned by files made once and committed: a record
// image, its backup copy, the identity transport record that carries it, a
// MAC transport record, and redo copies of both versions. Every board in the
// field holds bytes like these, so the tests check them against the files,
// never against what the codec itself computes: a changed placement map, OR
// mask, tweak, MAC offset, fill or shift fails here even when encoder and
// decoder change together.
// Known answers for every digest variant close it.
//
// The image's filler comes from rand(); with the generator seeded as below
// (glibc's generator, the same on every architecture) the encoder makes the
// committed bytes again. VARNIK_WRITE_GOLDEN=1 writes the files anew (only
// for a deliberate change of format, which every board would then refuse).
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "codec/crc32.h"
#include "common/bytes.h"
#include "flash/redo.h"
#include "maintenance/health_check.h"
#include "sandbox/sim_board.h"
#include "support/board_paths.h"
#include "varnik/varnik.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned kFillerSeed = 20261225;
// The backup copy's shift as boards store it (not the library's constant:
// that is what is pinned).
constexpr unsigned char kStoredShift = 0x5C;

// The source tree as configured: __FILE__ is rewritten by a build's file
// prefix maps.
std::string golden_path(const char* name) { return std::string(VARNIK_SOURCE_DIR) + "/tests/golden/" + name; }

Bytes read_golden(const char* name) {
    std::ifstream in(golden_path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A record as a factory station burns one: named fields set, the rest a
// pattern, the MAC in the locally administered range.
std::array<unsigned char, 128> golden_record() {
    std::array<unsigned char, 128> r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(i * 11 + 7);
    r[0] = 0x21;
    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::copy(mac, mac + 6, r.begin() + 4);
    return r;
}
constexpr unsigned char kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr unsigned char kOemMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

struct Made {
    Bytes image, backup, identity, mac;
};

Made make_all() {
    Made m;
    const auto rec = golden_record();
    m.image.resize(1024);
    std::srand(kFillerSeed);
    EXPECT_EQ(CryptoEncryptFlashData(rec.data(), m.image.data()), 0);
    m.backup = m.image;
    for (auto& b : m.backup) b = static_cast<unsigned char>(b + kStoredShift);
    m.identity.resize(2176);
    EXPECT_EQ(KqFlashDateEncToServerDate(m.image.data(), m.identity.data()), 0);
    m.mac.resize(128);
    EXPECT_EQ(KqMacFlashDateEncToServerDate(kMac, kOemMac, m.mac.data()), 0);
    return m;
}

}  // namespace

TEST(GoldenFormats, FilesDecodeAndReencodeByteForByte) {
    if (std::getenv("VARNIK_WRITE_GOLDEN") != nullptr) {
        const Made m = make_all();
        for (const auto& [name, bytes] : {std::pair{"record_image.bin", &m.image},
                                          {"backup_copy.bin", &m.backup},
                                          {"identity_transport.bin", &m.identity},
                                          {"mac_transport.bin", &m.mac}}) {
            std::ofstream(golden_path(name), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes->data()),
                       static_cast<std::streamsize>(bytes->size()));
        }
        GTEST_SKIP() << "golden files written";
    }
    const Bytes image = read_golden("record_image.bin"), backup = read_golden("backup_copy.bin"),
                identity = read_golden("identity_transport.bin"), mac = read_golden("mac_transport.bin");
    ASSERT_EQ(image.size(), 1024u);
    ASSERT_EQ(backup.size(), 1024u);
    ASSERT_EQ(identity.size(), 2176u);
    ASSERT_EQ(mac.size(), 128u);
    const auto rec = golden_record();

    // What the files hold.
    unsigned char got[128];
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CryptoDecryptFlashData(image.data(), got), 0);
    EXPECT_EQ(std::vector<unsigned char>(got, got + 128), std::vector<unsigned char>(rec.begin(), rec.end()));
    Bytes unshifted = backup;
    for (auto& b : unshifted) b = static_cast<unsigned char>(b - kStoredShift);
    EXPECT_EQ(unshifted, image) << "the backup copy is the image shifted by a fixed value";
    EXPECT_EQ(varnik::maintenance::kBackupShift, kStoredShift);
    // The health check reads the committed backup copy as the record.
    unsigned char from_backup[128] = {};
    EXPECT_EQ(CryptoDecryptFlashData(unshifted.data(), from_backup), 0);
    EXPECT_EQ(std::vector<unsigned char>(from_backup, from_backup + 128),
              std::vector<unsigned char>(rec.begin(), rec.end()));
    Bytes carried(1024);
    EXPECT_EQ(KqServerDateDecToFlashDate(identity.data(), carried.data()), 0);
    EXPECT_EQ(carried, image);
    unsigned char m1[6], m2[6];
    EXPECT_EQ(KqMacServerDateDecToFlashDate(mac.data(), m1, m2), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Bytes(m1, m1 + 6), Bytes(kMac, kMac + 6));
    EXPECT_EQ(Bytes(m2, m2 + 6), Bytes(kOemMac, kOemMac + 6));

    // What the encoders make of the same record today, with the same filler.
    const Made m = make_all();
    EXPECT_EQ(m.image, image);
    EXPECT_EQ(m.backup, backup);
    EXPECT_EQ(m.identity, identity);
    EXPECT_EQ(m.mac, mac);
}

// ---- Redo copies
//
// A rewrite of a 4 KiB block whose second half is the identity area: the old
// block holds a boot environment, an extended-slot payload and the golden
// record image; the new one the same with a new MAC. Version 2 is what the
// writer makes today; version 1 is what the library wrote before the old
// area was carried, laid out here by hand (its writer is gone), and still
// read.
namespace {

constexpr const char* kRedoDevice = "/dev/mtd2";
constexpr uint64_t kRedoBlockStart = 0x30000;
constexpr uint32_t kRedoBlock = 4096;
constexpr uint32_t kRedoAreaBegin = 2048;
constexpr uint32_t kRedoImageAt = kRedoBlock - 1024;
constexpr unsigned char kNewMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};

struct RedoBlocks {
    Bytes old_block, new_block;
};

RedoBlocks redo_blocks(const Bytes& old_image) {
    RedoBlocks b;
    b.old_block.assign(kRedoBlock, 0xFF);
    const char env[] = "bootcmd=run boot_a\0bootdelay=1\0ethact=eth0\0";
    std::copy(env, env + sizeof env, b.old_block.begin());
    for (uint32_t i = 0; i < 892; ++i)
        b.old_block[kRedoAreaBegin + 128 + i] = static_cast<unsigned char>(i * 7 + 3);
    std::copy(old_image.begin(), old_image.end(), b.old_block.begin() + kRedoImageAt);
    b.new_block = b.old_block;
    auto rec = golden_record();
    std::copy(kNewMac, kNewMac + 6, rec.begin() + 4);
    std::srand(kFillerSeed + 1);
    EXPECT_EQ(CryptoEncryptFlashData(rec.data(), b.new_block.data() + kRedoImageAt), 0);
    return b;
}

Bytes redo_v1(const RedoBlocks& b) {
    using namespace varnik::bytes;
    Bytes f(80, 0);
    std::memcpy(f.data(), "VKRD", 4);
    store_le32(f.data() + 4, 1);
    std::memcpy(f.data() + 8, kRedoDevice, std::strlen(kRedoDevice));
    store_le64(f.data() + 40, kRedoBlockStart);
    store_le32(f.data() + 48, kRedoBlock);
    store_le32(f.data() + 52, kqcrc32(0, b.new_block.data(), kRedoBlock));
    std::copy(kMac, kMac + 6, f.begin() + 60);
    std::copy(kNewMac, kNewMac + 6, f.begin() + 66);
    store_le32(f.data() + 76, kqcrc32(0, f.data(), 76));
    f.insert(f.end(), b.new_block.begin(), b.new_block.end());
    return f;
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(GoldenFormats, RedoCopiesAreReadAndVersionTwoIsWrittenByteForByte) {
    auto board = varnik::sandbox::BoardBuilder().build();
    const RedoBlocks blocks = redo_blocks(read_golden("record_image.bin"));
    const auto header =
        varnik::flash::make_redo_header(kRedoDevice, kRedoBlockStart, kRedoBlock, kRedoAreaBegin, kRedoBlock,
                                        blocks.old_block.data(), blocks.new_block.data());
    ASSERT_EQ(
        varnik::flash::save_redo(header, blocks.old_block.data() + kRedoAreaBegin, blocks.new_block.data()),
        0);
    const std::string written = board->read_file(varnik::testing::kRedoPath);
    if (std::getenv("VARNIK_WRITE_GOLDEN") != nullptr) {
        std::ofstream(golden_path("redo_copy_v2.bin"), std::ios::binary) << written;
        std::ofstream(golden_path("redo_copy_v1.bin"), std::ios::binary) << as_string(redo_v1(blocks));
        GTEST_SKIP() << "golden files written";
    }
    EXPECT_EQ(written, as_string(read_golden("redo_copy_v2.bin"))) << "the writer makes the committed copy";

    for (const char* name : {"redo_copy_v2.bin", "redo_copy_v1.bin"}) {
        SCOPED_TRACE(name);
        board->write_file(varnik::testing::kRedoPath, as_string(read_golden(name)));
        varnik::flash::RedoCopy copy;
        ASSERT_EQ(varnik::flash::load_redo(kRedoBlock, copy), varnik::flash::RedoState::ok);
        const auto& h = copy.header;
        const bool v2 = std::string(name) == "redo_copy_v2.bin";
        EXPECT_EQ(h.version, v2 ? 2u : 1u);
        EXPECT_STREQ(h.device, kRedoDevice);
        EXPECT_EQ(h.offset, kRedoBlockStart);
        EXPECT_EQ(h.size, kRedoBlock);
        EXPECT_EQ(Bytes(h.old_mac, h.old_mac + 6), Bytes(kMac, kMac + 6));
        EXPECT_EQ(Bytes(h.new_mac, h.new_mac + 6), Bytes(kNewMac, kNewMac + 6));
        EXPECT_EQ(Bytes(copy.new_block, copy.new_block + kRedoBlock), blocks.new_block);
        if (v2) {
            EXPECT_EQ(h.area_begin, kRedoAreaBegin);
            EXPECT_EQ(h.area_end, kRedoBlock);
            EXPECT_TRUE(h.rest_known);
            ASSERT_NE(copy.old_area, nullptr);
            EXPECT_EQ(Bytes(copy.old_area, copy.old_area + kRedoBlock - kRedoAreaBegin),
                      Bytes(blocks.old_block.begin() + kRedoAreaBegin, blocks.old_block.end()));
        } else {
            EXPECT_EQ(copy.old_area, nullptr);
        }
        // Another erase size: the same copy is for another block.
        varnik::flash::RedoCopy other;
        EXPECT_EQ(varnik::flash::load_redo(2 * kRedoBlock, other), varnik::flash::RedoState::other_size);
    }
}

// Known answers for the digest variants, from an implementation written
// apart from the library's (MD5 with the stated initial state), so a change
// of constants, rounds or padding in any variant shows.
TEST(GoldenFormats, DigestVariantsKnownAnswers) {
    auto hex = [](const unsigned char* d, size_t n) {
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (size_t i = 0; i < n; ++i) s += std::string{digits[d[i] >> 4], digits[d[i] & 15]};
        return s;
    };
    std::vector<unsigned char> msg(200);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i * 37 + 11);
    struct Case {
        uint32_t len;
        const char *md5, *v4;
        uint32_t crc;
    } cases[] = {
        {0, "d41d8cd98f00b204e9800998ecf8427e", "55a8190af35585d669b457efe227a247", 0x00000000},
        {3, "876d16c575f9d3d7f51f12fef37237eb", "b6e64e705a3ad287d7a5d18ac03b9b75", 0x3753a57b},
        {64, "71e123b70c7aa64826fcfe472694cd1c", "d0a4cfefa89e3535c9ba62b4694890b4", 0xffbae609},
        {200, "f9914cd8b67085ceb02d1eba3ff2dc0c", "6d589129b8a354303eea03e6bc4d15c6", 0xfe79c9f4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        unsigned char d[16];
        kq_md5_calc(d, msg.data(), c.len);
        EXPECT_EQ(hex(d, 16), c.md5);
        kq_md5_calcV3(d, msg.data(), c.len);
        EXPECT_EQ(hex(d, 16), c.md5);
        kq_md5_calcV4(d, msg.data(), c.len);
        EXPECT_EQ(hex(d, 16), c.v4);
        EXPECT_EQ(kqcrc32(0, msg.data(), c.len), c.crc);
    }
}

// docs/formats.md shows the files' bytes: every block marked
// "<!-- golden FILE -->" holds lines "OFFSET: hh hh ..." (xxd -g1 without its
// text column), and each must be what the file holds there.
TEST(GoldenFormats, ExcerptsInTheFormatsDocAreTheFilesBytes) {
    std::ifstream doc(std::string(VARNIK_SOURCE_DIR) + "/docs/formats.md");
    ASSERT_TRUE(doc) << "docs/formats.md";
    const std::string mark = "<!-- golden ";
    std::string line, file;
    int number = 0, excerpts = 0;
    bool in_block = false;
    Bytes bytes;
    while (std::getline(doc, line)) {
        ++number;
        SCOPED_TRACE("docs/formats.md:" + std::to_string(number));
        if (!in_block && line.rfind(mark, 0) == 0) {
            file = line.substr(mark.size(), line.find(' ', mark.size()) - mark.size());
            bytes = read_golden(file.c_str());
            ASSERT_FALSE(bytes.empty()) << file;
            ASSERT_TRUE(std::getline(doc, line) && line == "```text")
                << "a golden mark not followed by ```text";
            ++number;
            in_block = true;
            ++excerpts;
            continue;
        }
        if (!in_block) continue;
        if (line == "```") {
            in_block = false;
            continue;
        }
        std::istringstream in(line);
        std::string word;
        in >> word;
        ASSERT_TRUE(word.size() == 9 && word.back() == ':') << line;
        size_t at = std::stoul(word.substr(0, 8), nullptr, 16);
        while (in >> word) {
            ASSERT_TRUE(word.size() == 2 && std::isxdigit(static_cast<unsigned char>(word[0])) &&
                        std::isxdigit(static_cast<unsigned char>(word[1])))
                << line;
            ASSERT_LT(at, bytes.size()) << file << " is shorter than the excerpt";
            EXPECT_EQ(std::stoul(word, nullptr, 16), bytes[at]) << file << " byte " << at;
            ++at;
        }
    }
    EXPECT_FALSE(in_block) << "a golden block that does not end";
    EXPECT_GT(excerpts, 0);
}
