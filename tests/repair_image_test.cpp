// SPDX-License-Identifier: MIT
// Repairing damaged record images: one table of damage recipes applied to a
// freshly encoded image, the time limit and what the repair gives back to
// the host's SIGALRM, and the unchecked MAC readers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/format.h"
#include "maintenance/repair.h"
#include "platform/platform.h"
#include "support/host.h"
#include "varnik/varnik.h"

namespace {

namespace codec = varnik::codec;
using Image = std::array<unsigned char, 1024>;
using Record = std::array<unsigned char, 128>;
using Flags = std::array<unsigned char, 16>;
using Lines = std::vector<std::string>;

constexpr unsigned char kFlip = 0x5A;      // how a damaged byte differs from the original
constexpr unsigned char kSentinel = 0x3C;  // what the caller left in its buffers

// The multiplier 37 is odd, so the 128 fill values differ from one another before the MAC bytes go
// in, and a byte put back in the wrong place shows up. Byte 33, for example, is 33 * 37 + 11 =
// 1232, stored as 0xD0.
Record sample_record() {
    Record r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(i * 37 + 11);
    // MAC bytes whose offsets wrap past 255.
    const unsigned char mac[6] = {0xF0, 0xE0, 0xB0, 0x90, 0x50, 0x30};
    std::memcpy(r.data() + 4, mac, 6);
    return r;
}

// The EXPECT does not stop the test, so a failed encoding is reported and the image still goes
// back to the caller.
Image encode(const Record& r) {
    Image img{};
    EXPECT_EQ(CryptoEncryptFlashData(r.data(), img.data()), 0);
    return img;
}

// Image positions (as stored) of record byte r's data copy and OR copy.
unsigned data_at(int r) {
    // The 128 record bytes split into four quarters of 32. Record byte 47 is index 15 of quarter
    // 1.
    return codec::stored_data_pos(static_cast<size_t>(r / 32), static_cast<size_t>(r % 32));
}
unsigned or_at(int r) { return codec::or_pos(static_cast<size_t>(r / 32), static_cast<size_t>(r % 32)); }
// Decoding-order position of record byte r's data copy, as entries name it.
int entry_off(int r) {
    return static_cast<int>(codec::data_pos(static_cast<size_t>(r / 32), static_cast<size_t>(r % 32)));
}

// Marks what the data blocks, codes and OR copies occupy and returns the rest. Positions 0, 1 and
// 1020 to 1023 stay out because the recipe that uses this list flips them itself, and a second XOR
// with kFlip would undo the first.
std::vector<unsigned> filler_positions() {
    std::array<bool, 1024> coded{};
    for (size_t q = 0; q < 4; ++q) {
        for (size_t i = 0; i < codec::kBlockSize; ++i) coded[codec::data_pos(q, i)] = true;
        for (size_t i = 0; i < codec::kCodeSize; ++i) coded[codec::code_pos(q, i)] = true;
        for (size_t i = 0; i < codec::or_length(q); ++i) coded[codec::or_pos(q, i)] = true;
    }
    std::vector<unsigned> out;
    for (unsigned i = 2; i < 1020; ++i)
        if (!coded[i]) out.push_back(i);
    return out;
}

// The format attribute lets the compiler check the arguments against the format string. Results
// longer than 255 characters are cut off by vsnprintf.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    (void)std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// The lines the repair prints, by number.
const std::string L619 = "CryptoDecryptGetDataFlag,619 ";
const std::string L655 = "CryptoDecryptGetDataFlag,655 ";
const std::string L1289 = "kqrepaeir_zum3,1289";
const std::string L1239 = "kqcombine_increase, 1239 Crypto Data Repair OK......";
const std::string L1422 = "CryptoDirectGetFlashData, 1422 0x00 or 0xff......";
const std::string L1459 = "CryptoDirectGetFlashData, 1459 CryptoDecryptGetDataFlag get error......";
const std::string L1495 = "CryptoDirectGetFlashData,1495";
const std::string L1554 = "CryptoDirectGetFlashData, 1554 Crypto Data Repair Succseful!";
const std::string L1594 = "CryptoDirectGetFlashData, 1594 Crypto Data badly damaged,CryptoDataRepair failed!";
const std::string L1607 =
    "CryptoDirectGetFlashData, 1607 Crypto Code Data No destruction,Include Old Data and OR Data.";
const std::string kTimeoutLine = "sig_timeout, 74 sig_timeout!!......\n";

// Line 533 for record byte r whose data copy now holds d and OR copy s.
std::string l533(int r, unsigned d, unsigned s) {
    // The restored value comes first in decimal, the OR copy after it in hex. d must be the stored
    // data byte, which equals the record byte except in the MAC field, record bytes 4 to 9, where
    // an offset is added before storing.
    return fmt("CryptoDecrypt_OR_Check,533 tmpval=%d buf[%d]=%x", static_cast<int>(d ^ codec::kOrMask),
               static_cast<int>(or_at(r)), s);
}
// value is the undamaged record byte: the search is expected to report the corrected byte, masked,
// not the damaged one it read.
std::string l1298(int r, unsigned value) {
    return fmt("kqrepaeir_zum3,1298,pDatactx->off=%d,pDatactx->data=%x", entry_off(r),
               value ^ codec::kOrMask);
}

// Empty lines inside the output are kept, a final newline adds no empty line, and a last piece
// without a newline still counts as a line.
Lines split(const std::string& out) {
    Lines lines;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    if (start < out.size()) lines.push_back(out.substr(start));
    return lines;
}

// Matches the search's lists of entry numbers, such as "1\t3\t". An empty line is refused
// explicitly, since find_first_not_of finds nothing in it either.
bool is_entry_line(const std::string& l) {
    return !l.empty() && l.find_first_not_of("0123456789\t") == std::string::npos;
}
bool starts(const std::string& l, const char* prefix) { return l.rfind(prefix, 0) == 0; }
// The decoder's own lines, printed by the checks the repair runs.
bool is_check_line(const std::string& l) {
    // The comma in these prefixes matters: without it "CryptoDecrypt" would also match the 619 and
    // 655 lines, and "CryptoDecrypt_OR" the 533 line, which key_lines must keep.
    return starts(l, "CryptoDecrypt,") || starts(l, "CryptoDecrypt_MD5,") ||
           starts(l, "CryptoDecrypt_CRC,") || starts(l, "CryptoDecrypt_OR,");
}

// Every line but the decoder's, which have their own tests.
Lines key_lines(const Lines& all) {
    Lines out;
    for (const auto& l : all)
        if (!is_check_line(l)) out.push_back(l);
    return out;
}

struct Outcome {
    int result;
    Record record;
    Flags flags;
    Lines lines;
};

// Runs the repair on buffers filled with kSentinel, so that a buffer the repair leaves alone can
// be told from one it wrote zeros or 0xFF to. Standard output is captured around the call and cut
// into lines.
Outcome repair(const Image& img) {
    Outcome o{};
    o.record.fill(kSentinel);
    o.flags.fill(kSentinel);
    ::testing::internal::CaptureStdout();
    o.result = CryptoDirectGetFlashData(img.data(), o.record.data(), o.flags.data());
    (void)std::fflush(stdout);
    o.lines = split(::testing::internal::GetCapturedStdout());
    return o;
}

// Flags with the bits of the given record bytes clear; quarter 3's bytes
// without an OR copy also clear when its MD5 code failed.
Flags flags_with_clear(std::initializer_list<int> bytes, bool q3_failed = false) {
    Flags f;
    f.fill(0xFF);
    // One bit stands for one record byte, lowest bit first. Byte 33 clears bit 1 of flag byte 4,
    // leaving 0xFD, and byte 47 clears bit 7 of flag byte 5, leaving 0x7F.
    for (int b : bytes) f[static_cast<size_t>(b / 8)] &= static_cast<unsigned char>(~(1u << (b % 8)));
    // Flag bytes 13 to 15 cover record bytes 104 to 127. Quarter 3's first eight, 96 to 103, sit
    // in flag byte 12 and keep their own bits because they have OR copies.
    if (q3_failed) f[13] = f[14] = f[15] = 0;
    return f;
}

// One kind of damage and what must come of it. The expected values are functions so that they can
// be worked out from the undamaged record, which the test passes in after the damage has been done
// to the image alone.
struct Recipe {
    const char* name;
    std::function<void(Image&)> damage;
    int result;
    std::function<Record(Record)> record;  // from the undamaged record
    std::function<Flags()> flags;
    std::function<Lines(const Record&)> lines;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name on a failure;
// without it the parameter would be shown as raw bytes.
void PrintTo(const Recipe& r, std::ostream* os) { *os << r.name; }

Record same(Record r) { return r; }
std::function<Record(Record)> with_flipped(std::initializer_list<int> bytes) {
    // The list is copied into a vector because the returned function outlives the array behind the
    // initializer_list.
    std::vector<int> v(bytes);
    return [v](Record r) {
        for (int b : v) r[static_cast<size_t>(b)] ^= kFlip;
        return r;
    };
}
// Changes the data copy and leaves the OR copy intact, which is what lets the repair find the
// byte. Flipping the same byte twice restores it.
void flip_record(Image& img, int r) { img[data_at(r)] ^= kFlip; }
// The OR copy that encoding stores for a record byte outside the MAC field. MAC bytes get their
// offset added before the mask, so this does not hold for record bytes 4 to 9.
unsigned char or_of(const Record& rec, int r) {
    return static_cast<unsigned char>(rec[static_cast<size_t>(r)] ^ codec::kOrMask);
}

// NOLINTNEXTLINE(readability-function-size): a table of recipes, one entry a line
std::vector<Recipe> recipes() {
    std::vector<Recipe> t;
    t.push_back({"fill bytes only",
                 [](Image& img) {
                     // Record bytes take up indexes 0 to 31 of a 64-byte block. Damage to indexes
                     // 32 to 63 must give no entries, hence no 1495 line and no search.
                     for (size_t q = 0; q < 4; ++q)
                         for (size_t i = 32; i < 64; ++i) img[codec::stored_data_pos(q, i)] ^= 0xFF;
                 },
                 0, same, [] { return flags_with_clear({}); },
                 [](const Record&) {
                     return Lines{L619, L1607};
                 }});
    t.push_back({"three record bytes of quarter 1",
                 [](Image& img) {
                     for (int r : {33, 47, 62}) flip_record(img, r);
                 },
                 0, same,
                 [] {
                     return flags_with_clear({33, 47, 62});
                 },
                 [](const Record& rec) {
                     Lines l{L619};
                     for (int r : {33, 47, 62}) l.push_back(l533(r, rec[r] ^ kFlip, or_of(rec, r)));
                     // The search begins with the largest combination. Restoring all three bytes
                     // at once passes the check, so a single entry line is expected.
                     l.insert(l.end(), {L1495, "1\t2\t3\t", L1239, L1554});
                     return l;
                 }});
    // Record byte 116 has no OR copy, so it is found through quarter 3's failed code and the
    // single-byte search. Its flag is cleared together with the others of bytes 104 to 127, not by
    // its own bit.
    t.push_back({"one byte of quarter 3 beyond its first eight", [](Image& img) { flip_record(img, 116); }, 0,
                 same, [] { return flags_with_clear({}, true); },
                 [](const Record& rec) {
                     return Lines{L619, L655, L1289, l1298(116, rec[116]), L1459, L1495, "1\t", L1239, L1554};
                 }});
    // Byte 101 does have an OR copy. Two entries are expected for this one damaged byte, against
    // one for byte 116, and no 533 line appears; applying both entries together must still pass.
    t.push_back({"one of quarter 3's first eight", [](Image& img) { flip_record(img, 101); }, 0, same,
                 [] { return flags_with_clear({101}, true); },
                 [](const Record& rec) {
                     return Lines{L619,     L655,  L1289, l1298(101, rec[101]), L1459, L1495,
                                  "1\t2\t", L1239, L1554};
                 }});
    t.push_back({"two bytes of quarter 3 beyond its first eight",
                 [](Image& img) {
                     flip_record(img, 110);
                     flip_record(img, 123);
                 },
                 0, with_flipped({110, 123}), [] { return flags_with_clear({}, true); },
                 [](const Record&) {
                     return Lines{L619, L655, L1459, L1607};
                 }});
    // Entries restore data bytes, not codes, so quarter 2 goes on failing after byte 2 is
    // corrected. The expected record therefore holds byte 2 as read, not the correction that was
    // tried.
    t.push_back({"quarter 2's code and a byte of quarter 0",
                 [](Image& img) {
                     img[codec::code_pos(2, 3)] ^= kFlip;
                     flip_record(img, 2);
                 },
                 -1, with_flipped({2}), [] { return flags_with_clear({2}); },
                 [](const Record& rec) {
                     return Lines{L619, l533(2, rec[2] ^ kFlip, or_of(rec, 2)), L1495, "1\t", L1594};
                 }});
    t.push_back(
        {"a byte with its OR copy",
         [](Image& img) {
             flip_record(img, 42);
             // The OR copy gets a different change from the data copy. With the same change both
             // copies would agree again and the comparison would find nothing. Here the value
             // rebuilt from the OR copy is off by 0x33, so the test of entry 1 fails.
             img[or_at(42)] ^= 0x33;
         },
         -1, with_flipped({42}), [] { return flags_with_clear({42}); },
         [](const Record& rec) {
             return Lines{L619, l533(42, rec[42] ^ kFlip, or_of(rec, 42) ^ 0x33), L1495, "1\t", L1594};
         }});
    t.push_back({"magic, image CRC and filler only",
                 [](Image& img) {
                     img[0] ^= kFlip;
                     img[1] ^= kFlip;
                     for (unsigned i = 1020; i < 1024; ++i) img[i] ^= kFlip;
                     for (unsigned pos : filler_positions()) img[pos] ^= kFlip;
                 },
                 0, same, [] { return flags_with_clear({}); },
                 [](const Record&) {
                     return Lines{L619, L1607};
                 }});
    t.push_back({"all quarter blocks 0xFF",
                 [](Image& img) {
                     for (size_t q = 0; q < 4; ++q)
                         for (size_t i = 0; i < 64; ++i) img[codec::stored_data_pos(q, i)] = 0xFF;
                 },
                 -1,
                 [](Record) {
                     Record r;
                     r.fill(0xFF);
                     // The MAC bytes are handed out with their offsets taken off, so even a blank
                     // image does not read as 0xFF in record bytes 4 to 9.
                     for (size_t i = 0; i < 6; ++i)
                         r[4 + i] = static_cast<unsigned char>(0xFF - codec::kMacOffsets[i]);
                     return r;
                 },
                 [] {
                     Flags f;
                     f.fill(kSentinel);
                     return f;
                 },
                 [](const Record&) { return Lines{L1422}; }});
    // Counted before the MAC offsets come off, so the MAC bytes read back
    // as 0x00 minus their offsets.
    t.push_back({"all quarter blocks 0x00",
                 [](Image& img) {
                     for (size_t q = 0; q < 4; ++q)
                         for (size_t i = 0; i < 64; ++i) img[codec::stored_data_pos(q, i)] = 0x00;
                 },
                 -1,
                 [](Record) {
                     Record r{};
                     for (size_t i = 0; i < 6; ++i)
                         r[4 + i] = static_cast<unsigned char>(0x100 - codec::kMacOffsets[i]);
                     return r;
                 },
                 [] {
                     Flags f;
                     f.fill(kSentinel);
                     return f;
                 },
                 [](const Record&) { return Lines{L1422}; }});
    // Every test fails on quarter 2's code, so the whole order shows.
    t.push_back({"search order of three entries",
                 [](Image& img) {
                     for (int r : {33, 47, 62}) flip_record(img, r);
                     img[codec::code_pos(2, 0)] ^= kFlip;
                 },
                 -1, with_flipped({33, 47, 62}),
                 [] {
                     return flags_with_clear({33, 47, 62});
                 },
                 [](const Record& rec) {
                     Lines l{L619};
                     for (int r : {33, 47, 62}) l.push_back(l533(r, rec[r] ^ kFlip, or_of(rec, r)));
                     // Larger combinations come first, and those of equal size in ascending order
                     // of entry numbers. Three entries give 2^3 - 1 = 7 tests before the failure
                     // line.
                     l.insert(l.end(),
                              {L1495, "1\t2\t3\t", "1\t2\t", "1\t3\t", "2\t3\t", "1\t", "2\t", "3\t", L1594});
                     return l;
                 }});
    return t;
}

class Repair : public ::testing::TestWithParam<Recipe> {};

TEST_P(Repair, ResultRecordFlagsAndLines) {
    const Recipe& c = GetParam();
    const Record rec = sample_record();
    Image img = encode(rec);
    c.damage(img);
    // A copy taken after the damage, to show below that the repair wrote nothing into the image it
    // was given.
    const Image given = img;

    const Outcome o = repair(img);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.record, c.record(rec));
    EXPECT_EQ(o.flags, c.flags());
    EXPECT_EQ(key_lines(o.lines), c.lines(rec));
    EXPECT_EQ(img, given) << "the caller's image is only read";

