// SPDX-License-Identifier: MIT
// Rebuilding the record from a record image that no longer decodes.
//
// An image carries more than the record: a check code per quarter block, an
// OR copy of quarters 0 to 2 whole and of quarter 3's first eight bytes, and
// fill bytes that are fixed values. The repair rewrites the fill bytes from
// the fill table, then collects corrections: for each quarter whose check
// code fails, every record byte that disagrees with its OR copy becomes a
// damage entry (set the byte from the OR copy), and when quarter 3's MD5 code
// fails a search over every single-byte change of quarter 3 may add one more.
// The corrections are then tried in combination, all at once first, then
// every smaller set in lexicographic order, and the first image that passes
// the full block check wins. Nothing is trusted that the full block check has
// not passed, so a damaged check code or OR copy makes the repair fail and the
// caller gets the record as read. The search can take up to 2^n - 1 tests, so
// an alarm bounds it, and a deadline on the monotonic clock when the alarm
// cannot arrive (the host blocks SIGALRM); the host's SIGALRM disposition and
// its interval timer are put back when the repair returns.
//
// A test costs far less than its full block check would from scratch: the
// search keeps what the check last found for each quarter and computes a
// quarter's check again only when one of the bytes it reads has changed
// (and carries the CRC codes along byte by byte), and it writes the lines
// the check would print into a large buffer that goes to standard output in
// big writes, in the same order. The single-byte search hashes its
// candidates several at a time (codec/md5_multi.h).
//
// The repair state is file-static: one repair at a time per process.
#include "maintenance/repair.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "codec/crc32.h"
#include "codec/image.h"
#include "codec/md5_multi.h"
#include "platform/platform.h"
#include "varnik/varnik.h"

namespace {

namespace codec = varnik::codec;
using varnik::maintenance::kMaxDamageEntries;

// ---- Repair state: meaningful only while CryptoDirectGetFlashData runs ----

LinkList p = nullptr;                       // damage list
int g_at = 0;                               // entries added, next insert position
unsigned char* g_cryptodataflag = nullptr;  // damage flags while they are collected
unsigned char* g_cryptodata = nullptr;      // base image of the size being searched
int g_sucflag = 0;                          // a combination passed
volatile sig_atomic_t g_timeoutflag = 0;    // the repair's alarm went off

constexpr char kRepairFn[] = "CryptoDirectGetFlashData";
constexpr size_t kImage = codec::kImageSize;

// Damage collection adds entries and flags only while a repair has set up
// both; a call from outside a repair still checks and prints.
bool collecting() { return p != nullptr && g_cryptodataflag != nullptr; }

void append_entry(const KQ_DATA_CTX& entry) {
    if (InsertLinklist(p, g_at, &entry) == 0) ++g_at;
}

void release_list() {
    ClearLinklist(p);
    DestroyLinklist(p);
    p = nullptr;
}

// Record bytes from the data copies of an image in decoding order.
void read_out(const unsigned char* image, unsigned char record[codec::kRecordSize]) {
    for (size_t q = 0; q < codec::kQuarters; ++q)
        std::memcpy(record + codec::kBlockRecordBytes * q, image + codec::data_pos(q, 0),
                    codec::kBlockRecordBytes);
    for (size_t i = 0; i < codec::kMacOffsets.size(); ++i)
        record[4 + i] = static_cast<unsigned char>(record[4 + i] - codec::kMacOffsets[i]);
}

// ---- The search's output ----

// Every test prints its line of entry numbers and the full block check's
// lines: over a hundred bytes a test, millions of tests. They collect here
// and go to standard output in large writes. The stream is flushed before
// the search's first byte goes in, and this buffer is written out before
// anyone prints through the stream again (at the end of each search call)
// and before the time-out line, so standard output receives the bytes, in
// their order, that printing line by line would give.
class SearchOutput {
public:
    static constexpr size_t kCapacity = size_t{1} << 16;

    // Room for n more bytes (n well below the capacity), made by writing out
    // what is held when needed; commit() then takes what was written there.
    char* room(size_t n) {
        if (len_ + n > kCapacity) flush();
        return buf_ + len_;
    }
    void commit(const char* end) { len_ = static_cast<size_t>(end - buf_); }

    // Writes out what is held. A failed write loses the bytes, as the
    // stream would.
    void flush() {
        const int fd = ::fileno(stdout);
        size_t done = 0;
        while (done < len_) {
            const ssize_t n = ::write(fd, buf_ + done, len_ - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        len_ = 0;
    }

private:
    size_t len_ = 0;
    char buf_[kCapacity];
};

SearchOutput g_search_out;

template <size_t N>
char* put_text(char* out, const char (&text)[N]) {
    std::memcpy(out, text, N - 1);
    return out + N - 1;
}

// ---- Time limit ----

// Formatted in advance: the handler may only make async-signal-safe calls.
constexpr char kTimeoutLine[] = "sig_timeout, 74 sig_timeout!!......\n";

void sig_timeout(int /*signal*/) {
    const int saved_errno = errno;
    g_timeoutflag = 1;
    if (::write(STDOUT_FILENO, kTimeoutLine, sizeof kTimeoutLine - 1) < 0) {
        // Nothing can be done about a lost line inside a handler.
    }
    errno = saved_errno;
}

// The search's deadline on the monotonic clock, checked every few thousand
// tests: it holds when the host blocks SIGALRM and the alarm never arrives.
timespec g_deadline{};
unsigned g_tests = 0;
constexpr unsigned kDeadlineEvery = 4096;

bool past(const timespec& t) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec >= t.tv_nsec);
}

// Counts a test; once the deadline has passed it ends the search as the
// alarm would, with the alarm's line (unless the alarm was first).
void count_test() {
    if (++g_tests % kDeadlineEvery != 0 || g_deadline.tv_sec == 0 || !past(g_deadline)) return;
    varnik::platform::board().alarm(0);
    if (g_timeoutflag == 1) return;
    (void)std::fflush(stdout);
    g_search_out.flush();
    sig_timeout(0);
}

constexpr uint64_t kNsPerSecond = varnik::platform::kNanosecondsPerSecond;
constexpr uint64_t kUsPerSecond = 1000000;

timespec add_ns(timespec t, uint64_t ns) {
    const uint64_t total = static_cast<uint64_t>(t.tv_nsec) + ns;
    t.tv_sec += static_cast<time_t>(total / kNsPerSecond);
    t.tv_nsec = static_cast<long>(total % kNsPerSecond);
    return t;
}

uint64_t to_us(const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * kUsPerSecond + static_cast<uint64_t>(t.tv_usec);
}

timeval from_us(uint64_t us) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(us / kUsPerSecond);
    t.tv_usec = static_cast<suseconds_t>(us % kUsPerSecond);
    return t;
}

