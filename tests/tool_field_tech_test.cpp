// SPDX-License-Identifier: MIT
// A field technician's helpers through the tool: where the identity area
// lies and the raw slot for a bug report, both without writing the board;
// several fields burned in one rewrite; fields as NAME=VALUE lines.
#include "support/tool_runner.h"

namespace varnik::testing {
namespace {

using Record = std::array<uint8_t, 128>;

Record lone_chip() {
    Record r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 7 + 3);
    r[4] = 0x02;   // a unicast MAC
    r[32] = 0x11;  // one slave chip: no device description lookup
    return r;
}

TEST_F(ToolTest, WhereNamesTheAreaAsTheBoardLaysItOut) {
    struct Case {
        std::vector<std::string> options;
        const char* medium;
        const char* device;
        int64_t erase_size, area_end, block_start;
        bool protection;
    };
    // E comes from the area-end file (halved) on NOR and eMMC, and from the
    // first good block's end on NAND, whatever the file says.
    for (const Case& c : std::vector<Case>{
             {{"--partition", "boot:256K:64K", "--area-end", "0x60000"},
              "NOR",
              "/dev/mtd0",
              0x10000,
              0x30000,
              0x20000,
              false},
             {{"--medium", "nand", "--bad-block", "priv:0", "--protection", "--area-end", "0x60000"},
              "NAND",
              "/dev/mtd1",
              0x20000,
              0x40000,
              0x20000,
              true},
             {{"--medium", "emmc", "--area-end", "0x50000"},
              "eMMC",
              "/dev/mmcblk0p1",
              0x10000,
              0x28000,
              0x20000,
              false},
         }) {
        const std::string name = std::string("b-") + c.medium;
        make_board(c.options, name);
        ToolResult t = expect(0, {"--board", name, "where"});
        EXPECT_NE(t.out.find(c.device), std::string::npos) << t.out;
        EXPECT_NE(t.out.find(c.protection ? "write protection by the lock driver" : "no write protection"),
                  std::string::npos)
            << t.out;
        // The first look made the lock files every slot read takes; after it
        // nothing of the board changes.
        const auto before = board_files(name);
        Json w = expect(0, {"--board", name, "--json", "where"}).json();
        EXPECT_EQ(changed_files(before, board_files(name)), std::vector<std::string>{}) << c.medium;
        EXPECT_EQ(w["medium"], c.medium);
        EXPECT_EQ(w["device"], c.device);
        EXPECT_EQ(w["erase_size"], c.erase_size) << c.medium;
        EXPECT_EQ(w["area_end"], c.area_end) << c.medium;
        EXPECT_EQ(w["block"]["start"], c.block_start) << c.medium;
        EXPECT_EQ(w["block"]["end"], c.block_start + c.erase_size) << c.medium;
        EXPECT_EQ(w["slots"]["image"], c.area_end - 1024) << c.medium;
        EXPECT_EQ(w["slots"]["spare"], c.area_end - 2048) << c.medium;
        EXPECT_EQ(w["slots"]["extended"], c.area_end - 1920) << c.medium;
        EXPECT_EQ(w["lock"]["protection"], c.protection) << c.medium;
        EXPECT_EQ(w["lock"]["version"] != 0, c.protection) << c.medium;
    }
}

TEST_F(ToolTest, DumpWritesTheSlotAsTheLibraryReadsItAndKeepsAnExistingFile) {
    make_board({"--medium", "nand", "--bad-block", "priv:0"});
    put_record(lone_chip());
    const Bytes slot = slot_bytes();
    const auto before = board_files();
    expect(0, {"--board", "board", "dump", "slot.img"});
    EXPECT_EQ(read_bytes(path("slot.img")), slot);
    EXPECT_TRUE(changed_files(before, board_files()).empty());
    // The dump is an image the offline commands take.
    expect(0, {"image", "check", "slot.img"});

    write_bytes(path("keep.img"), Bytes{1, 2, 3});
    ToolResult r = expect(1, {"--board", "board", "dump", "keep.img"});
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(path("keep.img")), (Bytes{1, 2, 3}));
    expect(0, {"--board", "board", "dump", "--force", "keep.img"});
    EXPECT_EQ(read_bytes(path("keep.img")), slot);
}

