// SPDX-License-Identifier: MIT
// The library under load: several host processes, each with several threads,
// for a bounded time. Nine threads burn nine different fields (each field has
// one writer), one thread per process writes and reads the extended slot, and
// one per process queries. Afterwards a fresh host finds every field at the
// value last burned into it, the extended slot at the last payload one of the
// writers wrote, and the record image decodes. The counts are printed; the
// test asserts no failed call and some progress, never a duration.
//
// VARNIK_LOAD_SECONDS sets the time each process runs (default 2).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "sandbox/sim_board.h"
#include "support/board_paths.h"
#include "support/host.h"
#include "varnik/varnik.h"

using namespace varnik;
using varnik::testing::Record;
using varnik::testing::run_host;
using varnik::testing::sample_record;

namespace {

constexpr int kProcesses = 3;
constexpr int kBurnersPerProcess = 3;
constexpr int kPayload = 892;
constexpr uint64_t kNorSlot = varnik::testing::kImageSlot;

// One field per burning thread; the query command that answers it.
struct Field {
    int mode;
    int command;
};
constexpr Field kFields[kProcesses * kBurnersPerProcess] = {
    {3, 212}, {4, 213}, {5, 214}, {7, 34}, {8, 215}, {15, 158}, {2, 5}, {11, 118}, {12, 119},
};

// The burn input for value v, and what the field then answers (for the
// six-byte fields, the six bytes).
std::vector<unsigned char> input(int mode, uint32_t v) {
    const unsigned char b3 = static_cast<unsigned char>(v >> 24), b2 = static_cast<unsigned char>(v >> 16),
                        b1 = static_cast<unsigned char>(v >> 8), b0 = static_cast<unsigned char>(v);
    switch (mode) {
        case 3:
        case 4:
            return {b1, b0};
        case 5:
        case 15:
            return {b3, b2, b1, b0};
        case 11:
            return {0, b0};
        case 12:
            return {b0};
        default:
            return {0x02, 0x11, b3, b2, b1, b0};  // a MAC outside the block that start-up migrates
    }
}
uint32_t answer(int mode, uint32_t v) {
    switch (mode) {
        case 3:
        case 4:
            return v & 0xFFFF;
        case 11:
            return v & 0x1F;
        case 12:
            return v & 0x0F;
        default:
            return v;
    }
}

// The value a wide field holds in a stored record (false for the narrow
// fields of modes 11 and 12, whose values wrap): byte places of the burn modes.
bool stored_value(const unsigned char* rec, int mode, uint32_t& v) {
    auto le = [&](int at, int n) {
        uint32_t x = 0;
        for (int i = n - 1; i >= 0; --i) x = x << 8 | rec[at + i];
        return x;
    };
    auto be4 = [&](int at) {
        return uint32_t{rec[at]} << 24 | uint32_t{rec[at + 1]} << 16 | uint32_t{rec[at + 2]} << 8 |
               rec[at + 3];
    };
    switch (mode) {
        case 3:
            v = le(120, 2);
            return true;
        case 4:
            v = le(122, 2);
            return true;
        case 5:
            v = le(124, 4);
            return true;
        case 15:
            v = le(84, 4);
            return true;
        case 7:
            v = be4(20);
            return true;  // identifier block 18-23, the value in its last four bytes
        case 8:
            v = be4(80);
            return true;  // OEM MAC 78-83
        case 2:
            v = be4(6);
            return true;  // MAC 4-9
        default:
            return false;
    }
}

// The payload of writer p's n-th write: its numbers, then a pattern.
std::vector<unsigned char> payload(int p, uint32_t n) {
    std::vector<unsigned char> v(kPayload);
    std::memcpy(v.data(), &p, sizeof p);
    std::memcpy(v.data() + 4, &n, sizeof n);
    for (size_t i = 8; i < v.size(); ++i) v[i] = static_cast<unsigned char>(p * 7 + n + i);
    return v;
}

// Shared by every process (mapped before the fork).
struct Shared {
    std::atomic<uint32_t> last[kProcesses * kBurnersPerProcess];  // last value burned, 0 none
    std::atomic<uint32_t> ext_last[kProcesses];                   // last payload written, 0 none
    std::atomic<uint64_t> burns, ext_writes, ext_reads, queries;
    // How long one burn call took, the wait for the lock included: the
    // longest, and all of them summed.
    std::atomic<uint64_t> longest_burn_us, burn_us;
    std::atomic<uint64_t> failures;
    char failure[256];
};

int load_seconds() {
    const char* s = std::getenv("VARNIK_LOAD_SECONDS");
    int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : 2;
}

void fail(Shared* sh, const char* what) {
    if (sh->failures.fetch_add(1) == 0) (void)std::snprintf(sh->failure, sizeof sh->failure, "%s", what);
}

using Deadline = std::chrono::steady_clock::time_point;

// Burns field f's value up, counting the burns and their times.
void burner(int f, Shared* sh, Deadline deadline) {
    for (uint32_t v = 1; std::chrono::steady_clock::now() < deadline; ++v) {
        auto in = input(kFields[f].mode, v);
        const auto began = std::chrono::steady_clock::now();
        if (CryptoBurnHWID(kFields[f].mode, in.data(), static_cast<int>(in.size())) != 0) {
            fail(sh, "a burn failed");
            return;
        }
        const uint64_t us = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began)
                .count());
        sh->burn_us.fetch_add(us);
        uint64_t longest = sh->longest_burn_us.load();
        while (us > longest && !sh->longest_burn_us.compare_exchange_weak(longest, us)) {
        }
        sh->last[f].store(v);
        sh->burns.fetch_add(1);
    }
}