// The repair's alarm. SIGALRM and the real-time timer belong to the whole
// process, so the host's handler and its timer are put back when the repair
// returns: the interval as it was, the value less the time the repair took
// (a timer that would have fired meanwhile fires at once), never lost.
class RepairAlarm {
public:
    // Installs the handler and arms the alarm and the deadline; false when
    // the handler cannot be installed (nothing is armed then).
    bool start() {
        struct sigaction action {};
        action.sa_handler = sig_timeout;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (sigaction(SIGALRM, &action, &host_action_) != 0) return false;
        installed_ = true;
        auto& board = varnik::platform::board();
        have_host_timer_ = board.get_interval_timer(&host_timer_) == 0;
        clock_gettime(CLOCK_MONOTONIC, &started_);
        g_tests = 0;
        g_deadline = add_ns(started_, board.alarm_second_ns() * varnik::maintenance::kRepairTimeLimitSeconds);
        board.alarm(varnik::maintenance::kRepairTimeLimitSeconds);
        return true;
    }

    // Cancels the alarm and gives SIGALRM and the timer back to the host.
    void stop() {
        if (!installed_) return;
        installed_ = false;
        g_deadline = timespec{};
        auto& board = varnik::platform::board();
        board.alarm(0);  // before the host handler returns
        sigaction(SIGALRM, &host_action_, nullptr);
        if (!have_host_timer_ || (host_timer_.it_value.tv_sec == 0 && host_timer_.it_value.tv_usec == 0))
            return;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t spent_us = (now.tv_sec - started_.tv_sec) * static_cast<int64_t>(kUsPerSecond) +
                                 (now.tv_nsec - started_.tv_nsec) / 1000;
        const uint64_t value = to_us(host_timer_.it_value);
        itimerval back = host_timer_;
        back.it_value = from_us(spent_us >= 0 && static_cast<uint64_t>(spent_us) < value
                                    ? value - static_cast<uint64_t>(spent_us)
                                    : 1);
        board.set_interval_timer(&back);
    }

    ~RepairAlarm() { stop(); }

private:
    struct sigaction host_action_ {};
    itimerval host_timer_{};
    bool have_host_timer_ = false;
    timespec started_{};
    bool installed_ = false;
};

// ---- Combination search ----

// "N\t" for every entry number a repair can hand out, so a test's line is
// made by copying, not by a printf per number.
struct Label {
    char text[4];
    uint8_t len;
};
static_assert(kMaxDamageEntries < 1000, "an entry number has at most three digits");
constexpr std::array<Label, kMaxDamageEntries + 1> make_labels() {
    std::array<Label, kMaxDamageEntries + 1> labels{};
    for (int v = 1; v <= kMaxDamageEntries; ++v) {
        Label& l = labels[static_cast<size_t>(v)];
        int n = 0;
        if (v >= 100) l.text[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) l.text[n++] = static_cast<char>('0' + v / 10 % 10);
        l.text[n++] = static_cast<char>('0' + v % 10);
        l.text[n++] = '\t';
        l.len = static_cast<uint8_t>(n);
    }
    return labels;
}
constexpr auto kLabels = make_labels();

// One entry ready to apply: the byte at off becomes value.
struct Fix {
    uint16_t off;
    uint8_t value;
};

constexpr int kLabelMax = 12;  // "-2147483648\t"
constexpr int kLineSize = kMaxDamageEntries * kLabelMax + 8;
// The most one test prints: its line, the full block check's lines and the
// success line.
constexpr size_t kTestOutputMax = kLineSize + 256;

// Which quarter's checks read an image position (its data copy, its check
// code and its OR copy; nothing reads the rest), and for a data-copy byte
// its place in the block. A change of the byte is carried along without a
// branch on which quarter reads it: a position no quarter reads points at
// a spare slot (kNoQuarter).
constexpr uint8_t kNoQuarter = 4;
constexpr uint8_t kNotInBlock = 0xFF;
struct Reader {
    uint8_t quarter;
    uint8_t block_index;
    uint8_t md5_quarter;  // quarter, when it is MD5-coded
    uint8_t crc_quarter;  // quarter, for a byte of a CRC-coded quarter's block
    uint8_t crc_row;      // block_index, for a byte of a CRC-coded quarter's block
    uint8_t tweak_add;    // what the tweak adds to the byte (CRC-coded blocks)
};
constexpr std::array<Reader, kImage> make_readers() {
    std::array<Reader, kImage> readers{};
    for (auto& r : readers) r = {kNoQuarter, kNotInBlock, kNoQuarter, kNoQuarter, 0, 0};
    for (size_t q = 0; q < codec::kQuarters; ++q) {
        const auto quarter = static_cast<uint8_t>(q);
        const uint8_t md5 = codec::uses_md5(q) ? quarter : kNoQuarter;
        const codec::Tweak tweak = codec::kTweaks[q];
        for (size_t i = 0; i < codec::kBlockSize; ++i) {
            const auto index = static_cast<uint8_t>(i);
            readers[codec::data_pos(q, i)] =
                md5 != kNoQuarter ? Reader{quarter, index, md5, kNoQuarter, 0, 0}
                                  : Reader{quarter, index, md5,
                                           quarter, index, i == tweak.index ? tweak.addend : uint8_t{0}};
        }
        for (size_t i = 0; i < codec::kCodeSize; ++i)
            readers[codec::code_pos(q, i)] = {quarter, kNotInBlock, md5, kNoQuarter, 0, 0};
        for (size_t i = 0; i < codec::or_length(q); ++i)
            readers[codec::or_pos(q, i)] = {quarter, kNotInBlock, md5, kNoQuarter, 0, 0};
    }
    return readers;
}
constexpr auto kReaders = make_readers();

