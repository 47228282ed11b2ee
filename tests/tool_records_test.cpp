// SPDX-License-Identifier: MIT
// The varnik tool on simulated boards: fields answered, burns that land in
// the slot, values refused before anything is burned, the OEM information
// file and the extended data slot.
#include <algorithm>
#include <functional>

#include "record/field_table.h"
#include "support/tool_runner.h"

namespace varnik::testing {
namespace {

using Record = std::array<uint8_t, 128>;

// Every byte different, so a burn that touches more than it should shows.
// Field 65 (byte 32, low bits) is non-zero: no device description lookup.
Record pattern_record() {
    Record r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 7 + 1);
    return r;
}

// A record built from the field layout's worked examples.
Record known_record() {
    Record r{};
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(r.data() + 4, mac, 6);
    r[17] = 0x42;                              // production model
    r[32] = 0x01;                              // one slave chip
    r[33] = 0x01;                              // field 66 = 16 (record bit 264)
    r[36] = 0x20;                              // disk count 2 (record bit 293)
    r[45] = 0x80, r[46] = 0x03;                // field 89 = 7
    r[52] = 0x10;                              // field 112 raw 1
    r[74] = 0xF0, r[75] = 0xFF, r[76] = 0x02;  // field 149 = 0x2F
    r[120] = 0x34, r[121] = 0x12;              // OEM identifier 0x1234
    for (int i = 0; i < 4; ++i) r[24 + i] = static_cast<uint8_t>(0xA0 + i);
    for (int i = 0; i < 8; ++i) r[56 + i] = static_cast<uint8_t>(0xB0 + i);
    return r;
}

// Every command the library's queries answer, from its layout table.
std::vector<int> assigned_codes() {
    std::vector<int> v;
    for (const auto& f : varnik::record::kFields) v.push_back(f.command);
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(ToolTest, GetAndShowAnswerTheKnownRecordOnTheBoardAndFromItsImage) {
    make_board();
    const Record rec = known_record();
    put_record(rec);

    Json got = expect(0, {"--board", "board", "--json", "get", "5", "89", "149", "model", "212", "66", "135",
                          "112", "ext", "field33"})
                   .json();
    auto v = by_cmd(got["fields"]);
    EXPECT_EQ(v[5], "02:11:22:33:44:55");
    EXPECT_EQ(v[89], 7);
    EXPECT_EQ(v[149], 0x2F);
    EXPECT_EQ(v[33], 0x42);
    EXPECT_EQ(v[212], 0x1234);
    EXPECT_EQ(v[66], 16);
    EXPECT_EQ(v[135], 2);
    EXPECT_EQ(v[112], 1);
    EXPECT_EQ(v[35], "a0:a1:a2:a3:b0:b1:b2:b3:b4:b5:b6:b7");
    EXPECT_EQ(got["fields"][0]["name"], "mac");
    EXPECT_EQ(got["storage"]["kind"], 2);

    Json shown = expect(0, {"--board", "board", "--json", "show", "--all"}).json();
    std::vector<int> codes;
    for (const auto& f : shown["fields"]) codes.push_back(f["cmd"].get<int>());
    EXPECT_EQ(codes, assigned_codes());
    EXPECT_EQ(codes.size(), 118u);
    EXPECT_EQ(shown["record"], hex_string(rec.data(), rec.size()));
    EXPECT_EQ(shown["summaries"]["burn_info"]["result"], 0);
    EXPECT_EQ(shown["summaries"]["burn_info"]["storage_code"], 3);
    EXPECT_EQ(shown["summaries"]["burn_info"]["mac"], "02:11:22:33:44:55");

    // The same record from an image file and from a backup copy.
    unsigned char image[1024];
    ASSERT_EQ(CryptoEncryptFlashData(rec.data(), image), 0);
    write_bytes(path("rec.img"), Bytes(image, image + 1024));
    Json from_image = expect(0, {"--json", "show", "--all", "--image", "rec.img"}).json();
    EXPECT_EQ(from_image["fields"], shown["fields"]);
    write_bytes(path("rec.bin"), Bytes(rec.begin(), rec.end()));
    expect(0, {"image", "encode", "--backup", "rec.bin", "-o", "rec.bak"});
    Json from_backup = expect(0, {"--json", "show", "--all", "--image", "rec.bak", "--backup"}).json();
    EXPECT_EQ(from_backup["fields"], shown["fields"]);
    expect(1, {"--json", "show", "--image", "rec.bak"});
}

TEST_F(ToolTest, GetRefusesUnknownFieldsAndShowRefusesImagesThatDoNotDecode) {
    make_board();
    put_record(pattern_record());
    for (const char* key : {"15", "197", "0", "216", "macc", "field300"}) {
        ToolResult r = expect(2, {"--board", "board", "get", key});
        EXPECT_NE(r.err.find(key), std::string::npos) << r.err;
    }
    write_bytes(path("blank.img"), Bytes(1024, 0xFF));
    ToolResult r = expect(1, {"show", "--image", "blank.img"});
    EXPECT_NE(r.err.find("image CRC"), std::string::npos) << r.err;
}

struct BurnCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(Record&, const Record& after)> change;
};

TEST_F(ToolTest, EveryBurnSubcommandLandsInTheSlotAndChangesOnlyItsBytes) {
    const std::vector<BurnCase> cases = {
        {"mac",
         {"burn", "mac", "02:11:22:33:44:55"},
         [](Record& r, const Record&) { std::memcpy(&r[4], "\x02\x11\x22\x33\x44\x55", 6); }},
        {"mac with dashes",
         {"burn", "mac", "02-AB-cd-33-44-55"},
         [](Record& r, const Record&) { std::memcpy(&r[4], "\x02\xab\xcd\x33\x44\x55", 6); }},
        {"oem-mac",
         {"burn", "oem-mac", "02:aa:bb:cc:dd:ee"},
         [](Record& r, const Record&) { std::memcpy(&r[78], "\x02\xaa\xbb\xcc\xdd\xee", 6); }},
        {"ident hex",
         {"burn", "ident", "41:42:43:44:45:46"},
         [](Record& r, const Record&) { std::memcpy(&r[18], "ABCDEF", 6); }},
        {"ident text",
         {"burn", "ident", "--text", "DEMO01"},
         [](Record& r, const Record&) { std::memcpy(&r[18], "DEMO01", 6); }},
        {"ext",
         {"burn", "ext", "0102030405060708090a0b", "--ident", "414243444546"},
         [](Record& r, const Record& after) {
             r[24] = after[24];  // the extension tag
             std::memcpy(&r[25], "\x01\x02\x03", 3);
             std::memcpy(&r[56], "\x04\x05\x06\x07\x08\x09\x0a\x0b", 8);
             std::memcpy(&r[18], "ABCDEF", 6);
         }},
        {"ext with OEM MAC",
         {"burn", "ext", "0102030405060708090a0b", "--ident", "DEMO02", "--ident-text", "--oem-mac",
          "02:01:02:03:04:05"},
         [](Record& r, const Record& after) {
             r[24] = after[24];
             std::memcpy(&r[25], "\x01\x02\x03", 3);
             std::memcpy(&r[56], "\x04\x05\x06\x07\x08\x09\x0a\x0b", 8);
             std::memcpy(&r[18], "DEMO02", 6);
             std::memcpy(&r[78], "\x02\x01\x02\x03\x04\x05", 6);
         }},
        {"oem-id",
         {"burn", "overrides", "--oem-id", "0x1234"},
         [](Record& r, const Record&) { r[120] = 0x34, r[121] = 0x12; }},
        {"field213",
         {"burn", "overrides", "--field213", "258"},
         [](Record& r, const Record&) { r[122] = 0x02, r[123] = 0x01; }},
        {"field214",
         {"burn", "overrides", "--field214", "0x11223344"},
         [](Record& r, const Record&) { std::memcpy(&r[124], "\x44\x33\x22\x11", 4); }},
        {"all three overrides",
         {"burn", "overrides", "--oem-id", "1", "--field213", "2", "--field214", "3"},
         [](Record& r, const Record&) { std::memcpy(&r[120], "\x01\x00\x02\x00\x03\x00\x00\x00", 8); }},
        {"two overrides",
         {"burn", "overrides", "--oem-id", "0x0506", "--field214", "9"},
         [](Record& r, const Record&) {
             r[120] = 0x06, r[121] = 0x05;
             std::memcpy(&r[124], "\x09\x00\x00\x00", 4);
         }},
        {"field118",
         {"burn", "function", "--field118", "31"},
         [](Record& r, const Record&) { r[42] = static_cast<uint8_t>((r[42] & 0x07) | (31 << 3)); }},
        {"field119",
         {"burn", "function", "--field119", "9"},
         [](Record& r, const Record&) { r[43] = static_cast<uint8_t>((r[43] & 0xF0) | 9); }},
        {"fields 118 and 119",
         {"burn", "function", "--field118", "0", "--field119", "0xf"},
         [](Record& r, const Record&) {
             r[42] = static_cast<uint8_t>(r[42] & 0x07);
             r[43] = static_cast<uint8_t>(r[43] | 0x0F);
         }},
        {"field158",
         {"burn", "function", "--field158", "0xdeadbeef"},
         [](Record& r, const Record&) { std::memcpy(&r[84], "\xef\xbe\xad\xde", 4); }},
        {"clear-ext",
         {"burn", "clear-ext"},
         [](Record& r, const Record&) {
             std::memset(&r[18], 0, 10);
             std::memset(&r[56], 0, 8);
         }},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "board" + std::to_string(i++);
        make_board({}, name);
        const Record before = pattern_record();
        put_record(before);
        std::vector<std::string> args{"--board", name, "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Json out = expect(0, args).json();
        EXPECT_FALSE(out["burned"].empty());
        Record after{};
        ASSERT_TRUE(stored_record(after));
        Record want = before;
        c.change(want, after);
        EXPECT_EQ(hex_string(after.data(), 128), hex_string(want.data(), 128));
        if (std::string(c.name).rfind("ext", 0) == 0) {
            EXPECT_GE(after[24], 'A');  // a printable capital letter
            EXPECT_LE(after[24], 'Z');
        }
    }
}

TEST_F(ToolTest, BurnRecordFromRawBytesAndFromJsonKeepingTheMacOnRequest) {
    make_board();
    put_record(pattern_record());
    Record rec = known_record();
    write_bytes(path("rec.bin"), Bytes(rec.begin(), rec.end()));
    expect(0, {"--board", "board", "burn", "record", "rec.bin"});
    Record after{};
    ASSERT_TRUE(stored_record(after));
    EXPECT_EQ(after, rec);

    // JSON fields over a record; the stored MAC stays with --keep-mac.
    std::ofstream(path("rec.json"))
        << R"({"record": ")" << hex_string(pattern_record().data(), 128)
        << R"(", "fields": {"mac": "02:00:00:00:00:09", "model": 7, "66": "0x20"}})";
    expect(0, {"--board", "board", "burn", "record", "--keep-mac", "rec.json"});
    ASSERT_TRUE(stored_record(after));
    Json got = expect(0, {"--board", "board", "--json", "get", "mac", "model", "66"}).json();
    auto v = by_cmd(got["fields"]);
    EXPECT_EQ(v[5], "02:11:22:33:44:55");  // kept from the board
    EXPECT_EQ(v[33], 7);
    EXPECT_EQ(v[66], 0x20);
    Record want = pattern_record();
    std::memcpy(&want[4], &rec[4], 6);
    want[17] = 7;
    // Field 66 is record bits 260-265: 0x20 sets bit 265 and clears the others.
    want[32] = static_cast<uint8_t>(want[32] & 0x0F);
    want[33] = static_cast<uint8_t>((want[33] & 0xFC) | 0x02);
    EXPECT_EQ(hex_string(after.data(), 128), hex_string(want.data(), 128));
}