TEST_F(ToolTest, WhereAndDumpSayThereIsNoFlashWithTheIdentityArea) {
    make_board({"--partition", "data:1M:64K"});
    for (const auto& c :
         std::vector<std::vector<std::string>>{{"where"}, {"--json", "where"}, {"dump", "x.img"}}) {
        std::vector<std::string> args{"--board", "board"};
        args.insert(args.end(), c.begin(), c.end());
        ToolResult r = expect(1, args);
        EXPECT_NE(r.err.find("no flash with the identity area"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(path("x.img")));
}

TEST_F(ToolTest, BurnOfSeveralFieldsChangesThemInOneRewriteAndNothingElse) {
    make_board();
    const Record stored = lone_chip();
    put_record(stored);
    const Bytes before = slot_bytes();

    // Shown, not burned, without --yes.
    Json shown =
        expect(0, {"--board", "board", "--json", "burn", "model=66", "mac=02:00:00:00:00:07"}).json();
    EXPECT_EQ(shown["changes"].size(), 2u) << shown.dump();
    EXPECT_TRUE(shown["burned"].empty());
    EXPECT_EQ(slot_bytes(), before);

    Json burned_json =
        expect(0, {"--board", "board", "--json", "burn", "model=66", "mac=02:00:00:00:00:07", "--yes"})
            .json();
    ASSERT_EQ(burned_json["burned"].size(), 1u) << "one rewrite for both fields: " << burned_json.dump();
    EXPECT_EQ(burned_json["burned"][0]["mode"], 1);
    Record after{};
    ASSERT_TRUE(stored_record(after));
    Record want = stored;
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x07};
    std::memcpy(want.data() + 4, mac, 6);
    want[17] = 66;  // the production model's byte
    EXPECT_EQ(hex_string(after.data(), 128), hex_string(want.data(), 128));

    // Refused before the board is touched: an unknown field, a field twice,
    // a word that is neither a command nor FIELD=VALUE, a multicast MAC.
    const Bytes burned = slot_bytes();
    for (const auto& c : std::vector<std::pair<std::vector<std::string>, const char*>>{
             {{"nofield=1", "--yes"}, "no field 'nofield'"},
             {{"model=1", "33=2", "--yes"}, "given twice"},
             {{"modle", "--yes"}, "unknown command 'modle'"},
             {{"mac=01:00:00:00:00:00", "--yes"}, "multicast"}}) {
        std::vector<std::string> args{"--board", "board", "burn"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        ToolResult r = expect(2, args);
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
    }
    EXPECT_EQ(slot_bytes(), burned);
}

TEST_F(ToolTest, KvPrintsOneNameValueLinePerFieldAndNothingElse) {
    make_board();
    put_record(lone_chip());
    ToolResult r = expect(0, {"--board", "board", "--kv", "get", "mac", "33", "field101"});
    EXPECT_EQ(r.out, "mac=02:26:2d:34:3b:42\nmodel=" + std::to_string(lone_chip()[17]) +
                         "\nfield101=" + expect(0, {"--board", "board", "get", "-n", "101"}).out);
    r = expect(0, {"--board", "board", "--kv", "show"});
    EXPECT_EQ(r.out.rfind("storage_kind=", 0), 0u) << r.out;
    for (size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1) {
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find('='), std::string::npos) << line;
        EXPECT_EQ(line.find(' '), std::string::npos) << line;
    }
    expect(2, {"--board", "board", "--kv", "--json", "show"});
    expect(2, {"--board", "board", "--kv", "get", "-n", "mac"});
}

}  // namespace
}  // namespace varnik::testing
