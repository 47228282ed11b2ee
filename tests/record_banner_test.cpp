// The information banner, line for line.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/record_fixture.h"
#include "varnik/varnik.h"

namespace {

using varnik::testing::put_bits;
using varnik::testing::Record;
using varnik::testing::RecordTest;

const std::string kStars(70, '*');

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

class BannerTest : public RecordTest {
protected:
    static std::string banner() {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(show_dvr_info(), 0);
        return ::testing::internal::GetCapturedStdout();
    }
    // The board of the examples below, by record bit of each field.
    static Record board(unsigned slaves) {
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
// time, which only their form can show here.
void expect_version_line(const std::string& l) {
    static const std::regex form(
        "\\|  libvarnik version:\t\t1\\.0\\.1 svn 698-(\\S+) Complie time "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4} "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]");
    EXPECT_TRUE(std::regex_match(l, form)) << l;
}

TEST_F(BannerTest, LinesOfABoardWithSlaves) {
    load(board(2));
    const std::vector<std::string> got = lines_of(banner());
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[0], kStars);
    EXPECT_EQ(got[1], "|                      SYSTEM INFO                                       ");
    expect_version_line(got[2]);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 3, got.end()), body(2, 16));
}

TEST_F(BannerTest, CustomChannelLineComesFirst) {
    const unsigned char desc[8] = {16, 0, 0, 0, 8, 0, 0, 0};
    board_.write_file("/mnt/mtd/Config/DevDesc", {desc, desc + 8});
    load(board(0));
    const std::string text = banner();
    const std::vector<std::string> got = lines_of(text);
    ASSERT_EQ(got.size(), 14u) << text;
    EXPECT_EQ(got[0], "nCapChannel: 16, nCustomChannel: 8, nOrgChannel: 16");
    EXPECT_EQ(got[1], kStars);
    expect_version_line(got[3]);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 4, got.end()), body(0, 8));
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(BannerTest, ZeroRecord) {
    const std::string text = banner();
    const std::vector<std::string> got = lines_of(text);
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[4], "| mast video channel:\t\t0");
    EXPECT_EQ(got[8], "|         alarm mode:\t\tCom in-0 out-0");
    EXPECT_EQ(got[9], "|        master chip:\t\t0x0000");
    EXPECT_EQ(got[12], kStars);
}

}  // namespace