    // Each test of the search prints its entry numbers, then runs the full
    // block check once.
    size_t tests = 0;
    size_t checks = 0;
    for (const auto& l : o.lines) {
        // Counts over the unfiltered lines, since key_lines drops the 565 line. For recipes
        // without a search both counts must be 0.
        tests += is_entry_line(l);
        checks += l == "CryptoDecrypt,565 or_sel=1";
    }
    EXPECT_EQ(checks, tests);
}

INSTANTIATE_TEST_SUITE_P(Recipes, Repair, ::testing::ValuesIn(recipes()),
                         [](const ::testing::TestParamInfo<Recipe>& info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs distinct names, so two recipe names must not differ in
                             // punctuation alone. The cast keeps isalnum defined for negative char
                             // values.
                             std::string n;
                             for (const char* s = info.param.name; *s; ++s)
                                 n += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
                             return n;
                         });

// Bytes 1, 40 and 70 are found through their OR copies and 120 through the single-byte search, and
// one combined test restores them together. With 99 and 100 damaged as well, quarter 3 has more
// than one wrong byte and the whole repair fails.
TEST(Repair, CorrectionsFromEveryQuarterCombine) {
    const Record rec = sample_record();
    Image img = encode(rec);
    for (int r : {1, 40, 70, 99, 100, 120}) flip_record(img, r);  // quarters 0-2, two of quarter 3
    const Outcome o = repair(img);
    EXPECT_EQ(o.result, -1) << "the single-byte search sees all three damaged bytes of quarter 3";
    img = encode(rec);
    for (int r : {1, 40, 70, 120}) flip_record(img, r);
    const Outcome ok = repair(img);
    ASSERT_EQ(ok.result, 0);
    EXPECT_EQ(ok.record, rec);
    EXPECT_EQ(ok.flags, flags_with_clear({1, 40, 70}, true));
}

// ---- Time limit and the host's SIGALRM ----

// Arms a short interval in place of the repair's limit, so a time-out takes
// a few milliseconds; every other alarm (the host's) is the real one.
class ShortAlarmBoard : public varnik::platform::Board {
public:
    // Installing happens in the constructor and removal in the destructor, so the board must stay
    // in scope for as long as the repair runs.
    explicit ShortAlarmBoard(long usec) : usec_(usec) { varnik::platform::install_board(this); }
    ~ShortAlarmBoard() override { varnik::platform::install_board(nullptr); }
    unsigned alarm(unsigned seconds) override {
        // The repair's alarm is recognised by its number of seconds alone. The host's alarm in
        // these tests must therefore use another value, such as the fixture's 100.
        if (seconds != varnik::maintenance::kRepairTimeLimitSeconds) return ::alarm(seconds);
        itimerval t{};
        itimerval old{};
        // The interval part stays zero, so the timer fires once. tv_usec must stay below 1000000
        // or setitimer rejects it.
        t.it_value.tv_usec = usec_;
        setitimer(ITIMER_REAL, &t, &old);
        // Answers as alarm does, with the seconds left on the timer that was replaced, rounded to
        // the nearest: 99 s and 700000 us give 100. The repair needs this to put the host's alarm
        // back.
        return static_cast<unsigned>(old.it_value.tv_sec + (old.it_value.tv_usec >= 500000 ? 1 : 0));
    }

private:
    long usec_;
};

// volatile sig_atomic_t is the type a signal handler may write while the interrupted code reads
// it.
volatile sig_atomic_t host_alarms = 0;
void host_handler(int) { host_alarms = host_alarms + 1; }

// A host that owns SIGALRM: its handler installed, its alarm pending.
class HostAlarm : public ::testing::Test {
protected:
    void SetUp() override {
        host_alarms = 0;
        struct sigaction sa {};
        sa.sa_handler = host_handler;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGALRM, &sa, &saved_), 0);
        ::alarm(100);
    }
    // The alarm is cancelled before the old handler returns. In the other order a late SIGALRM
    // could meet the default action, which ends the process.
    void TearDown() override {
        ::alarm(0);
        sigaction(SIGALRM, &saved_, nullptr);
    }
    // Reading the remaining time with alarm(0) also cancels the alarm, so this works once per
    // test. The lower bound of 95 leaves five seconds for the repair itself.
    void expect_host_state_back() {
        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGALRM, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, &host_handler);
        const unsigned left = ::alarm(0);
        EXPECT_GE(left, 95u);
        EXPECT_LE(left, 100u);
        EXPECT_EQ(host_alarms, 0) << "the repair's own alarm reached the host";
    }
    struct sigaction saved_ {};
};

