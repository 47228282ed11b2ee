// SPDX-License-Identifier: MIT
// The varnik tool writes only what it is told and answers for what it is
// given: partial and round-tripped records are refused or merged on request,
// work on a file never reads the board's files, and the errors a field
// engineer meets name the cause.
#include <unistd.h>

#include <cstring>

#include "support/tool_runner.h"

namespace varnik::testing {
namespace {

using Record = std::array<uint8_t, 128>;

// No slave chip, field 66 raw 16 (record bit 264): a device description file
// with original count 16 and custom count 8 makes the host's query answer 8.
Record lone_chip_record() {
    Record r{};
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(r.data() + 4, mac, 6);
    r[17] = 0x42;                  // production model
    r[33] = 0x01;                  // field 66 = 16
    r[36] = 0x20;                  // disk count 2
    r[120] = 0x34, r[121] = 0x12;  // OEM identifier 0x1234
    const uint8_t oem[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    std::memcpy(r.data() + 10, oem, 6);
    return r;
}

std::string dev_desc(uint32_t original, uint32_t custom) {
    std::string b(40, '\0');
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<char>(original >> (8 * i));
        b[4 + i] = static_cast<char>(custom >> (8 * i));
    }
    return b;
}

TEST_F(ToolTest, BurnRecordRefusesAJsonThatLeavesFieldsOutAndMergesItOnlyWhenAsked) {
    make_board();
    put_record(lone_chip_record());
    const Bytes before = slot_bytes();
    std::ofstream(path("partial.json")) << R"({"fields": {"mac": "02:00:00:00:00:09"}})";

    // The issue's case: only a MAC named, the rest would go to zero.
    ToolResult r = expect(2, {"--board", "board", "burn", "record", "partial.json"});
    for (const char* missing : {"model (33)", "oem_mac (215)", "master_video_channels (66)"}) {
        EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("mac (5)"), std::string::npos) << "the MAC is named: " << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(slot_bytes(), before);

    // --merge alone shows the one change and burns nothing.
    Json shown =
        expect(0, {"--board", "board", "--json", "burn", "record", "--merge", "partial.json"}).json();
    ASSERT_EQ(shown["changes"].size(), 1u) << shown.dump();
    EXPECT_EQ(shown["changes"][0]["cmd"], 5);
    EXPECT_EQ(shown["changes"][0]["from"], "02:11:22:33:44:55");
    EXPECT_EQ(shown["changes"][0]["to"], "02:00:00:00:00:09");
    EXPECT_TRUE(shown["burned"].empty());
    EXPECT_EQ(slot_bytes(), before);

    // With --yes: the stored record with the MAC changed, nothing else.
    expect(0, {"--board", "board", "burn", "record", "--merge", "--yes", "partial.json"});
    Record want = lone_chip_record();
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x09};
    std::memcpy(want.data() + 4, mac, 6);
    Record after{};
    ASSERT_TRUE(stored_record(after));
    EXPECT_EQ(hex_string(after.data(), 128), hex_string(want.data(), 128));

    // A whole record (128 raw bytes, or JSON with "record") needs no merge.
    Record whole = lone_chip_record();
    std::ofstream(path("whole.json")) << R"({"record": ")" << hex_string(whole.data(), 128) << R"("})";
    expect(0, {"--board", "board", "burn", "record", "whole.json"});
    ASSERT_TRUE(stored_record(after));
    EXPECT_EQ(after, whole);
}

TEST_F(ToolTest, ARecordShownWithOemOverridesIsNotBurnedIntoAnotherBoardUnlessAsked) {
    make_board({}, "a");
    put_record(lone_chip_record());
    expect(0, {"--board", "a", "oem", "set", "--oem-id", "0x77"});
    Json listing = expect(0, {"--board", "a", "--json", "show"}).json();
    ASSERT_EQ(listing["overridden"], Json::array({212}));
    std::ofstream(path("r.json")) << listing.dump();

    make_board({}, "b");
    Record other = lone_chip_record();
    other[17] = 0x07;
    put_record(other);
    const Bytes before = slot_bytes();
    for (const std::vector<std::string>& burn :
         {std::vector<std::string>{"--board", "b", "burn", "record", "r.json"},
          std::vector<std::string>{"--board", "b", "burn", "record", "--merge", "--yes", "r.json"}}) {
        ToolResult r = expect(2, burn);
        EXPECT_NE(r.err.find("oem_id (212)"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--with-overrides"), std::string::npos) << r.err;
        EXPECT_EQ(slot_bytes(), before);
    }
    expect(0, {"--board", "b", "burn", "record", "--with-overrides", "r.json"});
    Record after{};
    ASSERT_TRUE(stored_record(after));
    EXPECT_EQ(after[120], 0x77);
    EXPECT_EQ(after[121], 0x00);
    EXPECT_EQ(after[17], 0x42);  // the listed record, whole
}

TEST_F(ToolTest, WorkOnFilesAnswersTheFilesValuesAndNotTheBoardsDeviceDescription) {
    make_board();
    const Record rec = lone_chip_record();
    put_record(rec);
    board_->write_file("/mnt/mtd/Config/DevDesc", dev_desc(16, 8));
    // The board's own queries take the device description: 8.
    auto v = by_cmd(expect(0, {"--board", "board", "--json", "get", "66"}).json()["fields"]);
    ASSERT_EQ(v[66], 8) << "the fixture's device description does not change the answer";

    write_bytes(path("rec.img"), slot_bytes());
    expect(0, {"--board", "board", "image", "decode", "rec.img", "-o", "rec.bin"});
    auto answer66 = [](const Json& j) { return by_cmd(j["fields"])[66]; };
    EXPECT_EQ(answer66(expect(0, {"--board", "board", "--json", "image", "decode", "rec.img"}).json()), 16);
    EXPECT_EQ(answer66(expect(0, {"--board", "board", "--json", "get", "66", "--image", "rec.img"}).json()),
              16);
    expect(0, {"--board", "board", "transport", "encode", "identity", "rec.img", "-o", "id.srv"});
    EXPECT_EQ(
        answer66(
            expect(0, {"--board", "board", "--json", "transport", "decode", "identity", "id.srv"}).json()),
        16);

    // An encode of a listing that says 16 keeps the record's 16: an answer
    // of 8 read back would count as an edit.
    std::ofstream(path("r.json")) << R"({"record": ")" << hex_string(rec.data(), 128)
                                  << R"(", "fields": {"66": 16}})";
    Json enc = expect(0, {"--board", "board", "--json", "image", "encode", "r.json", "-o", "out.img"}).json();
    EXPECT_EQ(enc["record"], hex_string(rec.data(), 128));
}