TEST_F(ToolTest, MalformedValuesAreRefusedWithStatusTwoAndNothingIsBurned) {
    make_board();
    put_record(pattern_record());
    write_bytes(path("short.rec"), Bytes(127, 1));
    write_bytes(path("short.srv"), Bytes(2175, 1));
    std::ofstream(path("unknown.json")) << R"({"fields": {"no_such_field": 1}})";
    std::ofstream(path("wide.json")) << R"({"fields": {"66": 64}})";
    std::ofstream(path("badmac.json")) << R"({"fields": {"mac": "02:11"}})";
    std::ofstream(path("broken.json")) << R"({"fields": )";
    const std::vector<std::vector<std::string>> cases = {
        {"burn", "mac", "02:11:22:33:44"},
        {"burn", "mac", "02:11:22:33:44:5g"},
        {"burn", "mac", "02:11:22:33:44:55:66"},
        {"burn", "mac", "0211:22:33:44:55"},
        {"burn", "oem-mac", ""},
        {"burn", "ident", "4142"},
        {"burn", "ident", "--text", "TOOLONG"},
        {"burn", "ext", "01020304050607080910", "--ident", "414243444546"},
        {"burn", "ext", "0102030405060708090a0b"},
        {"burn", "ext", "0102030405060708090a0b", "--ident", "414243444546", "--oem-mac", "x"},
        {"burn", "overrides"},
        {"burn", "overrides", "--oem-id", "65536"},
        {"burn", "overrides", "--field213", "-1"},
        {"burn", "overrides", "--field214", "0x100000000"},
        {"burn", "overrides", "--oem-id", "12abc"},
        {"burn", "function", "--field118", "32"},
        {"burn", "function", "--field119", "16"},
        {"burn", "function", "--field158", "4294967296"},
        {"burn", "record", "short.rec"},
        {"burn", "record", "unknown.json"},
        {"burn", "record", "wide.json"},
        {"burn", "record", "badmac.json"},
        {"burn", "record", "broken.json"},
        {"burn", "record", "missing.file"},
        {"burn", "nonsense"},
        {"activate", "short.srv"},
    };
    const Bytes before = slot_bytes();
    for (const auto& c : cases) {
        std::vector<std::string> args{"--board", "board"};
        args.insert(args.end(), c.begin(), c.end());
        ToolResult r = expect(2, args);
        // A sentence on standard error, nothing on standard output.
        EXPECT_GT(r.err.size(), 20u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_EQ(slot_bytes(), before);
}

TEST_F(ToolTest, BurnOnABlankBoardFailsWithAReasonAndWritesNothing) {
    make_board();
    const Bytes before = slot_bytes();
    ToolResult r = expect(1, {"--board", "board", "burn", "mac", "02:11:22:33:44:55"});
    EXPECT_NE(r.err.find("no record that loads"), std::string::npos) << r.err;
    EXPECT_EQ(slot_bytes(), before);
}

TEST_F(ToolTest, OemFileIsWrittenInTheRecordLayoutAndLaidOverAtStartUp) {
    make_board();
    put_record(pattern_record());
    const std::string file = path("board/mnt/mtd/Config/_infoSpecial");
    expect(0, {"--board", "board", "oem", "set", "--field213", "0x1234"});
    Bytes want(128, 0);
    want[122] = 0x34, want[123] = 0x12;
    EXPECT_EQ(read_bytes(file), want);

    expect(0, {"--board", "board", "oem", "set", "--oem-id", "7", "--field214", "0x01020304"});
    want[120] = 7;
    std::memcpy(&want[124], "\x04\x03\x02\x01", 4);
    EXPECT_EQ(read_bytes(file), want);
    Json shown = expect(0, {"--board", "board", "--json", "oem", "show"}).json();
    EXPECT_EQ(shown, Json({{"format", 1},
                           {"present", true},
                           {"oem_id", 7},
                           {"field213", 0x1234},
                           {"field214", 0x01020304}}));

    // Start-up lays the non-zero values over the working copy; get answers
    // as the host's queries would after it, without running it.
    auto v = by_cmd(expect(0, {"--board", "board", "--json", "get", "212", "213", "214"}).json()["fields"]);
    EXPECT_EQ(v[212], 7);
    EXPECT_EQ(v[213], 0x1234);
    EXPECT_EQ(v[214], 0x01020304);

    expect(0, {"--board", "board", "oem", "set", "--oem-id", "0", "--field213", "0", "--field214", "0"});
    EXPECT_FALSE(std::filesystem::exists(file));
    expect(2, {"--board", "board", "oem", "set", "--field213", "0x10000"});
}

TEST_F(ToolTest, ExtendedSlotRoundTripAndRefusals) {
    make_board({"--ext-gate"});
    put_record(pattern_record());
    expect(0, {"--board", "board", "ext", "write", "--text", "hello"});
    Json got = expect(0, {"--board", "board", "--json", "ext", "read"}).json();
    EXPECT_EQ(got["length"], 892);
    EXPECT_EQ(got["data"], "68656c6c6f" + std::string(size_t{887} * 2, '0'));
    got = expect(0, {"--board", "board", "--json", "ext", "read", "--length", "3"}).json();
    EXPECT_EQ(got["data"], "68656c");
    // The record image in the same erase block survives the write.
    Record after{};
    ASSERT_TRUE(stored_record(after));
    EXPECT_EQ(after, pattern_record());

    write_bytes(path("big"), Bytes(893, 1));
    expect(2, {"--board", "board", "ext", "write", "big"});
    expect(2, {"--board", "board", "ext", "read", "--length", "893"});
    expect(2, {"--board", "board", "ext", "write", "--hex", "01", "--text", "a"});

    make_board({}, "nogate");
    ToolResult r = expect(1, {"--board", "nogate", "ext", "read"});
    EXPECT_NE(r.err.find("/sbin/envexDate"), std::string::npos) << r.err;
}

TEST_F(ToolTest, VerboseShowsTheLibraryLinesThatAreOtherwiseHidden) {
    write_bytes(path("blank.img"), Bytes(1024, 0));
    ToolResult quiet = expect(1, {"image", "check", "blank.img"});
    EXPECT_EQ(quiet.out.find("CryptoDecrypt_CRCALL"), std::string::npos);
    EXPECT_EQ(quiet.err.find("CryptoDecrypt_CRCALL"), std::string::npos);
    ToolResult loud = expect(1, {"--verbose", "image", "check", "blank.img"});
    EXPECT_NE(loud.err.find("CryptoDecrypt_CRCALL,230,crc = "), std::string::npos) << loud.err;
    EXPECT_EQ(loud.out.find("CryptoDecrypt_CRCALL"), std::string::npos);

    ToolResult help = expect(0, {"burn", "mac", "--help"});
    EXPECT_NE(help.out.find("Usage"), std::string::npos);
    expect(2, {});
    expect(2, {"--board", "/nonexistent/board", "show"});
}

}  // namespace
}  // namespace varnik::testing