// 32 entries of quarter 1 that no combination can fix: 2^32 - 1 tests.
Image hopeless_image(const Record& rec) {
    Image img = encode(rec);
    for (int r = 32; r < 64; ++r) flip_record(img, r);
    // The 32 flips in quarter 1 could be undone from their OR copies. The damaged code of quarter
    // 2 is what makes every combination fail.
    img[codec::code_pos(2, 0)] ^= kFlip;
    return img;
}

TEST_F(HostAlarm, TimeOutEndsTheSearchAndGivesSigalrmBack) {
    ShortAlarmBoard board(20000);
    const Record rec = sample_record();
    const Outcome o = repair(hopeless_image(rec));
    EXPECT_EQ(o.result, -1);
    // A search cut short must leave no half-applied combination behind: the record comes back with
    // all 32 flips exactly as the image held them.
    Record as_read = rec;
    for (int r = 32; r < 64; ++r) as_read[static_cast<size_t>(r)] ^= kFlip;
    EXPECT_EQ(o.record, as_read);

    // The handler's line goes past the buffered stream, so it may land inside
    // a line the stream had only partly written.
    std::string out;
    // The lines are joined again because the time-out text ends in a newline and may start in the
    // middle of a line, where comparing whole lines would miss it.
    for (const auto& l : o.lines) out += l + "\n";
    const size_t at = out.find(kTimeoutLine);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out.find(kTimeoutLine, at + 1), std::string::npos) << "one time-out line";
    ASSERT_FALSE(o.lines.empty());
    EXPECT_EQ(o.lines.back(), L1594);
    // The failure line must come after the time-out line, which shows that the repair returned to
    // its normal ending and was not left from inside the handler.
    EXPECT_GT(out.rfind(L1594), at);
    expect_host_state_back();
}