// Writes process p's numbered payloads into the extended slot and reads the
// slot back after each.
void ext_writer(int p, Shared* sh, Deadline deadline) {
    for (uint32_t n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
        auto out = payload(p, n);
        if (SetHWIDExDateToFlash(out.data(), kPayload) != 0) {
            fail(sh, "an extended-slot write failed");
            return;
        }
        sh->ext_last[p].store(n);
        sh->ext_writes.fetch_add(1);
        // A read never meets a rewrite half done: it takes the block
        // guard for reading, as the writes of every thread and process
        // take it for writing.
        unsigned char back[kPayload];
        if (GetHWIDExDateFromFlash(back, kPayload) != 0) {
            fail(sh, "an extended-slot read failed");
            return;
        }
        uint32_t writer, seq;
        std::memcpy(&writer, back, 4);
        std::memcpy(&seq, back + 4, 4);
        if (writer >= kProcesses ||
            std::memcmp(back, payload(static_cast<int>(writer), seq).data(), kPayload) != 0)
            fail(sh, "an extended-slot read returned no writer's payload");
        sh->ext_reads.fetch_add(1);
    }
}

void querier(Shared* sh, Deadline deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& f : kFields) {
            unsigned char out[12];
            if (get_dvr_hwinfo(f.command, out) != 0) fail(sh, "a query failed");
        }
        sh->queries.fetch_add(uint64_t{kProcesses} * kBurnersPerProcess);
    }
}

// One host process: start-up, then its threads until the deadline.
void host(int p, Shared* sh, Deadline deadline) {
    dvr_info_init();
    std::vector<std::thread> threads;
    for (int t = 0; t < kBurnersPerProcess; ++t)
        threads.emplace_back(burner, p * kBurnersPerProcess + t, sh, deadline);
    threads.emplace_back(ext_writer, p, sh, deadline);
    threads.emplace_back(querier, sh, deadline);
    for (auto& th : threads) th.join();
}

}  // namespace