// The CRC-32 is linear: for two blocks of the same length, the CRC of one is
// the CRC of the other XOR the register that the difference of the two alone
// leaves (starting from 0, no final complement). A quarter block's CRC code
// is therefore carried along as bytes change: kCrcChange[i][h][x] is that
// register for a difference of nibble x (low nibble for h = 0, high for 1)
// at block byte i.
constexpr uint32_t kCrcPolynomial = codec::kCrc32PolyReflected;
constexpr uint32_t crc_step(uint32_t r) {
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ kCrcPolynomial : r >> 1;
    return r;
}
constexpr uint32_t kNibbleValues = 16;
constexpr unsigned kLowNibble = kNibbleValues - 1;
using CrcChange = std::array<std::array<std::array<uint32_t, kNibbleValues>, 2>, codec::kBlockSize>;
constexpr CrcChange make_crc_change() {
    CrcChange t{};
    for (size_t i = 0; i < codec::kBlockSize; ++i) {
        for (uint32_t h = 0; h < 2; ++h) {
            for (uint32_t x = 0; x < kNibbleValues; ++x) {
                uint32_t r = crc_step(x << (4 * h));
                for (size_t j = i + 1; j < codec::kBlockSize; ++j) r = crc_step(r);
                t[i][h][x] = r;
            }
        }
    }
    return t;
}
alignas(64) constexpr CrcChange kCrcChange = make_crc_change();

// What the full block check last found for one quarter, kept until one of
// the bytes it reads changes: most tests change one quarter only, and the
// other quarters' codes need not be computed again. A failed code's lines
// are made from the quarter's bytes (and carried CRC) each time they print.
// The flags are in one byte: it is written and read whole, and a read of more bytes
// than the last write left would wait for that write to land.
using QuarterMemo = uint8_t;
constexpr QuarterMemo kCodeKnown = 1;
constexpr QuarterMemo kCodeOk = 2;
constexpr QuarterMemo kOrKnown = 4;
constexpr QuarterMemo kOrOk = 8;

// The most digests hashed ahead at once: the widest multi-message path.
constexpr size_t kAheadMax = 32;

// What the walk ahead (AheadWalk) does for an entry: the cell it sets, and
// to what. Cells 0 to 63 are the quarter's block, kIgnoredCell takes bytes
// the walk does not follow, and the cells from kFirstBeforeCell on are the
// entries' distinct bytes in the quarters checked before it.
struct WalkStep {
    uint8_t cell;
    uint8_t value;
};
constexpr uint8_t kIgnoredCell = codec::kBlockSize;
constexpr uint8_t kFirstBeforeCell = kIgnoredCell + 1;
constexpr int kCells = kFirstBeforeCell + kMaxDamageEntries;
constexpr uint8_t kNoCell = 0xFF;  // an entry the walk cannot follow
static_assert(kCells <= kNoCell);

struct Search {
    const int* arr;
    int* result;
    int count;
    int listed;  // entries in fixes (the damage list's first ones)
    Fix fixes[kMaxDamageEntries];
    // Per MD5-coded quarter, per search position (index into arr).
    WalkStep walk_step[codec::kQuarters][kMaxDamageEntries];
    bool walk_before[codec::kQuarters];  // some entry lies in a quarter checked before it
    int walk_cells[codec::kQuarters];    // cells in use
    uint16_t walk_cell_off[codec::kQuarters][kMaxDamageEntries];  // image byte of each cell before it
    // Per level, the byte its entry replaced in the test image.
    unsigned char level_saved[kMaxDamageEntries];
    int prefix[kMaxDamageEntries + 1];       // line length before the level's number
    QuarterMemo memo[codec::kQuarters + 1];  // and a spare (Reader)
    uint32_t crc[codec::kQuarters];          // CRC-32 of the tweaked block (CRC-coded quarters)
    int top;         // the highest level this search chooses, remaining - 1 of its call
    uint64_t tests;  // tests begun, the one under way included
    // Digests of the MD5-coded quarter ahead_q's block for the tests numbered
    // ahead_test[ahead_pos..ahead_len), hashed side by side ahead of them.
    size_t ahead_q;
    size_t ahead_len;
    size_t ahead_pos;
    uint64_t ahead_test[kAheadMax];
    unsigned char ahead_digest[kAheadMax][16];
    const unsigned char* ahead_blocks[kAheadMax];                         // ahead_block's rows
    alignas(64) unsigned char ahead_block[kAheadMax][codec::kBlockSize];  // tweaked
    alignas(64) unsigned char base[kImage];  // the image before any level of this search
    alignas(64) unsigned char image[kImage];
    char line[kLineSize];
};

int put_label(char* line, int pos, int number) {
    if (number >= 1 && number <= kMaxDamageEntries) {
        const Label& l = kLabels[static_cast<size_t>(number)];
        std::memcpy(line + pos, l.text, sizeof l.text);
        return pos + l.len;
    }
    char* end = std::to_chars(line + pos, line + pos + kLabelMax - 1, number).ptr;
    *end = '\t';
    return static_cast<int>(end - line) + 1;
}

Fix to_fix(const KQ_DATA_CTX& e) {
    return {static_cast<uint16_t>(e.off), static_cast<uint8_t>(e.data ^ codec::kOrMask)};
}

// Entry number (1-based) to its correction; false as GetLinklist fails.
bool fetch(const Search& s, int number, Fix& out) {
    const int index = number - 1;
    if (index >= 0 && index < s.listed) {
        out = s.fixes[index];
        return true;
    }
    KQ_DATA_CTX e;
    if (GetLinklist(p, index, &e) != 0) return false;
    out = to_fix(e);
    return true;
}

// Sets a byte of the test image. The quarter that reads it must be checked
// again, but only when the byte really changes; its CRC follows the change.
void set_byte(Search& s, unsigned off, unsigned char value) {
    const unsigned char old = s.image[off];
    if (old == value) return;
    s.image[off] = value;
    const Reader r = kReaders[off];
    s.memo[r.quarter] = 0;
    if (r.crc_quarter == kNoQuarter) return;
    // The difference of the tweaked bytes, which differ from these only at
    // the tweak index.
    const unsigned diff =
        static_cast<unsigned char>(old + r.tweak_add) ^ static_cast<unsigned char>(value + r.tweak_add);
    const auto& change = kCrcChange[r.crc_row];
    s.crc[r.crc_quarter] ^= change[0][diff & kLowNibble] ^ change[1][diff >> 4];
}