// A host that blocks SIGALRM never lets the alarm arrive: the deadline on
// the monotonic clock ends the search all the same, with the same line. The
// search runs in a child under a bound, so a search without the deadline
// shows as a hung child, not a hung test.
class ShortDeadlineBoard : public varnik::platform::Board {
public:
    ShortDeadlineBoard() { varnik::platform::install_board(this); }
    ~ShortDeadlineBoard() override { varnik::platform::install_board(nullptr); }
    uint64_t alarm_second_ns() const override {
        // Shrinks a second so that the whole limit comes to about 20 ms. With a limit of 120, a
        // second is 166666 ns and the total 19999920 ns.
        return 20000000u / varnik::maintenance::kRepairTimeLimitSeconds;
    }
};

TEST_F(HostAlarm, DeadlineEndsTheSearchWhenSigalrmIsBlocked) {
    auto r = varnik::testing::run_host_within(60, [] {
        ShortDeadlineBoard board;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGALRM);
        // The mask is changed in the child, so SIGALRM stays deliverable in the test process and
        // for later tests.
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        const Outcome o = repair(hopeless_image(sample_record()));
        std::string out;
        for (const auto& l : o.lines) out += l + "\n";
        // The verdict travels as the exit code, 0 for success. back() is reached only once the
        // time-out line has been found, so the list is not empty there.
        return o.result == -1 && out.find(kTimeoutLine) != std::string::npos && o.lines.back() == L1594 ? 0
                                                                                                        : 1;
    });
    EXPECT_FALSE(r.hung) << "the search ran on without its alarm";
    EXPECT_EQ(r.result.exit_code, 0) << r.result.out.substr(0, 2000);
}

