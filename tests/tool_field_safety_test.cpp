// SPDX-License-Identifier: MIT
// The varnik tool in the field: reads that write nothing whatever the board's
// state, bare values for scripts, MAC addresses a boot loader would refuse,
// the backup copy restored on request only, one status for a wrong input
// file, the JSON format key, and the bash completion.
#include <sys/wait.h>

#include <algorithm>
#include <functional>

#include "support/tool_runner.h"

namespace varnik::testing {
namespace {

using Record = std::array<uint8_t, 128>;

// A record with a unicast MAC and a few fields set; one slave chip, so no
// device description file is looked up.
Record field_record(uint8_t mac_last = 0x55) {
    Record r{};
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, mac_last};
    std::memcpy(r.data() + 4, mac, 6);
    // Fields are read back by number or by name: this byte is what "get model" prints as 66 and
    // what the restore test finds as 0x42 under field 33.
    r[17] = 0x42;                // production model 66
    r[32] = 0x01;                // one slave chip
    r[33] = 0x01;                // field 66 = 16
    r[36] = 0x20;                // disk count 2
    // The field straddles two bytes, low byte first: 0x0380 >> 7 = 7, so its lowest bit is the top
    // bit of byte 45 and the other two are the low bits of byte 46. Setting just one of the bytes
    // gives a different number.
    r[45] = 0x80, r[46] = 0x03;  // field 89 = 7
    std::memcpy(&r[18], "DEMO01", 6);
    const uint8_t oem_mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
    std::memcpy(&r[78], oem_mac, 6);
    return r;
}

// The retired MAC block: start-up migrates it, burns and restarts the board.
Record retired_mac_record() {
    // Both conditions of the migration have to hold: field 1 is 16, and the fourth MAC byte is
    // 0x05, the highest value still moved. The MAC written here replaces the one field_record()
    // put at bytes 4 to 9; the other fields stay.
    Record r = field_record();
    r[0] = 16;
    const uint8_t mac[6] = {0x02, 0x4B, 0x10, 0x05, 0x66, 0x77};
    std::memcpy(&r[4], mac, 6);
    return r;
}

// The result is relative to the test's directory, so callers pass it through path() before they
// touch the file. The directory only exists on a board that has one configured or was given one.
std::string backup_file(const std::string& board = "board") { return board + "/mnt/mtd/Config/__tempinfo"; }

// ---------------------------------------------------------------- reads write nothing

class ReadOnlyTest : public ToolTest {
public:
    // The prepare callbacks hold a plain ReadOnlyTest reference, and C++ gives a derived test
    // class no access to protected members through a base reference. These public wrappers let the
    // callbacks work the fixture whatever the access of the functions behind them.
    void put(const Record& r) { put_record(r); }
    void run_ok(const std::vector<std::string>& args) { expect(0, args); }
};

// One board state and what a read of it must give. A null err_words marks a state in which reads
// succeed; the message and empty-output checks are skipped for it.
struct BoardState {
    const char* name;
    std::function<void(ReadOnlyTest&)> prepare;  // on "board", just made
    int read_status;                             // of show and get
    const char* err_words;                       // in the message of a failed read
};

// show, get, get -n and --json show on boards that start-up would write to:
// a damaged slot (rewritten, restart requested), a stale backup copy
// (rewritten), a retired MAC (migrated, burned, restarted), an erased slot.
// Every file of the board, the flash images included, stays as it was, and
// no reboot is requested.
TEST_F(ReadOnlyTest, ShowAndGetLeaveEveryFileOfTheBoardAsItWas) {
    // Each state would tempt a read that goes through start-up into writing. Two of them still
    // hold a loadable record, so reads must answer with status 0; the other two must fail with
    // status 1 and their own reason, without falling back on the backup copy.
    const std::vector<BoardState> states = {
        {"damaged slot",
         [](ReadOnlyTest& t) {
             // The start has to come before the damage: it saves the backup copy while the record
             // is still good. Damaging first would leave a board with no copy, which is a
             // different state.
             t.put(field_record());
             t.run_ok({"board", "boot", "board"});
             t.run_ok({"board", "damage", "board", "--record-byte", "40", "--record-byte", "33"});
         },
         1, "damaged"},
        {"stale backup copy",
         [](ReadOnlyTest& t) {
             // The start saves a copy with model 0x42, then the slot gets model 0x43 with no
             // further start. The slot loads, so reads succeed, but the copy is now one record
             // behind.
             t.put(field_record());
             t.run_ok({"board", "boot", "board"});
             Record newer = field_record();
             newer[17] = 0x43;
             t.put(newer);
         },
         0, nullptr},
        {"MAC of the retired block", [](ReadOnlyTest& t) { t.put(retired_mac_record()); }, 0, nullptr},
        {"erased slot with a backup copy",
         [](ReadOnlyTest& t) {
             // The erase touches the slot and leaves the copy from the start in place. Reads must
             // still say that no record is stored and not quietly answer from the copy.
             t.put(field_record());
             t.run_ok({"board", "boot", "board"});
             t.run_ok({"board", "damage", "board", "--erase"});
         },
         1, "no record is stored"},
    };
    const std::vector<std::vector<std::string>> reads = {
        {"show"},
        {"show", "--all"},
        {"get", "mac", "model", "66", "212"},
        {"get", "-n", "mac"},
        {"--json", "show"},
        {"--json", "get", "5", "33"},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(s.name);
        std::error_code ec;
        // "board create" fails on a directory that exists already, so the board of the previous
        // round has to go first. The error_code overload reports a problem in ec instead of
        // throwing; a missing directory, as in the first round, is not an error.
        std::filesystem::remove_all(path("board"), ec);
        make_board();
        s.prepare(*this);
        // The baseline is taken after prepare, because its starts, burns and damage write files
        // themselves and could add to the reboot count. Only what the reads do is measured.
        const uint64_t reboots = board_->reboot_count();
        const auto before = board_files();
        for (const auto& r : reads) {
            std::vector<std::string> args{"--board", "board"};
            args.insert(args.end(), r.begin(), r.end());
            ToolResult res = expect(s.read_status, args);
            if (s.err_words != nullptr) {
                EXPECT_NE(res.err.find(s.err_words), std::string::npos) << res.err;
                EXPECT_TRUE(res.out.empty()) << res.out;
            }
        }
        // One comparison covers the whole series of reads, so a failure names the changed files
        // but not the command that changed them. To find it, cut the list of reads down.
        EXPECT_EQ(changed_files(before, board_files()), std::vector<std::string>{});
        EXPECT_EQ(board_->reboot_count(), reboots);
    }
}

// show on a board whose MAC start-up would migrate returns, with the MAC as
// stored; the migration is start-up's, run on request.
TEST_F(ToolTest, ShowReturnsOnABoardWithAMacToMigrateAndStartUpMigratesIt) {
    make_board();
    put_record(retired_mac_record());
    Json shown = expect(0, {"--board", "board", "--json", "show"}).json();
    // Byte for byte the retired MAC: a value starting 02:4b:11 would mean that show had run the
    // migration before it answered.
    EXPECT_EQ(by_cmd(shown["fields"])[5], "02:4b:10:05:66:77");
    EXPECT_EQ(shown["storage"]["kind"], 2);
    EXPECT_EQ(expect(0, {"--board", "board", "get", "-n", "mac"}).out, "02:4b:10:05:66:77\n");
    EXPECT_EQ(board_->reboot_count(), 0u);

    Json boot = expect(0, {"--board", "board", "--json", "start-up"}).json();
    // The restart ends the start-up process before it can return, so the tool reports "returned"
    // as false and still exits with 0.
    EXPECT_EQ(boot["returned"], false);
    EXPECT_EQ(boot["reboot_requested"], true);
    Record stored{};
    ASSERT_TRUE(stored_record(stored));
    // The migration changes two bytes here: the third goes from 0x10 to 0x11 and the fourth from
    // 0x05 to 0x15, so 02:4b:10:05:66:77 becomes 02:4b:11:15:66:77.
    EXPECT_EQ(stored[6], 0x11);
    EXPECT_EQ(stored[7], 0x15);
}

// start-up is the command that writes: on a damaged slot it rebuilds the
// record and asks for a restart, as the host's start does.
TEST_F(ToolTest, StartUpRepairsADamagedSlotAndReportsTheRestart) {
    make_board();
    const Record rec = field_record();
    put_record(rec);
    // No start ran before the damage, so this board has no backup copy. The single bad byte must
    // be recovered from what the slot itself still holds, and the stored record must come out
    // equal to the one put in.
    expect(0, {"board", "damage", "board", "--record-byte", "40"});
    Json j = expect(0, {"--board", "board", "--json", "start-up"}).json();
    EXPECT_EQ(j["format"], 1);
    EXPECT_EQ(j["reboot_requested"], true);
    EXPECT_EQ(board_->reboot_count(), 1u);
    Record stored{};
    ASSERT_TRUE(stored_record(stored));
    EXPECT_EQ(stored, rec);
    // A second start finds a slot that loads again and asks for no restart. Without this check a
    // board that repairs and restarts for ever would pass.
    const std::string text = expect(0, {"--board", "board", "start-up"}).out;
    EXPECT_NE(text.find("reboot requested: no"), std::string::npos) << text;
}

// ---------------------------------------------------------------- get -n, show's selection

TEST_F(ToolTest, GetDashNPrintsBareValuesOneALine) {
    make_board();
    put_record(field_record());
    EXPECT_EQ(expect(0, {"--board", "board", "get", "-n", "mac"}).out, "02:11:22:33:44:55\n");
    // Values come out in the order asked for, numbers in decimal and byte fields as hex pairs:
    // 0x42 prints as 66, and the text "DEMO01" as 44:45:4d:4f:30:31.
    EXPECT_EQ(expect(0, {"--board", "board", "get", "-n", "model", "66", "field89", "ident"}).out,
              "66\n16\n7\n44:45:4d:4f:30:31\n");
    EXPECT_EQ(expect(0, {"--board", "board", "get", "--value-only", "135"}).out, "2\n");
    // The OEM information file's override, as the host's query answers it.
    expect(0, {"--board", "board", "oem", "set", "--field213", "0x1234"});
    // 0x1234 is 4660: the value was set in hex but is printed in decimal, like other bare numbers.
    EXPECT_EQ(expect(0, {"--board", "board", "get", "-n", "213"}).out, "4660\n");
    // Bare values and a JSON document are two output forms that exclude each other, so asking for
    // both is wrong usage (status 2) and nothing is printed.
    ToolResult both = expect(2, {"--board", "board", "--json", "get", "-n", "mac"});
    EXPECT_TRUE(both.out.empty());
    // From an image file, too.
    Bytes image(1024);
    // The last MAC byte is 0x66 here and 0x55 on the board, so the answer can only have come from
    // the image file.
    const Record rec = field_record(0x66);
    ASSERT_EQ(CryptoEncryptFlashData(rec.data(), image.data()), 0);
    write_bytes(path("rec.img"), image);
    EXPECT_EQ(expect(0, {"get", "-n", "mac", "--image", "rec.img"}).out, "02:11:22:33:44:66\n");
}

// A read that has nothing to show exits with 1, keeps standard output empty so that a script never
// takes a message for a value, and gives the reason on standard error. A blank slot and a board
// without a flash area have different reasons.
TEST_F(ToolTest, ReadsWithoutARecordOrWithoutFlashFailWithAReason) {
    make_board({}, "blank");
    for (const auto& args : std::vector<std::vector<std::string>>{{"--board", "blank", "get", "mac"},
                                                                  {"--board", "blank", "get", "-n", "mac"},
                                                                  {"--board", "blank", "show"},
                                                                  {"--board", "blank", "--json", "show"}}) {
        ToolResult r = expect(1, args);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find("no record is stored"), std::string::npos) << r.err;
    }
    // A NOR board whose partition table names no identity area.
    make_board({"--partition", "kernel:1M:64K", "--partition", "rootfs:1M:64K"}, "noflash");
    ToolResult r = expect(1, {"--board", "noflash", "get", "mac"});
    EXPECT_NE(r.err.find("no flash"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// Works out the expected selection from the full list: a field belongs in plain show if it has a
// name or a value other than zero. The lists are compared as vectors, so the order of the fields
// has to agree too.
TEST_F(ToolTest, ShowListsNamedAndNonZeroFieldsAndEveryFieldWithAll) {
    make_board();
    put_record(field_record());
    Json all = expect(0, {"--board", "board", "--json", "show", "--all"}).json();
    ASSERT_EQ(all["fields"].size(), 118u);
    std::vector<int> want;
    for (const auto& f : all["fields"]) {
        const Json& v = f["value"];
        // Byte fields arrive as strings such as "00:00:00"; one made up of zeros and colons alone
        // counts as zero, while "02:11" stops the search at the 2 and does not.
        bool zero = v.is_number() ? v.get<uint64_t>() == 0
                                  : v.get<std::string>().find_first_not_of("0:") == std::string::npos;
        if (!f["name"].is_null() || !zero) want.push_back(f["cmd"].get<int>());
    }
    Json some = expect(0, {"--board", "board", "--json", "show"}).json();
    std::vector<int> got;
    for (const auto& f : some["fields"]) got.push_back(f["cmd"].get<int>());
    EXPECT_EQ(got, want);
    // If every field were named or set, both lists would be equal and the selection would go
    // untested; this makes sure that something was left out.
    EXPECT_LT(got.size(), 118u);
    // The selection concerns the field list alone: the raw record is complete either way.
    EXPECT_EQ(some["record"], all["record"]);
    const std::string text = expect(0, {"--board", "board", "show"}).out;
    EXPECT_NE(text.find("master video channels (master_video_channels)"), std::string::npos) << text;
}

// ---------------------------------------------------------------- MAC addresses

TEST_F(ToolTest, MacsABootLoaderRefusesAreRefusedUnlessForced) {
    // A server MAC record and a record carrying a multicast MAC, made with --force.
    expect(0, {"transport", "encode", "mac", "--mac", "01:00:5e:00:00:01", "--oem-mac", "02:aa:bb:cc:dd:ee",
               "-o", "multicast.srv", "--force"});
    Record multicast = field_record();
    // Byte 4 is the first byte of the MAC. The lowest bit of that byte marks a group address: 0x02
    // has it clear, 0x03 has it set, so this one bit turns the record's unicast MAC into a
    // multicast one.
    multicast[4] = 0x03;
    write_bytes(path("multicast.rec"), Bytes(multicast.begin(), multicast.end()));
    struct Case {
        std::vector<std::string> args;
        const char* words;
    };
    // The ways a MAC can enter: direct burns, the OEM MAC beside an extended burn, a whole record,
    // a server file and the making of a server file. ff:ff:ff:ff:ff:ff also has the group bit set,
    // yet the message must call it broadcast.
    const std::vector<Case> cases = {
        {{"burn", "mac", "00:00:00:00:00:00"}, "all zero"},
        {{"burn", "mac", "ff:ff:ff:ff:ff:ff"}, "broadcast"},
        {{"burn", "mac", "01:11:22:33:44:55"}, "multicast"},
        {{"burn", "mac", "33-33-00-00-00-01"}, "multicast"},
        {{"burn", "oem-mac", "00:00:00:00:00:00"}, "all zero"},
        {{"burn", "oem-mac", "03:aa:bb:cc:dd:ee"}, "multicast"},
        {{"burn", "ext", "0102030405060708090a0b", "--ident", "414243444546", "--oem-mac",
          "ff:ff:ff:ff:ff:ff"},
         "broadcast"},
        {{"burn", "record", "multicast.rec"}, "multicast"},
        {{"activate", "multicast.srv"}, "multicast"},
        {{"transport", "encode", "mac", "--mac", "02:11:22:33:44:55", "--oem-mac", "00:00:00:00:00:00", "-o",
          "x.srv"},
         "all zero"},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        std::string name = "b";  // (GCC 12's -Wrestrict misfires on "b" + std::to_string in Release)
        // Each case gets a board of its own (b0, b1 and so on), because the forced run at the end
        // changes the record and must not reach the next case.
        name += std::to_string(i++);
        make_board({}, name);
        const Record before = field_record();
        put_record(before);
        const auto files = board_files(name);
        std::vector<std::string> args{"--board", name};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolResult r = expect(2, args);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        // The refusal comes before any write: the board's files are the same as just after the
        // record was put, and no server file has appeared.
        EXPECT_EQ(changed_files(files, board_files(name)), std::vector<std::string>{});
        // The transport case has to stay last in the list. Its forced run writes x.srv, and a case
        // after it would find that file here.
        EXPECT_FALSE(std::filesystem::exists(path("x.srv")));

        // The same command with --force added has to succeed, which shows that the MAC was the
        // sole reason for the refusal.
        args.push_back("--force");
        expect(0, args);
        // The transport command writes a file and leaves the board alone, so there is no changed
        // record to look for. The MACs in the other cases all differ from those of field_record(),
        // so a burn that took effect shows up as a different record.
        if (c.args[0] != "transport") {
            Record after{};
            ASSERT_TRUE(stored_record(after));
            EXPECT_NE(after, before);
        }
    }
}

// ---------------------------------------------------------------- restore

class RestoreTest : public ToolTest {
protected:
    // A board with rec stored and its backup copy made by a start.
    void booted(const Record& rec, const std::string& name = "board") {
        // The record must be stored before the start, since the start copies what it loads. Tests
        // that need a stale or foreign copy change the slot afterwards without another start.
        make_board({}, name);
        put_record(rec);
        expect(0, {"board", "boot", name});
        ASSERT_TRUE(std::filesystem::exists(path(backup_file(name))));
    }
};

// Without --yes, restore is a dry run that exits with 0 and shows the backup's record, as text or
// as JSON. Both forms are run before the files are compared, so neither may write.
TEST_F(RestoreTest, ShowsWhatItWouldWriteAndWritesOnlyWithYes) {
    const Record rec = field_record();
    booted(rec);
    expect(0, {"board", "damage", "board", "--record-byte", "40", "--record-byte", "100"});
    const auto before = board_files();

    ToolResult plan = expect(0, {"--board", "board", "restore"});
    EXPECT_NE(plan.out.find("02:11:22:33:44:55"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("production model (model)"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("nothing written"), std::string::npos) << plan.out;
    Json j = expect(0, {"--board", "board", "--json", "restore"}).json();
    EXPECT_EQ(j["format"], 1);
    EXPECT_EQ(j["written"], false);
    EXPECT_EQ(j["slot"]["state"], "damaged");
    // The plan shows the record from the backup copy, equal to the undamaged one, not what is left
    // in the slot.
    EXPECT_EQ(j["record"], hex_string(rec.data(), 128));
    EXPECT_EQ(by_cmd(j["fields"])[33], 0x42);
    EXPECT_EQ(changed_files(before, board_files()), std::vector<std::string>{});

    Json done = expect(0, {"--board", "board", "--json", "restore", "--yes"}).json();
    EXPECT_EQ(done["written"], true);
    Record stored{};
    ASSERT_TRUE(stored_record(stored));
    EXPECT_EQ(stored, rec);
    // Unlike start-up, restore writes the record back without asking for a restart.
    EXPECT_EQ(board_->reboot_count(), 0u);
    // Now the slot loads: nothing to restore.
    ToolResult again = expect(1, {"--board", "board", "restore", "--yes"});
    EXPECT_NE(again.err.find("nothing to restore"), std::string::npos) << again.err;
}

TEST_F(RestoreTest, AnErasedSlotTakesTheBackupsRecord) {
    const Record rec = field_record();
    booted(rec);
    expect(0, {"board", "damage", "board", "--erase"});
    // "-y" is the short form of "--yes". The slot is reported as "blank" rather than "damaged",
    // the state it was in before the write.
    Json j = expect(0, {"--board", "board", "--json", "restore", "-y"}).json();
    EXPECT_EQ(j["slot"]["state"], "blank");
    EXPECT_EQ(j["written"], true);
    Record stored{};
    ASSERT_TRUE(stored_record(stored));
    EXPECT_EQ(stored, rec);
}

TEST_F(RestoreTest, RefusesAnotherBoardsBackupAndALoadingSlotUnlessForced) {
    // Board "other" made the backup; "board" has its own MAC, damaged.
    booted(field_record(0x99), "other");
    const Record mine = field_record(0x55);
    make_board();
    put_record(mine);
    // The damage is at byte 40, away from the MAC in bytes 4 to 9. The tool can still tell whose
    // board this is, and the message below must name both MACs, ending in 99 and 55.
    expect(0, {"board", "damage", "board", "--record-byte", "40"});
    std::filesystem::create_directories(path("board/mnt/mtd/Config"));
    // This board has not been started, so it has no copy of its own. That matters: copy_file
    // without an overwrite option fails if the target exists.
    std::filesystem::copy_file(path(backup_file("other")), path(backup_file("board")));
    const auto before = board_files();
    ToolResult r = expect(1, {"--board", "board", "restore", "--yes"});
    EXPECT_NE(r.err.find("another board"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("02:11:22:33:44:99"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("02:11:22:33:44:55"), std::string::npos) << r.err;
    EXPECT_EQ(changed_files(before, board_files()), std::vector<std::string>{});
    // Forced, the whole foreign record goes in, MAC included: the board then answers as
    // 02:11:22:33:44:99.
    expect(0, {"--board", "board", "restore", "--yes", "--force"});
    Record stored{};
    ASSERT_TRUE(stored_record(stored));
    EXPECT_EQ(stored, field_record(0x99));

    // A slot that loads holds a newer record than the backup: refused, forced.
    const Record older = field_record();
    booted(older, "newer");
    Record newer = older;
    newer[17] = 0x43;
    // Storing without a start leaves the copy at model 0x42 while the slot moves on to 0x43. A
    // restore would take the board backwards, so it needs --force.
    put_record(newer);
    r = expect(1, {"--board", "newer", "restore", "--yes"});
    EXPECT_NE(r.err.find("nothing to restore"), std::string::npos) << r.err;
    ASSERT_TRUE(stored_record(stored));
    EXPECT_EQ(stored, newer);
    expect(0, {"--board", "newer", "restore", "--yes", "--force"});
    ASSERT_TRUE(stored_record(stored));
    EXPECT_EQ(stored, older);
}

TEST_F(RestoreTest, NoUsableBackupCopyIsAFailureWithNothingWritten) {
    make_board();
    put_record(field_record());
    expect(0, {"board", "damage", "board", "--record-byte", "40"});
    ToolResult r = expect(1, {"--board", "board", "restore", "--yes"});
    EXPECT_NE(r.err.find("no backup copy"), std::string::npos) << r.err;

    booted(field_record(), "spoiled");
    expect(0, {"board", "damage", "spoiled", "--record-byte", "40", "--backup"});
    const auto before = board_files("spoiled");
    // --force overrides a doubt about which record is wanted. It cannot help when the copy gives
    // no record at all, and the slot must then stay as it is.
    r = expect(1, {"--board", "spoiled", "restore", "--yes", "--force"});
    EXPECT_NE(r.err.find("does not decode"), std::string::npos) << r.err;
    EXPECT_EQ(changed_files(before, board_files("spoiled")), std::vector<std::string>{});
}

// ---------------------------------------------------------------- input files, JSON, errors

TEST_F(ToolTest, AFileOfTheWrongSizeIsAWrongInputForEveryCommand) {
    make_board();
    put_record(field_record());
    // 1000 bytes fits neither a flash image (1024) nor a record (128), so the one file is wrong
    // for each command below.
    write_bytes(path("odd.bin"), Bytes(1000, 0x11));
    const std::vector<std::vector<std::string>> cases = {
        {"show", "--image", "odd.bin"},
        {"get", "mac", "--image", "odd.bin"},
        {"image", "check", "odd.bin"},
        {"image", "check", "--backup", "odd.bin"},
        {"image", "decode", "odd.bin"},
        {"image", "repair", "odd.bin"},
        {"image", "encode", "odd.bin", "-o", "x.out"},
        {"transport", "encode", "identity", "odd.bin", "-o", "x.out"},
        {"transport", "decode", "identity", "odd.bin"},
        {"transport", "decode", "mac", "odd.bin"},
        {"activate", "odd.bin"},
        {"burn", "record", "odd.bin"},
        {"image", "decode", "no-such-file"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--board", "board", "--json"};
        args.insert(args.end(), c.begin(), c.end());
        ToolResult r = expect(2, args);
        EXPECT_TRUE(r.out.empty()) << r.out;
        // The message has to name the file at fault, which is the missing one in the last case and
        // the odd-sized one in the others.
        const bool missing = std::find(c.begin(), c.end(), "no-such-file") != c.end();
        EXPECT_NE(r.err.find(missing ? "no-such-file" : "odd.bin"), std::string::npos) << r.err;
    }
    // The encoding commands must check their input before they create the output file.
    EXPECT_FALSE(std::filesystem::exists(path("x.out")));
}

// Every JSON document carries the format version first.
TEST_F(ToolTest, EveryJsonDocumentCarriesTheFormatVersion) {
    Bytes image(1024);
    const Record rec = field_record();
    ASSERT_EQ(CryptoEncryptFlashData(rec.data(), image.data()), 0);
    write_bytes(path("rec.img"), image);
    write_bytes(path("rec.bin"), Bytes(rec.begin(), rec.end()));
    // The commands share one directory and run in order, so the order matters: the board is made
    // before it is used, activate stores the record that the reads and the burn need, start-up
    // saves the copy that restore reads, and mac.srv is encoded before it is decoded.
    const std::vector<std::vector<std::string>> cases = {
        {"board", "create", "board", "--ext-gate"},
        {"board", "boot", "board"},
        {"--board", "board", "activate", "id.srv"},
        {"--board", "board", "show"},
        {"--board", "board", "get", "mac"},
        {"--board", "board", "burn", "mac", "02:00:00:00:00:07"},
        {"--board", "board", "start-up"},
        {"--board", "board", "oem", "show"},
        {"--board", "board", "oem", "set", "--field213", "1"},
        {"--board", "board", "ext", "write", "--text", "x"},
        {"--board", "board", "ext", "read", "--length", "1"},
        {"board", "damage", "board", "--record-byte", "40"},
        {"--board", "board", "restore"},
        {"image", "check", "rec.img"},
        {"image", "decode", "rec.img"},
        {"image", "encode", "rec.bin", "-o", "again.img"},
        {"image", "repair", "rec.img"},
        {"transport", "encode", "mac", "--mac", "02:00:00:00:00:01", "--oem-mac", "02:00:00:00:00:02", "-o",
         "mac.srv"},
        {"transport", "decode", "mac", "mac.srv"},
        {"transport", "decode", "identity", "id.srv"},
    };
    expect(0, {"transport", "encode", "identity", "rec.img", "-o", "id.srv"});
    for (const auto& c : cases) {
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), c.begin(), c.end());
        // ordered_json keeps the keys as they stand in the text; the plain json type sorts them by
        // name, and the check for the first key would mean nothing. With exceptions off, bad
        // output gives a value that is no object, and the assertion below names the command.
        const auto j = nlohmann::ordered_json::parse(expect(0, args).out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << c[0] << " " << c[1];
        EXPECT_EQ(j.begin().key(), "format") << c[0] << " " << c[1];
        EXPECT_EQ(j["format"], 1);
    }
}

TEST_F(ToolTest, BurnErrorsSendABoardUserToBoardCommandsOnly) {
    make_board();
    // The board is blank, so there is no record to put the MAC into. The advice must be commands
    // that work on a board: "varnik board" handles simulated ones and must not turn up.
    ToolResult r = expect(1, {"--board", "board", "burn", "mac", "02:11:22:33:44:55"});
    EXPECT_NE(r.err.find("varnik activate"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("varnik restore"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("varnik board"), std::string::npos) << r.err;
    expect(0, {"board", "damage", "board", "--flip", "0:0x01"});
    r = expect(1, {"--board", "board", "show"});
    EXPECT_EQ(r.err.find("varnik board"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- completion

// Runs bash with the completion script loaded and returns what it offers
// for the words given (the last one being completed).
std::string complete(const std::string& script, const std::vector<std::string>& words,
                     const std::string& dir) {
    // Words are put in single quotes, so an empty last word survives as a word, but none may
    // contain a single quote itself. COMP_CWORD is the index of the last word: 1 for {"varnik",
    // "bu"}; the list must not be empty.
    std::string cmd = "source '" + script + "'; COMP_WORDS=(";
    for (const auto& w : words) cmd += "'" + w + "' ";
    cmd +=
        "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; _varnik; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The change of directory makes file name completion look at the test's own files, and the two
    // options ask bash not to read start-up files.
    std::vector<std::string> argv{"/bin/bash", "--norc", "--noprofile", "-c", "cd '" + dir + "' && " + cmd};
    std::string out_path = dir + "/.completion";
    std::vector<char*> av;
    // The reference is needed: the pointers lead into the strings of argv, which must stay
    // unchanged until the spawn. posix_spawn wants the list to end with a null pointer.
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output goes to a file that is emptied on each call, so offers from an earlier call
    // cannot be read again. It is read after the wait, when bash has finished writing.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return slurp(out_path);
}

// Output that cannot be written (a full disk) is a failure with a reason,
// never exit 0 with half a report.
TEST_F(ToolTest, OutputThatCannotBeWrittenFailsTheCommand) {
    std::string cmd;
    // Where the tool cannot run directly, the variable names a program to run it with, placed in
    // front of the quoted path.
    if (const char* emulator = std::getenv("VARNIK_TOOL_EMULATOR")) cmd = std::string(emulator) + " ";
    // On Linux each write to /dev/full fails as on a full disk. Standard error goes to a file of
    // its own so that the reason can still be read.
    cmd += std::string("'") + VARNIK_TOOL_PATH + "' completion bash >/dev/full 2>'" + path("err") + "'";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(slurp(path("err")).find("writing the output failed"), std::string::npos) << slurp(path("err"));
}

TEST_F(ToolTest, TheBashCompletionFileIsTheOneTheToolMakesAndCompletes) {
    const std::string generated = expect(0, {"completion", "bash"}).out;
    const std::string shipped_path =
        (std::filesystem::path(VARNIK_SOURCE_DIR) / "tools/varnik/varnik.bash-completion").string();
    // The shipped file must equal the generated text byte for byte, so a change to the tool's
    // commands or options calls for a new one.
    EXPECT_EQ(slurp(shipped_path), generated)
        << shipped_path << " is out of date: regenerate it with 'varnik completion bash > " << shipped_path
        << "'";
    expect(2, {"completion", "zsh"});

    // The unnamed stream is closed at the end of the statement, so the script is complete on disk
    // before bash loads it.
    std::ofstream(path("script.bash")) << generated;
    const std::string script = path("script.bash");
    std::ofstream(path("record.bin")) << "x";
    EXPECT_EQ(complete(script, {"varnik", "bu"}, dir_), "burn\n");
    EXPECT_EQ(complete(script, {"varnik", "re"}, dir_), "restore\n");
    // The value after --board must be skipped when the command is looked for; otherwise "b" would
    // be taken for it. The same "rec" completes to a file name after --image below.
    EXPECT_EQ(complete(script, {"varnik", "--board", "b", "burn", "rec"}, dir_), "record\n");
    EXPECT_EQ(complete(script, {"varnik", "burn", "mac", "--f"}, dir_), "--force\n");
    EXPECT_EQ(complete(script, {"varnik", "get", "--value"}, dir_), "--value-only\n");
    EXPECT_EQ(complete(script, {"varnik", "--js"}, dir_), "--json\n");
    EXPECT_EQ(complete(script, {"varnik", "show", "--image", "rec"}, dir_), "record.bin\n");
    EXPECT_EQ(complete(script, {"varnik", "image", "decode", "--b"}, dir_), "--backup\n--board\n");
    EXPECT_EQ(complete(script, {"varnik", "transport", "encode", ""}, dir_), "identity\nmac\n");
    // Field names for get and burn (burn's as FIELD=), media for --medium.
    EXPECT_EQ(complete(script, {"varnik", "get", "oem_"}, dir_), "oem_id\noem_mac\n");
    // After burn, "oem-mac" is a subcommand, while the names with an underscore are fields and
    // come with "=" ready for a value.
    EXPECT_EQ(complete(script, {"varnik", "burn", "oem"}, dir_), "oem-mac\noem_id=\noem_mac=\n");
    EXPECT_EQ(complete(script, {"varnik", "board", "create", "b", "--medium", "n"}, dir_), "nor\nnand\n");
}

}  // namespace
}  // namespace varnik::testing
