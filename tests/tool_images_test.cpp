// SPDX-License-Identifier: MIT
// The varnik tool's offline work: image check verdicts on the decoder's
// refusal cases, encode and decode, repair, server transport records, and
// burning them onto simulated boards.
#include <functional>

#include "support/tool_runner.h"

namespace varnik::testing {
namespace {

using Record = std::array<uint8_t, 128>;

Record sample() {
    Record r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 5 + 3);
    r[4] = 0x02;  // a unicast MAC: a burn refuses a multicast one
    return r;
}

Bytes encode(const Record& r) {
    Bytes image(1024);
    EXPECT_EQ(CryptoEncryptFlashData(r.data(), image.data()), 0);
    return image;
}

// Image positions of one quarter's data copy and OR copy, as stored.
std::vector<unsigned> data_positions(unsigned q) {
    unsigned char block[64] = {}, codes[64];
    unsigned pos[64];
    CryptoEncrypt_Special(q, block, codes, pos);
    return {pos, pos + 64};
}
std::vector<unsigned> or_positions(unsigned q) {
    unsigned char block[64] = {}, codes[64];
    unsigned pos[64];
    CryptoEncrypt_OR(q, block, codes, pos);
    return {pos, pos + (q == 3 ? 8 : 64)};
}

// The image CRC recomputed after a change (CRC-32 of IEEE 802.3, bit by bit).
void recrc(Bytes& image) {
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < 1020; ++i) {
        r ^= image[i];
        for (int k = 0; k < 8; ++k) r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    r = ~r;
    for (int i = 0; i < 4; ++i) image[1020 + i] = static_cast<uint8_t>(r >> (8 * i));
}

TEST_F(ToolTest, ImageCheckNamesTheCheckThatRefusesEachKindOfDamage) {
    const Bytes good = encode(sample());
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* check;  // nullptr: accepted
    };
    auto flip = [](unsigned at) { return [at](Bytes& b) { b[at] ^= 0x01; }; };
    auto flip_recrc = [](unsigned at) {
        return [at](Bytes& b) {
            b[at] ^= 0x01;
            recrc(b);
        };
    };
    const std::vector<Case> cases = {
        {"fresh image", [](Bytes&) {}, nullptr},
        {"byte 2 changed", flip(2), "image_crc"},
        {"byte 500 changed", flip(500), "image_crc"},
        {"stored CRC changed", flip(1021), "image_crc"},
        {"erased", [](Bytes& b) { std::fill(b.begin(), b.end(), 0xFF); }, "image_crc"},
        {"all zero", [](Bytes& b) { std::fill(b.begin(), b.end(), 0); }, "image_crc"},
        {"MAC byte 5, CRC recomputed", flip_recrc(data_positions(0)[5]), "quarter0_md5"},
        {"record byte 40, CRC recomputed", flip_recrc(data_positions(1)[8]), "quarter1_crc"},
        {"quarter 2 fill byte, CRC recomputed", flip_recrc(data_positions(2)[40]), "quarter2_crc"},
        {"record byte 110, CRC recomputed", flip_recrc(data_positions(3)[14]), "quarter3_md5"},
        {"quarter 1 OR copy, CRC recomputed", flip_recrc(or_positions(1)[3]), "or_copy"},
        {"quarter 3 OR copy, CRC recomputed", flip_recrc(or_positions(3)[2]), "quarter3_or_copy"},
        {"magic, CRC recomputed", flip_recrc(0), "magic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = good;
        c.damage(image);
        write_bytes(path("x.img"), image);
        Json v = expect(c.check ? 1 : 0, {"--json", "image", "check", "x.img"}).json();
        EXPECT_EQ(v["ok"], c.check == nullptr);
        if (c.check) {
            EXPECT_EQ(v["check"], c.check);
            EXPECT_FALSE(v["reason"].get<std::string>().empty());
        }
        // The same verdict in words, and for the backup form of the same bytes.
        ToolResult text = run({"image", "check", "x.img"});
        EXPECT_NE(text.out.find(c.check ? "refused: " : "ok"), std::string::npos) << text.out;
        Bytes backup = image;
        for (auto& b : backup) b = static_cast<uint8_t>(b + 0x5C);
        write_bytes(path("x.bak"), backup);
        Json vb = expect(c.check ? 1 : 0, {"--json", "image", "check", "--backup", "x.bak"}).json();
        EXPECT_EQ(vb["ok"], v["ok"]);
    }
}

TEST_F(ToolTest, EncodeAndDecodeRoundTripRawAndJsonRecords) {
    const Record rec = sample();
    write_bytes(path("rec.bin"), Bytes(rec.begin(), rec.end()));
    expect(0, {"image", "encode", "rec.bin", "-o", "a.img"});
    expect(0, {"image", "encode", "rec.bin", "-o", "b.img"});
    const Bytes a = read_bytes(path("a.img")), b = read_bytes(path("b.img"));
    ASSERT_EQ(a.size(), 1024u);
    EXPECT_NE(a, b);  // fresh filler every time
    Record back{};
    ASSERT_EQ(CryptoDecryptFlashData(a.data(), back.data()), 0);
    EXPECT_EQ(back, rec);

    Json decoded = expect(0, {"--json", "image", "decode", "b.img", "-o", "out.rec"}).json();
    EXPECT_EQ(decoded["record"], hex_string(rec.data(), 128));
    EXPECT_EQ(read_bytes(path("out.rec")), Bytes(rec.begin(), rec.end()));

    // What decode prints reads back as a record, with or without edits.
    std::ofstream(path("listing.json")) << decoded.dump();
    expect(0, {"image", "encode", "listing.json", "-o", "c.img"});
    Json again = expect(0, {"--json", "image", "decode", "c.img"}).json();
    EXPECT_EQ(again["record"], decoded["record"]);
    for (auto& f : decoded["fields"]) {
        if (f["cmd"] == 5) f["value"] = "02:00:00:00:00:01";
        if (f["cmd"] == 149) f["value"] = 0x2F;
    }
    std::ofstream(path("edited.json")) << decoded.dump();
    expect(0, {"image", "encode", "edited.json", "-o", "d.img"});
    Json edited = expect(0, {"--json", "image", "decode", "d.img"}).json();
    Record want = rec;
    std::memcpy(&want[4], "\x02\x00\x00\x00\x00\x01", 6);
    // Field 149 is byte 74 bits 4-7 (low part) and byte 76 bits 0-1 (high part).
    want[74] = static_cast<uint8_t>((want[74] & 0x0F) | 0xF0);
    want[76] = static_cast<uint8_t>((want[76] & 0xFC) | 0x02);
    EXPECT_EQ(edited["record"], hex_string(want.data(), 128));

    // A JSON record from names alone; values that cannot be held are refused.
    std::ofstream(path("named.json")) << R"({"fields": {"model": 66, "master_video_channels": 16,
        "slave_chips": 1, "disks": 2, "89": 7, "oem_mac": "02:aa:bb:cc:dd:ee"}})";
    expect(0, {"image", "encode", "named.json", "-o", "e.img"});
    auto v = by_cmd(expect(0, {"--json", "image", "decode", "e.img"}).json()["fields"]);
    EXPECT_EQ(v[33], 66);
    EXPECT_EQ(v[66], 16);
    EXPECT_EQ(v[72], 2);
    EXPECT_EQ(v[135], 2);
    EXPECT_EQ(v[89], 7);
    EXPECT_EQ(v[215], "02:aa:bb:cc:dd:ee");
    std::ofstream(path("clash.json")) << R"({"fields": {"72": 2, "135": 3}})";
    expect(2, {"image", "encode", "clash.json", "-o", "f.img"});
    std::ofstream(path("wide.json")) << R"({"fields": {"65": 16}})";
    expect(2, {"image", "encode", "wide.json", "-o", "f.img"});
    EXPECT_FALSE(std::filesystem::exists(path("f.img")));
}

