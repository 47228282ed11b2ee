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

#include "codec/image.h"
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
void read_out(const unsigned char* image, unsigned char record[128]) {
    for (size_t q = 0; q < codec::kQuarters; ++q)
        std::memcpy(record + codec::kBlockRecordBytes * q, image + codec::data_pos(q, 0),
                    codec::kBlockRecordBytes);
    for (size_t i = 0; i < codec::kMacOffsets.size(); ++i)
        record[4 + i] = static_cast<unsigned char>(record[4 + i] - codec::kMacOffsets[i]);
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
    std::fflush(stdout);
    sig_timeout(0);
}

timespec add_ns(timespec t, uint64_t ns) {
    const uint64_t total = static_cast<uint64_t>(t.tv_nsec) + ns;
    t.tv_sec += static_cast<time_t>(total / 1000000000u);
    t.tv_nsec = static_cast<long>(total % 1000000000u);
    return t;
}

uint64_t to_us(const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_usec);
}

timeval from_us(uint64_t us) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(us / 1000000u);
    t.tv_usec = static_cast<suseconds_t>(us % 1000000u);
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
        const int64_t spent_us =
            (now.tv_sec - started_.tv_sec) * 1000000LL + (now.tv_nsec - started_.tv_nsec) / 1000;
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

struct Search {
    const int* arr;
    int* result;
    int count;
    int listed;  // entries in fixes (the damage list's first ones)
    Fix fixes[kMaxDamageEntries];
    int prefix[kMaxDamageEntries + 1];  // line length before the level's number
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
        const int pos = put_label(s.line, line_pos, number);
        Fix fix{};
        const bool fetched = fetch(s, number, fix);
        if (remaining > 1) {
            s.prefix[remaining - 1] = pos;
            const unsigned char saved = s.image[fix.off];
            if (fetched) s.image[fix.off] = fix.value;
            search_level(s, i + 1, remaining - 1, bad + (fetched ? 0 : 1));
            s.image[fix.off] = saved;
            continue;
        }
        count_test();
        s.line[pos] = '\n';
        std::fwrite(s.line, 1, static_cast<size_t>(pos) + 1, stdout);
        if (!fetched || bad > 0) {
            std::printf("%s, %d GetLinklist failed!\n", "kqcombine_increase", 1224);
            return;
        }
        const unsigned char saved = s.image[fix.off];
        s.image[fix.off] = fix.value;
        if (CryptoDecrypt(s.image, 1) == 0) {
            g_sucflag = 1;
            std::memcpy(g_cryptodata, s.image, kImage);
            std::printf("%s, %d Crypto Data Repair OK......\n", "kqcombine_increase", 1239);
            return;
        }
        g_sucflag = 0;
        s.image[fix.off] = saved;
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

int CryptoDecryptGetDataFlag(const unsigned char image[1024]) {
    std::printf("%s,%d \n", "CryptoDecryptGetDataFlag", 619);
    alignas(64) unsigned char copy[kImage];
    std::memcpy(copy, image, kImage);
    if (CryptoDecrypt_MD5(copy, 0) != 0) CryptoDecrypt_OR_Check(0, copy);
    if (CryptoDecrypt_CRC(copy, 1) != 0) CryptoDecrypt_OR_Check(1, copy);
    if (CryptoDecrypt_CRC(copy, 2) != 0) CryptoDecrypt_OR_Check(2, copy);
    if (CryptoDecrypt_MD5(copy, 3) != 0) {
        std::printf("%s,%d \n", "CryptoDecryptGetDataFlag", 655);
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
            std::printf("%s,%d tmpval=%d buf[%d]=%x\n", "CryptoDecrypt_OR_Check", 533, static_cast<int>(e),
                        static_cast<int>(codec::or_pos(q, j)), s);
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
    // The candidate is kept tweaked; a change of the tweaked byte itself is
    // tweaked after the replacement, as the check does.
    unsigned char cand[codec::kBlockSize];
    std::memcpy(cand, image + codec::data_pos(3, 0), sizeof cand);
    cand[tweak.index] = static_cast<unsigned char>(cand[tweak.index] + tweak.addend);
    for (unsigned k = 0; k < codec::kBlockSize; ++k) {
        const unsigned char kept = cand[k];
        const unsigned add = k == tweak.index ? tweak.addend : 0;
        for (unsigned v = 0; v < 256; ++v) {
            cand[k] = static_cast<unsigned char>(v + add);
            KQ_MD5_CTX ctx;
            unsigned char digest[16];
            KQ_MD5_Init(&ctx);
            KQ_MD5_Update(&ctx, cand, sizeof cand);
            KQ_MD5_Final(digest, &ctx);
            if (std::memcmp(digest, code, codec::kCodeSize) != 0) continue;
            std::printf("%s,%d\n", "kqrepaeir_zum3", 1289);
            KQ_DATA_CTX entry{};
            entry.orig = v;
            entry.off = static_cast<int32_t>(codec::data_pos(3, k));
            entry.data = v ^ codec::kOrMask;
            entry.oroff = entry.off;  // no OR copy supplied it: the entry names its own byte
            if (collecting()) append_entry(entry);
            std::printf("%s,%d,pDatactx->off=%d,pDatactx->data=%x\n", "kqrepaeir_zum3", 1298, entry.off,
                        entry.data);
            return;
        }
        cand[k] = kept;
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
    std::memcpy(s.image, g_cryptodata, kImage);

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
    search_level(s, start, remaining, bad);
}

// ---- Exported: the repair ----

int CryptoDirectGetFlashData(const unsigned char image[1024], unsigned char record[128],
                             unsigned char flags[16]) {
    unsigned char* work = CreateGeneralData();
    if (work == nullptr) return -1;
    std::memcpy(work, image, kImage);

    // Fill bytes are fixed values: whatever happened to them, put them back.
    for (size_t q = 0; q < codec::kQuarters; ++q)
        for (size_t i = codec::kBlockRecordBytes; i < codec::kBlockSize; ++i)
            work[codec::stored_data_pos(q, i)] = codec::fill_bytes(q)[i - codec::kBlockRecordBytes];
    codec::swap_exchange(work);

    int zeros = 0;
    int ones = 0;
    for (size_t q = 0; q < codec::kQuarters; ++q) {
        for (size_t i = 0; i < codec::kBlockRecordBytes; ++i) {
            const unsigned char b = work[codec::data_pos(q, i)];
            zeros += b == 0x00;
            ones += b == 0xFF;
        }
    }
    read_out(work, record);
    if (zeros == 128 || ones == 128) {
        std::printf("%s, %d 0x00 or 0xff......\n", kRepairFn, 1422);
        std::free(work);
        return -1;
    }

    p = CreateEmptyLinklist();
    if (p == nullptr) {
        std::printf("%s, %d CreateEmptyLinklist failed......\n", kRepairFn, 1431);
        std::free(work);
        return -1;
    }
    g_at = 0;
    g_cryptodataflag = static_cast<unsigned char*>(std::malloc(16));
    if (g_cryptodataflag == nullptr) {
        release_list();
        std::printf("%s, %d malloc g_cryptodataflag failed......\n", kRepairFn, 1446);
        std::free(work);
        return -1;
    }
    std::memset(g_cryptodataflag, 0xFF, 16);

    if (CryptoDecryptGetDataFlag(work) < 0)
        std::printf("%s, %d CryptoDecryptGetDataFlag get error......\n", kRepairFn, 1459);
    std::memcpy(flags, g_cryptodataflag, 16);
    std::free(g_cryptodataflag);
    g_cryptodataflag = nullptr;

    const int n = LengthLinklist(p);
    if (n < 1) {
        std::printf("%s, %d Crypto Code Data No destruction,Include Old Data and OR Data.\n", kRepairFn,
                    1607);
        release_list();
        std::free(work);
        return 0;
    }
    int* arr = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(n)));
    if (arr == nullptr) {
        release_list();
        std::printf("%s, %d malloc arr failed......\n", kRepairFn, 1484);
        std::free(work);
        return -1;
    }
    for (int i = 0; i < n; ++i) arr[i] = i + 1;

    std::printf("%s,%d\n", kRepairFn, 1495);
    g_timeoutflag = 0;
    RepairAlarm alarm;
    if (!alarm.start()) std::printf("init sig_timeout failed\n");

    for (int k = n; k >= 1; --k) {
        int* result = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(k)));
        if (result == nullptr) {
            std::free(arr);
            release_list();
            std::printf("%s, %d malloc result failed......\n", kRepairFn, 1518);
            std::free(work);
            alarm.stop();
            return -1;
        }
        g_cryptodata = CreateGeneralData();
        if (g_cryptodata == nullptr) {
            std::free(arr);
            std::free(result);
            release_list();
            std::printf("%s, %d malloc g_cryptodata failed......\n", kRepairFn, 1535);
            std::free(work);
            alarm.stop();
            return -1;
        }
        std::memcpy(g_cryptodata, work, kImage);
        kqcombine_increase(arr, 0, result, k, k, n);
        std::free(result);
        if (g_sucflag == 1) {
            g_sucflag = 0;
            std::printf("%s, %d Crypto Data Repair Succseful!\n", kRepairFn, 1554);
            read_out(g_cryptodata, record);
            std::free(g_cryptodata);
            g_cryptodata = nullptr;
            std::free(arr);
            release_list();
            std::free(work);
            alarm.stop();
            return 0;
        }
        std::free(g_cryptodata);
        g_cryptodata = nullptr;
    }

    std::printf("%s, %d Crypto Data badly damaged,CryptoDataRepair failed!\n", kRepairFn, 1594);
    std::free(arr);
    release_list();
    std::free(work);
    alarm.stop();
    return -1;
}