// The CRC of each CRC-coded quarter's tweaked block, from scratch.
void compute_crcs(Search& s) {
    for (size_t q = 0; q < codec::kQuarters; ++q) {
        if (codec::uses_md5(q)) continue;
        unsigned char tweaked[codec::kBlockSize];
        codec::tweak_block(q, s.image + codec::data_pos(q, 0), tweaked);
        s.crc[q] = kqcrc32(0, tweaked, codec::kBlockSize);
    }
}

// The first n bytes of a line, read in words none of which reaches past
// them: the bytes after them may have been written just now, and a read
// that takes in bytes still on their way waits for them to land.
char* put_prefix(char* out, const char* line, int n) {
    if (n >= 16) {
        for (int k = 0; k < n - 16; k += 16) std::memcpy(out + k, line + k, 16);
        std::memcpy(out + n - 16, line + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(out, line, 8);
        std::memcpy(out + n - 8, line + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(out, line, 4);
        std::memcpy(out + n - 4, line + n - 4, 4);
    } else {
        for (int k = 0; k < n; ++k) out[k] = line[k];
    }
    return out + n;
}

// v in lowercase hexadecimal without leading zeros, as "%x" prints it. All
// eight digits are made at once, one to a byte, and written as one word:
// the eight bytes from out must be free.
char* put_hex(char* out, uint32_t v) {
    // The low half of every 32-, 16- and 8-bit lane, and 1 in every byte.
    constexpr uint64_t kLow16Of32 = 0x0000FFFF0000FFFFu;
    constexpr uint64_t kLow8Of16 = 0x00FF00FF00FF00FFu;
    constexpr uint64_t kLow4Of8 = 0x0F0F0F0F0F0F0F0Fu;
    constexpr uint64_t kEveryByte = 0x0101010101010101u;
    const int digits = v == 0 ? 1 : (35 - __builtin_clz(v)) / 4;
    uint64_t x = v;  // nibble i to byte i
    x = (x | x << 16) & kLow16Of32;
    x = (x | x << 8) & kLow8Of16;
    x = (x | x << 4) & kLow4Of8;
    const uint64_t letters = ((x + 6 * kEveryByte) >> 4) & kEveryByte;  // nibbles of 10 up
    x += '0' * kEveryByte + letters * ('a' - '0' - 10);
    // The digits that print to the top, the most significant one first.
    x = __builtin_bswap64(x << (8 * (8 - digits)));
    std::memcpy(out, &x, sizeof x);
    return out + digits;
}

// A test whose entries change an MD5-coded quarter's block must hash it,
// and so must many of the tests that follow it: the last levels' loops are
// short (two tests on average), so the tests to hash together are found by
// walking the search's order ahead of it from the test under way. A later
// test is hashed with it when an entry changed its block since the test
// before it (what was known of the quarter no longer holds) and the
// quarters checked before this one read the same bytes as in the test under
// way (which passed them, so it will pass them too). Each test still looks
// at its own digest in its own turn, in the search's order, so what is
// printed and which test passes first do not change; a guess that misses
// costs a hash, or a test hashed alone, nothing more.
//
// The walk follows only what it needs, in cells (WalkStep): the quarter's
// block and the entries' bytes in the quarters before it, the latter only
// when there are any (Before). A level keeps the search's choice, and the
// byte its entry replaced, until the walk first moves it.
template <bool Before>
class AheadWalk {
public:
    AheadWalk(const Search& s, size_t q) : s_(s), steps_(s.walk_step[q]), last_(s.count - 1) {
        std::memcpy(cells_, s.image + codec::data_pos(q, 0), codec::kBlockSize);
        if constexpr (Before) {
            for (int c = kFirstBeforeCell; c < s.walk_cells[q]; ++c)
                cells_[c] = ref_[c] = s.image[s.walk_cell_off[q][c - kFirstBeforeCell]];
        }
    }

    // Moves to the next test of the search; false when there is none, or
    // when it has an entry this walk cannot follow (a failed fetch ends the
    // search's level there).
    bool next() {
        int j = 0;
        for (;; ++j) {
            if (j > moved_) {
                if (j > s_.top) return false;
                // Taken over from the search as it stands in the test under way.
                chosen_[j] = s_.result[j];
                saved_[j] = s_.level_saved[j];
                cell_[j] = steps_[chosen_[j]].cell;
                if (cell_[j] == kNoCell) return false;
                moved_ = j;
            }
            if (chosen_[j] < last_ - j) break;
        }
        for (int level = 0; level <= j; ++level) put(cell_[level], saved_[level]);
        int c = ++chosen_[j];
        for (int level = j;; --level) {
            const WalkStep step = steps_[c];
            if (step.cell == kNoCell) return false;
            cell_[level] = step.cell;
            saved_[level] = cells_[step.cell];
            put(step.cell, step.value);
            if (level == 0) return true;
            chosen_[level - 1] = ++c;
        }
    }

    // An entry changed the block since the last call.
    bool changed() {
        const bool c = changed_ != 0;
        changed_ = 0;
        return c;
    }
    // The quarters before q read the same bytes as in the test under way.
    bool same_before() const { return differ_ == 0; }
    const unsigned char* block() const { return cells_; }

private:
    void put(unsigned cell, unsigned char value) {
        const unsigned char old = cells_[cell];
        cells_[cell] = value;
        changed_ |= (old ^ value) & -static_cast<unsigned>(cell < codec::kBlockSize);
        if constexpr (Before) {
            // Counts the bytes that differ from the test under way.
            if (cell >= kFirstBeforeCell) differ_ += (value != ref_[cell]) - (old != ref_[cell]);
        }
    }

    const Search& s_;
    const WalkStep* const steps_;
    const int last_;
    unsigned changed_ = 0;
    int moved_ = -1;  // levels up to this one are the walk's own
    int differ_ = 0;
    // Per level, written before they are read.
    int chosen_[kMaxDamageEntries];
    uint8_t cell_[kMaxDamageEntries];
    unsigned char saved_[kMaxDamageEntries];
    alignas(64) unsigned char cells_[kCells];
    unsigned char ref_[Before ? kCells : 1];  // the cells in the test under way
};

// How far the walk looks for tests to hash, in tests per lane.
constexpr int kAheadTestsPerLane = 4;

// Hashes quarter q's block for the test under way and for the coming tests
// that will want it, as many as the multi-message path takes in one pass.
template <bool Before>
void hash_ahead_with(Search& s, size_t q) {
    const size_t lanes = codec::md5_multi_path().lanes;
    const size_t want = lanes < kAheadMax ? lanes : kAheadMax;
    const codec::Tweak tweak = codec::kTweaks[q];
    s.ahead_q = q;
    s.ahead_pos = 0;
    s.ahead_len = 0;
    auto add = [&](const unsigned char* block, uint64_t test) {
        const size_t k = s.ahead_len++;
        std::memcpy(s.ahead_block[k], block, codec::kBlockSize);
        s.ahead_block[k][tweak.index] = static_cast<unsigned char>(block[tweak.index] + tweak.addend);
        s.ahead_test[k] = test;
    };
    add(s.image + codec::data_pos(q, 0), s.tests);
    if (want > 1 && s.count <= kMaxDamageEntries) {
        AheadWalk<Before> walk(s, q);
        uint64_t test = s.tests;
        for (size_t looked = 0; s.ahead_len < want && looked < want * kAheadTestsPerLane && walk.next();
             ++looked) {
            ++test;
            if (walk.changed() && walk.same_before()) add(walk.block(), test);
        }
    }
    codec::md5_blocks64(s.ahead_blocks, s.ahead_len, s.ahead_digest);
}

__attribute__((noinline)) void hash_ahead(Search& s, size_t q) {
    if (s.walk_before[q])
        hash_ahead_with<true>(s, q);
    else
        hash_ahead_with<false>(s, q);
}

// What the walk ahead does for each entry the search can choose, for each
// MD5-coded quarter: a block byte, a byte of a quarter before it (one cell
// per distinct byte), or nothing it follows.
void prepare_walk(Search& s, int start) {
    for (size_t q = 0; q < codec::kQuarters; ++q) {
        if (!codec::uses_md5(q)) continue;
        s.walk_before[q] = false;
        int cells = kFirstBeforeCell;
        const int end = s.count < kMaxDamageEntries ? s.count : kMaxDamageEntries;
        for (int i = 0; i < kMaxDamageEntries; ++i) s.walk_step[q][i] = {kNoCell, 0};
        for (int i = start < 0 ? 0 : start; i < end; ++i) {
            const int index = s.arr[i] - 1;
            if (index < 0 || index >= s.listed) continue;
            const Fix f = s.fixes[index];
            const Reader r = kReaders[f.off];
            int cell = kIgnoredCell;
            if (r.quarter == q && r.block_index != kNotInBlock) {
                cell = r.block_index;
            } else if (r.quarter < q) {
                cell = kFirstBeforeCell;
                while (cell < cells && s.walk_cell_off[q][cell - kFirstBeforeCell] != f.off) ++cell;
                if (cell == cells) s.walk_cell_off[q][cells++ - kFirstBeforeCell] = f.off;
                s.walk_before[q] = true;
            }
            s.walk_step[q][i] = {static_cast<uint8_t>(cell), f.value};
        }
        s.walk_cells[q] = cells;
    }
}

// Quarter q's digest for the test under way, hashed ahead or now with the
// coming tests'; null outside a test.
const unsigned char* digest_ahead(Search& s, size_t q) {
    if (s.tests == 0) return nullptr;
    if (s.ahead_q == q) {
        while (s.ahead_pos < s.ahead_len && s.ahead_test[s.ahead_pos] < s.tests) ++s.ahead_pos;
        if (s.ahead_pos < s.ahead_len && s.ahead_test[s.ahead_pos] == s.tests)
            return s.ahead_digest[s.ahead_pos];
    }
    hash_ahead(s, q);
    return s.ahead_digest[0];
}

// The lines CryptoDecrypt_MD5 or CryptoDecrypt_CRC and CryptoDecrypt print
// when quarter q's check code fails.
char* put_code_failure(char* out, const Search& s, size_t q) {
    if (codec::uses_md5(q))
        return q == 0 ? put_text(out, "CryptoDecrypt_MD5,259\nCryptoDecrypt,570\n")
                      : put_text(out, "CryptoDecrypt_MD5,274\nCryptoDecrypt,594\n");
    out = q == 1 ? put_text(out, "CryptoDecrypt_CRC,387,crc = ")
                 : put_text(out, "CryptoDecrypt_CRC,406,crc = ");
    out = put_hex(out, s.crc[q]);
    out = put_text(out, ",crc_in=");
    out = put_hex(out, codec::load_le32(s.image + codec::code_pos(q, 0)));
    return q == 1 ? put_text(out, "\nCryptoDecrypt,578\n") : put_text(out, "\nCryptoDecrypt,586\n");
}

// Quarter q's check code against its tweaked block, as CryptoDecrypt_MD5 and
// CryptoDecrypt_CRC compare them.
void check_code(Search& s, size_t q) {
    const unsigned char* code = s.image + codec::code_pos(q, 0);
    bool ok;
    if (codec::uses_md5(q)) {
        const unsigned char* digest = digest_ahead(s, q);
        unsigned char own[16];
        if (digest == nullptr) {
            unsigned char tweaked[codec::kBlockSize];
            codec::tweak_block(q, s.image + codec::data_pos(q, 0), tweaked);
            KQ_MD5_CTX ctx;
            KQ_MD5_Init(&ctx);
            KQ_MD5_Update(&ctx, tweaked, codec::kBlockSize);
            KQ_MD5_Final(own, &ctx);
            digest = own;
        }
        ok = std::memcmp(digest, code, codec::kCodeSize) == 0;
    } else {
        ok = s.crc[q] == codec::load_le32(code);
    }
    s.memo[q] = static_cast<QuarterMemo>((s.memo[q] & (kOrKnown | kOrOk)) | kCodeKnown | (ok ? kCodeOk : 0));
}

// Quarter q's OR copy against its tweaked block, as CryptoDecrypt_OR does.
void check_or(Search& s, size_t q) {
    unsigned char tweaked[codec::kBlockSize];
    codec::tweak_block(q, s.image + codec::data_pos(q, 0), tweaked);
    const unsigned char* orc = s.image + codec::or_pos(q, 0);
    bool ok = true;
    for (size_t i = 0; i < codec::or_length(q); ++i) ok &= (tweaked[i] ^ codec::kOrMask) == orc[i];
    s.memo[q] = static_cast<QuarterMemo>((s.memo[q] & (kCodeKnown | kCodeOk)) | kOrKnown | (ok ? kOrOk : 0));
}

// The full block check CryptoDecrypt(test image, 1) with its lines, from what
// is known of each quarter: the codes of quarters 0 to 3, then their OR
// copies, up to the first failure.
bool full_block_check(Search& s, char*& out) {
    out = put_text(out, "CryptoDecrypt,565 or_sel=1\n");
    for (size_t q = 0; q < codec::kQuarters; ++q) {
        if (!(s.memo[q] & kCodeKnown)) check_code(s, q);
        if (!(s.memo[q] & kCodeOk)) {
            out = put_code_failure(out, s, q);
            return false;
        }
    }
    for (size_t q = 0; q < codec::kQuarters; ++q) {
        if (!(s.memo[q] & kOrKnown)) check_or(s, q);
        if (!(s.memo[q] & kOrOk)) {
            out = q == 3 ? put_text(out, "CryptoDecrypt_OR,439\nCryptoDecrypt,605\n")
                         : put_text(out, "CryptoDecrypt_OR,461\nCryptoDecrypt,605\n");
            return false;
        }
    }
    return true;
}

// What is known of the MD5-coded quarter that reads image byte off, kept
// while the byte changes to value for a test or for the levels below: once
// it is put back the quarter's bytes are the same again, and so is what its
// checks found. A CRC-coded quarter's checks cost too little to keep.
// Nothing to keep keeps the spare's.
struct KeptMemo {
    uint8_t quarter;
    QuarterMemo memo;
};
KeptMemo keep_memo(const Search& s, unsigned off, unsigned char value) {
    const uint8_t q = s.image[off] == value ? kNoQuarter : kReaders[off].md5_quarter;
    return {q, s.memo[q]};
}
void put_back(Search& s, unsigned off, unsigned char saved, const KeptMemo& k) {
    set_byte(s, off, saved);
    s.memo[k.quarter] = k.memo;
}

// One level of the search, choosing result[remaining - 1]. s.image holds the
// base image with the entries of the levels above applied in ascending order
// (a later entry for the same byte overrides an earlier one); each level sets
// its byte, goes down, and puts the byte back, so a test costs no image copy.
// bad counts entries above that could not be fetched: the tests below them
// print their line and end the level as a failed fetch does.
void search_level(Search& s, int start, int remaining, int bad) {
    if (g_timeoutflag == 1 || g_sucflag == 1) return;
    const int line_pos = s.prefix[remaining];
    for (int i = start; i <= s.count - remaining; ++i) {
        if (g_timeoutflag == 1) return;
        s.result[remaining - 1] = i;
        const int number = s.arr[i];
        Fix fix{};
        const bool fetched = fetch(s, number, fix);
        if (remaining > 1) {
            s.prefix[remaining - 1] = put_label(s.line, line_pos, number);
            const unsigned char saved = s.image[fix.off];
            s.level_saved[remaining - 1] = saved;
            const KeptMemo kept = keep_memo(s, fix.off, fetched ? fix.value : saved);
            if (fetched) set_byte(s, fix.off, fix.value);
            search_level(s, i + 1, remaining - 1, bad + (fetched ? 0 : 1));
            put_back(s, fix.off, saved, kept);
            continue;
        }
        count_test();
        ++s.tests;
        // The levels above as they wrote it, this level's number straight
        // where it goes.
        char* out = put_prefix(g_search_out.room(kTestOutputMax), s.line, line_pos);
        out += put_label(out, 0, number);
        *out++ = '\n';
        if (!fetched || bad > 0) {
            g_search_out.commit(put_text(out, "kqcombine_increase, 1224 GetLinklist failed!\n"));
            return;
        }
        const unsigned char saved = s.image[fix.off];
        s.level_saved[0] = saved;
        const KeptMemo kept = keep_memo(s, fix.off, fix.value);
        set_byte(s, fix.off, fix.value);
        if (full_block_check(s, out)) {
            g_sucflag = 1;
            std::memcpy(g_cryptodata, s.image, kImage);
            g_search_out.commit(put_text(out, "kqcombine_increase, 1239 Crypto Data Repair OK......\n"));
            return;
        }
        g_search_out.commit(out);
        g_sucflag = 0;
        put_back(s, fix.off, saved, kept);
    }
}

}  // namespace

// ---- Exported: MAC readers ----

void CryptoDirectGetMac(const unsigned char image[1024], unsigned char mac[6]) {
    codec::image_mac(image, mac);
}

void CryptoDirectGetMac2(const unsigned char image[1024], unsigned char mac[6]) {
    unsigned b[6];
    for (size_t i = 0; i < 6; ++i) b[i] = image[codec::or_pos(0, 4 + i)];
    std::printf("%x, %x, %x, %x, %x, %x at_buf: \n", b[0], b[1], b[2], b[3], b[4], b[5]);
    for (size_t i = 0; i < 6; ++i)
        mac[i] = static_cast<unsigned char>((b[i] ^ codec::kOrMask) - codec::kMacOffsets[i]);
    std::printf("%x, %x, %x, %x, %x, %x mac: \n", unsigned{mac[0]}, unsigned{mac[1]}, unsigned{mac[2]},
                unsigned{mac[3]}, unsigned{mac[4]}, unsigned{mac[5]});
}

// ---- Exported: damage collection ----

namespace {

// Lines of the damage collection's messages, printed after the function's
// name.
constexpr int kGetDataFlagLine = 619;
constexpr int kQuarter3FailedLine = 655;  // quarter 3's MD5 code fails
constexpr int kOrDiffersLine = 533;       // a record byte and its OR copy disagree
constexpr int kByteFoundLine = 1289;      // the single-byte search's find
constexpr int kByteEntryLine = 1298;      // and the entry it makes

}  // namespace

int CryptoDecryptGetDataFlag(const unsigned char image[1024]) {
    std::printf("%s,%d \n", "CryptoDecryptGetDataFlag", kGetDataFlagLine);
    alignas(64) unsigned char copy[kImage];
    std::memcpy(copy, image, kImage);
    if (CryptoDecrypt_MD5(copy, 0) != 0) CryptoDecrypt_OR_Check(0, copy);
    if (CryptoDecrypt_CRC(copy, 1) != 0) CryptoDecrypt_OR_Check(1, copy);
    if (CryptoDecrypt_CRC(copy, 2) != 0) CryptoDecrypt_OR_Check(2, copy);
    if (CryptoDecrypt_MD5(copy, 3) != 0) {
        std::printf("%s,%d \n", "CryptoDecryptGetDataFlag", kQuarter3FailedLine);
        CryptoDecrypt_OR_Check(3, copy);
        kqrepaeir_zum3(copy);
        return -1;
    }
    return 0;
}

void CryptoDecrypt_OR_Check(int quarter, const unsigned char image[1024]) {
    if (quarter < 0 || quarter > 3) return;
    const size_t q = static_cast<size_t>(quarter);
    const bool keep = collecting();
    // Quarter 3's OR copy covers only its first eight record bytes.
    const size_t compared = q == 3 ? codec::or_length(3) : codec::kBlockRecordBytes;
    unsigned char bitmap[16] = {};
    for (size_t j = 0; j < compared; ++j) {
        const unsigned d = image[codec::data_pos(q, j)];
        const unsigned e = d ^ codec::kOrMask;
        const unsigned s = image[codec::or_pos(q, j)];
        if (e == s) {
            bitmap[4 * q + j / 8] |= static_cast<unsigned char>(1u << (j % 8));
            continue;
        }
        if (q != 3)
            std::printf("%s,%d tmpval=%d buf[%d]=%x\n", "CryptoDecrypt_OR_Check", kOrDiffersLine,
                        static_cast<int>(e), static_cast<int>(codec::or_pos(q, j)), s);
        if (keep) {
            KQ_DATA_CTX entry{};
            entry.orig = d;
            entry.off = static_cast<int32_t>(codec::data_pos(q, j));
            entry.data = s;
            entry.oroff = static_cast<int32_t>(codec::or_pos(q, j));
            append_entry(entry);
        }
    }
    if (keep) std::memcpy(g_cryptodataflag + 4 * q, bitmap + 4 * q, 4);
}

void kqrepaeir_zum3(const unsigned char image[1024]) {
    const codec::Tweak tweak = codec::kTweaks[3];
    const unsigned char* code = image + codec::code_pos(3, 0);
    // The candidates are kept tweaked; a change of the tweaked byte itself is
    // tweaked after the replacement, as the check does. They are hashed a
    // batch of values at a time, several side by side (md5_multi.h), and
    // looked at in ascending order, so the first match is the one a search
    // of one candidate at a time would find.
    constexpr unsigned kBatch = 32;
    static_assert(256 % kBatch == 0);
    alignas(64) unsigned char cands[kBatch][codec::kBlockSize];
    const unsigned char* blocks[kBatch];
    unsigned char digests[kBatch][16];
    unsigned char base[codec::kBlockSize];
    codec::tweak_block(3, image + codec::data_pos(3, 0), base);
    for (unsigned b = 0; b < kBatch; ++b) {
        std::memcpy(cands[b], base, sizeof base);
        blocks[b] = cands[b];
    }
    for (unsigned k = 0; k < codec::kBlockSize; ++k) {
        const unsigned add = k == tweak.index ? tweak.addend : 0;
        for (unsigned first = 0; first < 256; first += kBatch) {
            for (unsigned b = 0; b < kBatch; ++b) cands[b][k] = static_cast<unsigned char>(first + b + add);
            codec::md5_blocks64(blocks, kBatch, digests);
            for (unsigned b = 0; b < kBatch; ++b) {
                if (std::memcmp(digests[b], code, codec::kCodeSize) != 0) continue;
                const unsigned v = first + b;
                std::printf("%s,%d\n", "kqrepaeir_zum3", kByteFoundLine);
                KQ_DATA_CTX entry{};
                entry.orig = v;
                entry.off = static_cast<int32_t>(codec::data_pos(3, k));
                entry.data = v ^ codec::kOrMask;
                entry.oroff = entry.off;  // no OR copy supplied it: the entry names its own byte
                if (collecting()) append_entry(entry);
                std::printf("%s,%d,pDatactx->off=%d,pDatactx->data=%x\n", "kqrepaeir_zum3", kByteEntryLine,
                            entry.off, entry.data);
                return;
            }
        }
        for (unsigned b = 0; b < kBatch; ++b) cands[b][k] = base[k];
    }
}

// ---- Exported: combination search ----

void kqcombine_increase(const int* arr, int start, int* result, int remaining, int size, int count) {
    if (g_timeoutflag == 1 || g_sucflag == 1) return;
    // Only a repair's search has a base image and a list to test against.
    if (p == nullptr || g_cryptodata == nullptr) return;
    if (arr == nullptr || result == nullptr || remaining < 1 || size < remaining || size > kMaxDamageEntries)
        return;

    Search s;
    s.arr = arr;
    s.result = result;
    s.count = count;
    s.listed = 0;
    for (const KQ_LINK_NODE* node = p->next; node != nullptr && s.listed < kMaxDamageEntries;
         node = node->next)
        s.fixes[s.listed++] = to_fix(node->data);
    for (size_t k = 0; k < kAheadMax; ++k) s.ahead_blocks[k] = s.ahead_block[k];
    std::memcpy(s.image, g_cryptodata, kImage);
    for (auto& m : s.memo) m = 0;
    s.top = remaining - 1;
    prepare_walk(s, start);
    s.tests = 0;
    s.ahead_q = codec::kQuarters;
    s.ahead_len = 0;
    s.ahead_pos = 0;

    // Entries a caller already chose for the levels above this one.
    int pos = 0;
    int bad = 0;
    for (int j = size - 1; j >= remaining; --j) {
        const int number = arr[result[j]];
        pos = put_label(s.line, pos, number);
        Fix fix{};
        if (fetch(s, number, fix))
            s.image[fix.off] = fix.value;
        else
            ++bad;
    }
    s.prefix[remaining] = pos;
    std::memcpy(s.base, s.image, kImage);
    compute_crcs(s);

    // What was printed before goes out first; the search's own lines follow
    // in its buffer and are all written out before it returns.
    (void)std::fflush(stdout);
    search_level(s, start, remaining, bad);
    g_search_out.flush();
}

// ---- Exported: the repair ----

namespace {

// Lines of the repair's messages, printed after kRepairFn.
constexpr int kBlankRecordLine = 1422;
constexpr int kNoListLine = 1431;
constexpr int kNoFlagsLine = 1446;
constexpr int kCollectErrorLine = 1459;
constexpr int kNoDamageLine = 1607;
constexpr int kNoEntryArrayLine = 1484;
constexpr int kSearchLine = 1495;
constexpr int kNoResultArrayLine = 1518;
constexpr int kNoBaseImageLine = 1535;
constexpr int kRepairedLine = 1554;
constexpr int kNotRepairedLine = 1594;

// One call of CryptoDirectGetFlashData, in the four states of a repair:
// preparation, collection, search and end. Each of the first three steps
// prints its own lines and answers either nothing, to go on to the next
// step, or the repair's result; the end releases whatever the steps still
// hold, whichever way the repair ended.
class RepairRun {
public:
    // Preparation: a private repair image with the fill bytes put back from
    // the fill table and the MAC exchange undone; the record as read goes to
    // the caller at once, and a record that is all 0x00 or all 0xFF ends the
    // repair.
    std::optional<int> prepare(const unsigned char* image, unsigned char* record) {
        work_ = CreateGeneralData();
        if (work_ == nullptr) return -1;
        std::memcpy(work_, image, kImage);
        for (size_t q = 0; q < codec::kQuarters; ++q)
            for (size_t i = codec::kBlockRecordBytes; i < codec::kBlockSize; ++i)
                work_[codec::stored_data_pos(q, i)] = codec::fill_bytes(q)[i - codec::kBlockRecordBytes];
        codec::swap_exchange(work_);

        int zeros = 0;
        int ones = 0;
        for (size_t q = 0; q < codec::kQuarters; ++q) {
            for (size_t i = 0; i < codec::kBlockRecordBytes; ++i) {
                const unsigned char b = work_[codec::data_pos(q, i)];
                zeros += b == 0x00;
                ones += b == 0xFF;
            }
        }
        read_out(work_, record);
        if (zeros == 128 || ones == 128) {
            std::printf("%s, %d 0x00 or 0xff......\n", kRepairFn, kBlankRecordLine);
            return -1;
        }
        return std::nullopt;
    }

    // Collection: the damage list and the damage flags are filled from the
    // repair image, the flags go to the caller, and the entries are numbered
    // for the search; no entry at all leaves the record as read and ends the
    // repair with 0.
    std::optional<int> collect(unsigned char* flags) {
        p = CreateEmptyLinklist();
        if (p == nullptr) {
            std::printf("%s, %d CreateEmptyLinklist failed......\n", kRepairFn, kNoListLine);
            return -1;
        }
        g_at = 0;
        g_cryptodataflag = static_cast<unsigned char*>(std::malloc(varnik::maintenance::kDamageFlagSize));
        if (g_cryptodataflag == nullptr) {
            std::printf("%s, %d malloc g_cryptodataflag failed......\n", kRepairFn, kNoFlagsLine);
            return -1;
        }
        std::memset(g_cryptodataflag, 0xFF, varnik::maintenance::kDamageFlagSize);

        if (CryptoDecryptGetDataFlag(work_) < 0)
            std::printf("%s, %d CryptoDecryptGetDataFlag get error......\n", kRepairFn, kCollectErrorLine);
        std::memcpy(flags, g_cryptodataflag, varnik::maintenance::kDamageFlagSize);
        std::free(g_cryptodataflag);
        g_cryptodataflag = nullptr;

        n_ = LengthLinklist(p);
        if (n_ < 1) {
            std::printf("%s, %d Crypto Code Data No destruction,Include Old Data and OR Data.\n", kRepairFn,
                        kNoDamageLine);
            return 0;
        }
        arr_ = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(n_)));
        if (arr_ == nullptr) {
            std::printf("%s, %d malloc arr failed......\n", kRepairFn, kNoEntryArrayLine);
            return -1;
        }
        for (int i = 0; i < n_; ++i) arr_[i] = i + 1;
        return std::nullopt;
    }

    // Search: under the alarm, every combination of n entries, then of n - 1,
    // down to the single entries, each size from a fresh copy of the repair
    // image; the first that passes the full block check gives the caller the
    // repaired record and ends the repair with 0, and when none passes (or
    // the time is up) the repair ends with -1.
    int search(unsigned char* record) {
        std::printf("%s,%d\n", kRepairFn, kSearchLine);
        g_timeoutflag = 0;
        if (!alarm_.start()) std::printf("init sig_timeout failed\n");

        for (int k = n_; k >= 1; --k) {
            int* result = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(k)));
            if (result == nullptr) {
                std::printf("%s, %d malloc result failed......\n", kRepairFn, kNoResultArrayLine);
                return -1;
            }
            g_cryptodata = CreateGeneralData();
            if (g_cryptodata == nullptr) {
                std::free(result);
                std::printf("%s, %d malloc g_cryptodata failed......\n", kRepairFn, kNoBaseImageLine);
                return -1;
            }
            std::memcpy(g_cryptodata, work_, kImage);
            kqcombine_increase(arr_, 0, result, k, k, n_);
            std::free(result);
            if (g_sucflag == 1) {
                g_sucflag = 0;
                std::printf("%s, %d Crypto Data Repair Succseful!\n", kRepairFn, kRepairedLine);
                read_out(g_cryptodata, record);
                return 0;
            }
            std::free(g_cryptodata);
            g_cryptodata = nullptr;
        }
        std::printf("%s, %d Crypto Data badly damaged,CryptoDataRepair failed!\n", kRepairFn,
                    kNotRepairedLine);
        return -1;
    }

    // End: the base image, the index array, the damage list and the repair
    // image are released (the repair state is back to nothing) and the alarm
    // is cancelled, giving SIGALRM back to the host.
    void end() {
        std::free(g_cryptodata);
        g_cryptodata = nullptr;
        std::free(g_cryptodataflag);
        g_cryptodataflag = nullptr;
        std::free(arr_);
        arr_ = nullptr;
        if (p != nullptr) release_list();
        std::free(work_);
        work_ = nullptr;
        alarm_.stop();
    }

    ~RepairRun() { end(); }

private:
    unsigned char* work_ = nullptr;
    int* arr_ = nullptr;
    int n_ = 0;
    RepairAlarm alarm_;
};

}  // namespace

int CryptoDirectGetFlashData(const unsigned char image[1024], unsigned char record[128],
                             unsigned char flags[16]) {
    RepairRun run;
    std::optional<int> result = run.prepare(image, record);
    if (!result) result = run.collect(flags);
    if (!result) result = run.search(record);
    run.end();
    return *result;
}