TEST_F(ToolTest, RepairSaysWhichBytesItRestoredAndWritesAnImageThatDecodes) {
    const Record rec = sample();
    Bytes image = encode(rec);
    const auto pos = data_positions(1);
    for (unsigned n : {33u, 40u, 50u}) image[pos[n - 32]] ^= 0xFF;
    write_bytes(path("damaged.img"), image);
    ASSERT_EQ(run({"image", "check", "damaged.img"}).code, 1);

    Json r = expect(0, {"--json", "image", "repair", "damaged.img", "-o", "fixed.img"}).json();
    EXPECT_EQ(r["repaired"], true);
    EXPECT_EQ(r["untrusted"], Json({33, 40, 50}));
    Json restored = Json::array();
    for (unsigned n : {33u, 40u, 50u})
        restored.push_back({{"byte", n}, {"from", rec[n] ^ 0xFF}, {"to", rec[n]}});
    EXPECT_EQ(r["restored"], restored);
    EXPECT_EQ(r["record"], hex_string(rec.data(), 128));
    Bytes fixed = read_bytes(path("fixed.img"));
    Record back{};
    ASSERT_EQ(CryptoDecryptFlashData(fixed.data(), back.data()), 0);
    EXPECT_EQ(back, rec);

    // An intact image has nothing to restore; an erased one cannot be repaired.
    write_bytes(path("good.img"), encode(rec));
    Json ok = expect(0, {"--json", "image", "repair", "good.img"}).json();
    EXPECT_EQ(ok["restored"], Json::array());
    EXPECT_EQ(ok["untrusted"], Json::array());
    write_bytes(path("erased.img"), Bytes(1024, 0xFF));
    Json bad = expect(1, {"--json", "image", "repair", "erased.img", "-o", "never.img"}).json();
    EXPECT_EQ(bad["repaired"], false);
    EXPECT_FALSE(std::filesystem::exists(path("never.img")));
}

