// SPDX-License-Identifier: MIT
// The information banner, line for line.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/record_fixture.h"
#include "varnik/varnik.h"

namespace {

using varnik::testing::put_bits;
using varnik::testing::Record;
using varnik::testing::RecordTest;

// Seventy stars, the rule that frames the board part. With a custom channel count, one more line
// is printed above the first rule.
const std::string kStars(70, '*');

// Splits at newlines and drops them. A final newline adds no empty entry, so "a\nb\n" and "a\nb"
// both give two lines; a test that cares about the last newline must look at the text itself.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

class BannerTest : public RecordTest {
protected:
    // The result is checked with EXPECT, so a wrong one still lets the capture end. A capture left
    // open would break the next one.
    static std::string banner() {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(show_dvr_info(), 0);
        return ::testing::internal::GetCapturedStdout();
    }
    // The board of the examples below, by record bit of each field.
    static Record board(unsigned slaves) {
        // Starts from zeros, so fields not set below read as 0. Arguments are first record bit,
        // width and value: bit 256 is byte 32 bit 0.
        Record rec{};
        put_bits(rec, 256, 4, slaves);  // 65
        put_bits(rec, 260, 6, 16);      // 66 master video
        put_bits(rec, 266, 6, 33);      // 67 slave video
        put_bits(rec, 272, 6, 4);       // 68 master audio
        put_bits(rec, 278, 6, 63);      // 69 slave audio
        put_bits(rec, 298, 6, 16);      // 73 alarm in
        put_bits(rec, 304, 4, 9);       // 74 alarm out
        put_bits(rec, 352, 3, 5);       // 84 master chip
        put_bits(rec, 136, 8, 0xAB);    // 33 production model
        put_bits(rec, 292, 6, 2);       // 72 disks
        return rec;
    }
    // The ten lines after the version line. The video count is passed apart from the board,
    // because a custom count replaces the recorded 16 in print.
    static std::vector<std::string> body(unsigned slaves, unsigned video) {
        return {
            "|          slave_num:\t\t" + std::to_string(slaves),
            "| mast video channel:\t\t" + std::to_string(video),
            "| mast audio channel:\t\t4",
            "|slave video channel:\t\t33",
            "|slave audio channel:\t\t63",
            "|         alarm mode:\t\tCom in-16 out-9",
            "|        master chip:\t\t0x0005",
            "|   production model:\t\t0x00ab",
            "|        disk number:\t\t0x0002",
            kStars,
        };
    }
};

// The version line carries the builder tag and the library's build date and
// time ("Jan  2 2024", "17:06:33"), which only their form can show here.
void expect_version_line(const std::string& l) {
    const std::string head = "|  libvarnik version:\t\t1.0.1 svn 698-";
    const std::string mid = " Complie time ";
    ASSERT_EQ(l.compare(0, head.size(), head), 0) << l;
    const size_t at = l.find(mid, head.size());
    ASSERT_NE(at, std::string::npos) << l;
    // The search starts at head.size(), so finding mid exactly there means that nothing stands
    // between the two texts.
    EXPECT_GT(at, head.size()) << "builder tag missing: " << l;
    const std::string when = l.substr(at + mid.size());
    // Date 11, space 1, time 8: 20 characters. The loop below indexes up to 19, so a shorter text
    // must stop here.
    ASSERT_EQ(when.size(), 20u) << l;
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // The remainder rejects a match across two names, such as "anF" at 1. It cannot reject a
    // missing name, since npos is itself divisible by 3; the next check does that.
    EXPECT_EQ(months.find(when.substr(0, 3)) % 3, 0u) << l;
    EXPECT_NE(months.find(when.substr(0, 3)), std::string::npos) << l;
    const std::string form = "Mmm dD YYYY hh:mm:ss";
    // Starts after the month, which is checked above. Only the tens place of the day may be a
    // space, as in "Jan  2".
    for (size_t i = 3; i < form.size(); ++i) {
        const char c = when[i];
        switch (form[i]) {
            case ' ':
                EXPECT_EQ(c, ' ') << l;
                break;
            case ':':
                EXPECT_EQ(c, ':') << l;
                break;
            case 'd':
                EXPECT_TRUE(c == ' ' || (c >= '1' && c <= '3')) << l;
                break;
            default:
                EXPECT_TRUE(c >= '0' && c <= '9') << l;
                break;
        }
    }
}

TEST_F(BannerTest, LinesOfABoardWithSlaves) {
    load(board(2));
    const std::vector<std::string> got = lines_of(banner());
    // Three lines of heading (stars, title, version) and the ten of body().
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[0], kStars);
    EXPECT_EQ(got[1], "|                      SYSTEM INFO                                       ");
    expect_version_line(got[2]);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 3, got.end()), body(2, 16));
}

TEST_F(BannerTest, CustomChannelLineComesFirst) {
    const unsigned char desc[8] = {16, 0, 0, 0, 8, 0, 0, 0};
    board_.write_file("/mnt/mtd/Config/DevDesc", {desc, desc + 8});
    // Zero slave chips is needed here: with any, the description file is not consulted and the
    // first line would be absent.
    load(board(0));
    const std::string text = banner();
    const std::vector<std::string> got = lines_of(text);
    ASSERT_EQ(got.size(), 14u) << text;
    EXPECT_EQ(got[0], "nCapChannel: 16, nCustomChannel: 8, nOrgChannel: 16");
    EXPECT_EQ(got[1], kStars);
    expect_version_line(got[3]);
    // Everything sits one place later than without the file, and the video line shows 8 although
    // the record holds 16.
    EXPECT_EQ(std::vector<std::string>(got.begin() + 4, got.end()), body(0, 8));
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(BannerTest, ZeroRecord) {
    // Nothing is loaded first, so this relies on the fixture starting with a record of zeros.
    const std::string text = banner();
    const std::vector<std::string> got = lines_of(text);
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[4], "| mast video channel:\t\t0");
    EXPECT_EQ(got[8], "|         alarm mode:\t\tCom in-0 out-0");
    EXPECT_EQ(got[9], "|        master chip:\t\t0x0000");
    EXPECT_EQ(got[12], kStars);
}

}  // namespace