TEST_F(HostAlarm, SuccessfulRepairGivesSigalrmBack) {
    const Record rec = sample_record();
    Image img = encode(rec);
    flip_record(img, 40);
    const Outcome o = repair(img);  // the production alarm: 120 s armed, then cancelled
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.record, rec);
    expect_host_state_back();
}

TEST(RepairAlarm, NoHostAlarmStaysNoAlarm) {
    const Record rec = sample_record();
    Image img = encode(rec);
    flip_record(img, 40);
    // Clears the ground as well as checking it: an alarm left pending by an earlier test would
    // make the final check meaningless.
    ASSERT_EQ(::alarm(0), 0u);
    EXPECT_EQ(repair(img).result, 0);
    EXPECT_EQ(::alarm(0), 0u) << "the repair's alarm is cancelled and none is invented";
}

// ---- Outside a repair ----

TEST(RepairState, ExportedStepsOutsideARepairOnlyCheckAndPrint) {
    const Record rec = sample_record();
    Image img = encode(rec);
    flip_record(img, 40);   // quarter 1, found by the OR comparison
    flip_record(img, 116);  // quarter 3, found by the single-byte search
    // flip_record uses stored positions, while CryptoDecryptGetDataFlag is called directly on an
    // image in decoding order. The swap therefore has to follow the damage.
    codec::swap_exchange(img.data());

    ::testing::internal::CaptureStdout();
    const int r = CryptoDecryptGetDataFlag(img.data());
    const Lines lines = key_lines(split(::testing::internal::GetCapturedStdout()));
    EXPECT_EQ(r, -1);
    // Both kinds of finding are printed, yet no 1495 line and no entry numbers follow: the search
    // belongs to the full repair.
    EXPECT_EQ(lines,
              (Lines{L619, l533(40, rec[40] ^ kFlip, or_of(rec, 40)), L655, L1289, l1298(116, rec[116])}));

    // No base image, no list: nothing to test, nothing written.
    int arr[2] = {1, 2};
    int result[2] = {-7, -7};
    ::testing::internal::CaptureStdout();
    kqcombine_increase(arr, 0, result, 2, 2, 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result[0], -7);
    EXPECT_EQ(result[1], -7);

    // A repair afterwards starts from nothing the calls above could have left.
    Image again = encode(rec);
    flip_record(again, 40);
    const Outcome o = repair(again);
    EXPECT_EQ(o.result, 0);
    // The entry is numbered 1, so the findings of the direct call above did not stay in the list
    // and shift the count.
    EXPECT_EQ(key_lines(o.lines),
              (Lines{L619, l533(40, rec[40] ^ kFlip, or_of(rec, 40)), L1495, "1\t", L1239, L1554}));
}