TEST(Load, ProcessesAndThreadsBurnWriteAndQueryAndLoseNothing) {
    ::testing::internal::CaptureStderr();  // thousands of location and lock-driver lines
    auto board = sandbox::BoardBuilder(sandbox::Medium::nor).ext_gate().protection().build();
    board->set_journal(false);
    const Record start_record = sample_record(7);
    std::vector<uint8_t> image(1024), transport(2176);
    ASSERT_EQ(CryptoEncryptFlashData(start_record.data(), image.data()), 0);
    KqFlashDateEncToServerDate(image.data(), transport.data());
    ASSERT_EQ(
        run_host([&] { return CryptoBurnHWIDActivation(transport.data(), 2176) == 0 ? 0 : 1; }).exit_code, 0);

    auto* sh = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(sh, MAP_FAILED);
    new (sh) Shared{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(load_seconds());
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        (void)std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, 1);
            ::dup2(null, 2);
            varnik::testing::reset_shared_state();
            host(p, sh, deadline);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    // Meanwhile this process watches the stored record: a field may only
    // move forward, never back behind a value its writer had finished
    // burning before the read began.
    // It reads the flash from outside (each device operation of the board is
    // whole), so that it waits for none of the hosts' locks.
    uint64_t watched = 0, regressions = 0;
    ::testing::internal::CaptureStdout();  // the decoder's lines
    while (std::chrono::steady_clock::now() < deadline) {
        uint32_t done[std::size(kFields)];
        for (size_t f = 0; f < std::size(done); ++f) done[f] = sh->last[f].load();
        const std::vector<uint8_t> slot = board->raw_read("/dev/mtd0", kNorSlot, 1024);
        unsigned char rec[128];
        if (CryptoDecryptFlashData(slot.data(), rec) != 0) continue;  // met a rewrite half done
        ++watched;
        for (size_t f = 0; f < std::size(done); ++f) {
            uint32_t stored;
            if (!stored_value(rec, kFields[f].mode, stored)) continue;
            if ((kFields[f].mode == 3 || kFields[f].mode == 4) && done[f] > 0xFFFF) continue;  // wrapped
            if (stored < done[f] && regressions++ == 0) {
                (void)std::snprintf(sh->failure, sizeof sh->failure,
                                    "field of mode %d went back from %u to %u", kFields[f].mode, done[f],
                                    stored);
            }
        }
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(regressions, 0u) << sh->failure << ": a burn was undone";
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a host process ended abnormally";
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sh->failures.load(), 0u) << sh->failure;
    std::printf(
        "load held: %d processes x %d threads for %d s: %llu burns, %llu extended-slot writes, "
        "%llu extended-slot reads, %llu queries, %llu failures\n",
        kProcesses, kBurnersPerProcess + 2, load_seconds(), static_cast<unsigned long long>(sh->burns.load()),
        static_cast<unsigned long long>(sh->ext_writes.load()),
        static_cast<unsigned long long>(sh->ext_reads.load()),
        static_cast<unsigned long long>(sh->queries.load()),
        static_cast<unsigned long long>(sh->failures.load()));
    const uint64_t burns = sh->burns.load();
    std::printf(
        "longest burn %.1f ms, mean burn %.2f ms (the wait for the lock included)\n",
        static_cast<double>(sh->longest_burn_us.load()) / 1000.0,
        burns == 0 ? 0.0 : static_cast<double>(sh->burn_us.load()) / 1000.0 / static_cast<double>(burns));
    std::printf("stored record watched %llu times, %llu fields found gone back\n",
                static_cast<unsigned long long>(watched), static_cast<unsigned long long>(regressions));
    EXPECT_GT(sh->burns.load(), 0u);
    EXPECT_GT(sh->ext_writes.load(), 0u);
    EXPECT_GT(sh->queries.load(), 0u);

    // A fresh host: the image decodes, and every field holds its last value.
    uint32_t last[kProcesses * kBurnersPerProcess];
    for (size_t f = 0; f < std::size(last); ++f) last[f] = sh->last[f].load();
    uint32_t ext_last[kProcesses];
    for (int p = 0; p < kProcesses; ++p) ext_last[p] = sh->ext_last[p].load();
    auto after = run_host([&] {
        dvr_info_init();
        if (g_cryptotype != 2) return 1;
        for (size_t f = 0; f < std::size(last); ++f) {
            if (last[f] == 0) continue;
            unsigned char out[12] = {};
            get_dvr_hwinfo(kFields[f].command, out);
            auto in = input(kFields[f].mode, last[f]);
            const bool six = kFields[f].command == 5 || kFields[f].command == 34 || kFields[f].command == 215;
            uint32_t v;
            std::memcpy(&v, out, 4);
            if (six ? std::memcmp(out, in.data(), 6) != 0 : v != answer(kFields[f].mode, last[f]))
                return 10 + static_cast<int>(f);
        }
        unsigned char ext[kPayload];
        if (GetHWIDExDateFromFlash(ext, kPayload) != 0) return 2;
        for (int p = 0; p < kProcesses; ++p)
            if (ext_last[p] != 0 && std::memcmp(ext, payload(p, ext_last[p]).data(), kPayload) == 0) return 0;
        return 3;
    });
    EXPECT_EQ(after.exit_code, 0)
        << "1: no record loads; 2: extended slot lost; 3: extended slot holds no writer's "
           "last payload; 10+f: field f lost its last value";
    std::vector<uint8_t> slot(1024);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(GetHWIDFromKQmtd(0, slot.data(), 1024), 0);
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    ::munmap(sh, sizeof(Shared));
}