TEST_F(ToolTest, ABoardWithoutTheIdentityAreaIsNamedByEveryCommandThatNeedsIt) {
    make_board({"--partition", "data:1M:64K"});
    const Record rec = lone_chip_record();
    write_bytes(path("rec.bin"), Bytes(rec.begin(), rec.end()));
    expect(0, {"image", "encode", "rec.bin", "-o", "rec.img"});
    expect(0, {"transport", "encode", "identity", "rec.img", "-o", "id.srv"});
    const std::vector<std::vector<std::string>> commands = {
        {"show"},
        {"get", "-n", "mac"},
        {"start-up"},
        {"restore"},
        {"burn", "mac", "02:00:00:00:00:01"},
        {"burn", "record", "rec.bin"},
        {"activate", "id.srv"},
        {"image", "check", "--slot"},
    };
    for (const auto& c : commands) {
        std::vector<std::string> args{"--board", "board"};
        args.insert(args.end(), c.begin(), c.end());
        ToolResult r = expect(1, args);
        EXPECT_NE(r.err.find("no flash with the identity area"), std::string::npos) << c[0] << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << c[0] << ": " << r.out;
    }
    // A blank board has the area: start-up there is no failure.
    make_board({}, "blank");
    expect(0, {"--board", "blank", "start-up"});
}

TEST_F(ToolTest, AnUnknownCommandIsNamedWithTheCommandsThatFit) {
    struct Case {
        std::vector<std::string> args;
        const char* said;
    };
    for (const Case& c : std::vector<Case>{
             {{"bogus"}, "varnik: unknown command 'bogus'"},
             {{"--board", "x", "burn", "macc", "02:00:00:00:00:01"}, "varnik burn: unknown command 'macc'"},
             {{"transport", "decode", "idx", "f"}, "varnik transport decode: unknown command 'idx'"},
         }) {
        ToolResult r = expect(2, c.args);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    ToolResult r = expect(2, {"image", "frob"});
    EXPECT_NE(r.err.find("check, decode, encode, repair"), std::string::npos) << r.err;
}

TEST_F(ToolTest, ABoardTheUserCannotReadIsAPermissionProblem) {
    make_board();
    if (::geteuid() == 0) {
        // Root reads everything: the tool runs as nobody, in a directory it may enter.
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
        prefix_ = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    ASSERT_EQ(::chmod(path("board").c_str(), 0700), 0);
    ToolResult r = expect(2, {"--board", "board", "show"});
    EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not a simulated board"), std::string::npos) << r.err;
    ASSERT_EQ(::chmod(path("board").c_str(), 0755), 0);
}

TEST_F(ToolTest, GetNotesAnOverrideOnlyForTheFieldsAsked) {
    make_board();
    put_record(lone_chip_record());
    expect(0, {"--board", "board", "oem", "set", "--oem-id", "0x77"});
    ToolResult r = expect(0, {"--board", "board", "get", "-n", "mac"});
    EXPECT_EQ(r.out, "02:11:22:33:44:55\n");
    EXPECT_TRUE(r.err.empty()) << r.err;
    r = expect(0, {"--board", "board", "get", "-n", "mac", "oem_id"});
    EXPECT_EQ(r.out, "02:11:22:33:44:55\n119\n");
    EXPECT_NE(r.err.find("overrides field 212"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace varnik::testing