// ---- MAC readers ----

TEST(MacReaders, DataCopyAndOrCopyBeforeAndAfterDamage) {
    const Record rec = sample_record();
    const std::string mac_line =
        fmt("%x, %x, %x, %x, %x, %x mac: ", rec[4], rec[5], rec[6], rec[7], rec[8], rec[9]);
    unsigned at_buf[6];
    // Builds the OR copies of the MAC bytes as stored: add the offset, wrap to a byte, then apply
    // the mask. The cast has to come before the XOR, or a carry past 255 would remain in the
    // printed value.
    for (size_t i = 0; i < 6; ++i)
        at_buf[i] = static_cast<unsigned char>(rec[4 + i] + codec::kMacOffsets[i]) ^ codec::kOrMask;
    const std::string at_line = fmt("%x, %x, %x, %x, %x, %x at_buf: ", at_buf[0], at_buf[1], at_buf[2],
                                    at_buf[3], at_buf[4], at_buf[5]);
    const std::array<unsigned char, 6> mac{rec[4], rec[5], rec[6], rec[7], rec[8], rec[9]};

    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "after damage to MAC byte 2" : "undamaged");
        Image img = encode(rec);
        // Record byte 6 is MAC byte 2. Its OR copy is untouched, so the second reader must give
        // the same bytes and the same two lines in both rounds.
        if (damaged) flip_record(img, 6);
        std::array<unsigned char, 6> m1{};
        std::array<unsigned char, 6> m2{};
        m1.fill(kSentinel);
        m2.fill(kSentinel);
        ::testing::internal::CaptureStdout();
        CryptoDirectGetMac(img.data(), m1.data());
        const std::string quiet = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        CryptoDirectGetMac2(img.data(), m2.data());
        const Lines lines = split(::testing::internal::GetCapturedStdout());

        auto expected1 = mac;
        if (damaged) {
            // The flip hits the stored byte, offset included, so the result is not simply the MAC
            // byte XOR kFlip. With an offset of 8 for illustration, 0xB0 is stored as 0xB8, flips
            // to 0xE2 and reads back as 0xDA, not 0xEA.
            const unsigned char stored = static_cast<unsigned char>(rec[6] + codec::kMacOffsets[2]) ^ kFlip;
            expected1[2] = static_cast<unsigned char>(stored - codec::kMacOffsets[2]);
        }
        EXPECT_EQ(m1, expected1);
        EXPECT_EQ(quiet, "");
        // The second reader takes the MAC from the OR copy, so damage to the data copy does not
        // reach it. Neither reader reports the disagreement between the copies.
        EXPECT_EQ(m2, mac);
        EXPECT_EQ(lines, (Lines{at_line, mac_line}));
    }
}

}  // namespace