TEST_F(ToolTest, TransportRecordsRoundTripAndRefuseDamage) {
    const Record rec = sample();
    const Bytes image = encode(rec);
    write_bytes(path("rec.img"), image);
    expect(0, {"transport", "encode", "identity", "rec.img", "-o", "id.bin"});
    const Bytes t = read_bytes(path("id.bin"));
    ASSERT_EQ(t.size(), 2176u);
    EXPECT_EQ(std::string(t.begin(), t.begin() + 6), "KQV101");
    Bytes lib(1024);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(KqServerDateDecToFlashDate(t.data(), lib.data()), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(lib, image);
    Json d = expect(0, {"--json", "transport", "decode", "identity", "id.bin", "-o", "back.img"}).json();
    EXPECT_EQ(read_bytes(path("back.img")), image);
    EXPECT_EQ(d["record"], hex_string(rec.data(), 128));

    // From a record file the tool encodes the image itself.
    write_bytes(path("rec.bin"), Bytes(rec.begin(), rec.end()));
    expect(0, {"transport", "encode", "identity", "rec.bin", "-o", "id2.bin"});
    EXPECT_EQ(expect(0, {"--json", "transport", "decode", "identity", "id2.bin"}).json()["record"],
              d["record"]);

    expect(0, {"transport", "encode", "mac", "--mac", "02:11:22:33:44:55", "--oem-mac", "02:aa:bb:cc:dd:ee",
               "-o", "mac.bin"});
    const Bytes m = read_bytes(path("mac.bin"));
    ASSERT_EQ(m.size(), 128u);
    EXPECT_EQ(std::string(m.begin(), m.begin() + 6), "KQV801");
    Json dm = expect(0, {"--json", "transport", "decode", "mac", "mac.bin"}).json();
    EXPECT_EQ(dm["mac"], "02:11:22:33:44:55");
    EXPECT_EQ(dm["oem_mac"], "02:aa:bb:cc:dd:ee");

    Bytes bad = t;
    bad[5] = '2';
    write_bytes(path("bad.bin"), bad);
    ToolResult r = expect(1, {"transport", "decode", "identity", "bad.bin"});
    EXPECT_NE(r.err.find("version tag"), std::string::npos) << r.err;
    write_bytes(path("swapped.bin"), t);
    r = expect(2, {"transport", "decode", "mac", "swapped.bin"});
    EXPECT_NE(r.err.find("2176 bytes"), std::string::npos) << r.err;
    Bytes body = m;
    body[40] ^= 0x10;
    write_bytes(path("body.bin"), body);
    r = expect(1, {"transport", "decode", "mac", "body.bin"});
    EXPECT_NE(r.err.find("refused: the code of bank 0 does not match"), std::string::npos) << r.err;
    expect(2, {"transport", "encode", "mac", "--mac", "02:11:22:33:44", "--oem-mac", "02:aa:bb:cc:dd:ee",
               "-o", "x.bin"});
    write_bytes(path("erased.img"), Bytes(1024, 0xFF));
    expect(1, {"transport", "encode", "identity", "erased.img", "-o", "x.bin"});
    EXPECT_FALSE(std::filesystem::exists(path("x.bin")));
}

TEST_F(ToolTest, ActivateBurnsServerRecordsOntoABoard) {
    sandbox::SimBoard& board = make_board({"--medium", "nand", "--bad-block", "priv:0"});
    const Record rec = sample();
    write_bytes(path("rec.img"), encode(rec));
    expect(0, {"transport", "encode", "identity", "rec.img", "-o", "id.bin"});
    expect(0, {"transport", "encode", "mac", "--mac", "02:01:01:01:01:01", "--oem-mac", "02:02:02:02:02:02",
               "-o", "mac.bin"});

    // A MAC record needs a stored record; the blank slot stays blank.
    const Bytes blank = slot_bytes();
    ToolResult r = expect(1, {"--board", "board", "activate", "mac.bin"});
    EXPECT_NE(r.err.find("no record that loads"), std::string::npos) << r.err;
    EXPECT_EQ(slot_bytes(), blank);
    Bytes bad = read_bytes(path("id.bin"));
    bad[1000] ^= 0x01;
    write_bytes(path("bad.bin"), bad);
    r = expect(1, {"--board", "board", "activate", "bad.bin"});
    EXPECT_NE(r.err.find("nothing burned"), std::string::npos) << r.err;
    EXPECT_EQ(slot_bytes(), blank);

    // The identity record goes onto the blank slot, in the first good block.
    Json done = expect(0, {"--board", "board", "--json", "activate", "id.bin"}).json();
    EXPECT_EQ(done["burned"], "identity");
    Record stored{};
    ASSERT_TRUE(stored_record(stored));
    EXPECT_EQ(stored, rec);
    const uint64_t block = 0x20000;
    auto tail = board.raw_read("/dev/mtd1", 2 * block - 1024, 2);
    EXPECT_EQ(tail, (std::vector<uint8_t>{0xD2, 0xD4}));

    expect(0, {"--board", "board", "activate", "mac.bin"});
    ASSERT_TRUE(stored_record(stored));
    Record want = rec;
    want[4] = 0x02;
    std::memset(&want[5], 0x01, 5);
    std::memset(&want[78], 0x02, 6);
    EXPECT_EQ(hex_string(stored.data(), 128), hex_string(want.data(), 128));
}

}  // namespace
}  // namespace varnik::testing
