// SPDX-License-Identifier: MIT
// The process lock as a peer process sees it. A peer that locks exactly as
// the board's other programs do (open "/var/lockfile", F_SETLKW write lock
// over the whole file, look, F_SETLK unlock, close) must never see the
// identity block change while it holds the lock, and a non-waiting take of
// the peer's must be refused while a burn, a start-up or the health check's
// restore works on the block: also while other threads of the burning
// process wait for the lock and signals end their waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "sandbox/sim_board.h"
#include "support/board_paths.h"
#include "support/host.h"

namespace {

using namespace varnik;
using varnik::testing::identity_transport;
using varnik::testing::run_host_within;
using varnik::testing::sample_record;

constexpr unsigned kBound = 60;  // seconds before a host counts as hung
// The last 4 KiB of the area: both slots and what lies before them.
constexpr uint64_t kLookAt = varnik::testing::kNorAreaEnd - 4096;
constexpr size_t kLookLength = 4096;

struct flock whole_file(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

// A peer that holds the lock over and over, for `ms` milliseconds and at
// least kMinHolds times (within kMaxMs, for slow sanitizer builds), and
// reports how often it held it and how often the block changed meanwhile.
// It leaves `done` behind when it stops.
struct PeerReport {
    int holds = 0;
    int changed = 0;
    int errors = 0;
};
constexpr int kMinHolds = 1100;
constexpr int kMaxMs = 30000;
PeerReport peer_holds(const std::string& dir, int ms, const std::string& done) {
    auto board = sandbox::SimBoard::open(dir);
    const std::string lock = board->path("/var/lockfile");
    PeerReport r;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(ms);
    const auto last = start + std::chrono::milliseconds(kMaxMs);
    for (auto now = start; (now < end || r.holds < kMinHolds) && now < last;
         now = std::chrono::steady_clock::now()) {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
        struct flock fl = whole_file(F_WRLCK);
        if (fd < 0 || ::fcntl(fd, F_SETLKW, &fl) != 0) {
            ++r.errors;
            if (fd >= 0) ::close(fd);
            continue;
        }
        const auto before = board->raw_read("/dev/mtd0", kLookAt, kLookLength);
        ::usleep(100);
        const auto after = board->raw_read("/dev/mtd0", kLookAt, kLookLength);
        ++r.holds;
        if (before != after) ++r.changed;
        fl = whole_file(F_UNLCK);
        if (::fcntl(fd, F_SETLK, &fl) != 0) ++r.errors;
        ::close(fd);
    }
    std::ofstream(done) << "done\n";
    return r;
}

// A peer process that answers probes: for each byte on `ask` it tries a
// non-waiting write lock over the whole file and answers 'r' (refused) or
// 'g' (granted, and let go at once).
struct Prober {
    pid_t pid = -1;
    int ask = -1;
    int answer = -1;
};
Prober start_prober(const std::string& lock_path) {
    int ask[2], answer[2];
    EXPECT_EQ(::pipe(ask), 0);
    EXPECT_EQ(::pipe(answer), 0);
    Prober p;
    p.pid = ::fork();
    if (p.pid == 0) {
        ::close(ask[1]);
        ::close(answer[0]);
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
        char c;
        while (::read(ask[0], &c, 1) == 1) {
            struct flock fl = whole_file(F_WRLCK);
            // g: granted (and let go), r: refused, e: the probe itself failed.
            char a = 'e';
            if (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) {
                fl = whole_file(F_UNLCK);
                a = ::fcntl(fd, F_SETLK, &fl) == 0 ? 'g' : 'e';
            } else if (fd >= 0 && (errno == EAGAIN || errno == EACCES)) {
                a = 'r';
            }
            if (::write(answer[1], &a, 1) != 1) _exit(1);
        }
        _exit(0);
    }
    ::close(ask[0]);
    ::close(answer[1]);
    p.ask = ask[1];
    p.answer = answer[0];
    return p;
}
void stop(Prober& p) {
    ::close(p.ask);
    ::close(p.answer);
    int status = 0;
    ::waitpid(p.pid, &status, 0);
}

// The simulated board, with a probe from the peer before every erase and
// every write of a flash device: the process lock must be held then.
class ProbingBoard : public platform::Board {
public:
    ProbingBoard(sandbox::SimBoard& sim, const Prober& prober) : sim_(sim), prober_(prober) {}

    std::string path(const char* board_path) const override { return sim_.path(board_path); }
    int dev_open(const char* p, int flags) override { return sim_.dev_open(p, flags); }
    ssize_t dev_read(int fd, void* buf, size_t len) override { return sim_.dev_read(fd, buf, len); }
    ssize_t dev_write(int fd, const void* buf, size_t len) override {
        probe();
        return sim_.dev_write(fd, buf, len);
    }
    off_t dev_lseek(int fd, off_t offset, int whence) override { return sim_.dev_lseek(fd, offset, whence); }
    int dev_ioctl(int fd, unsigned long request, void* arg) override {
        if (request == MEMERASE64) probe();
        return sim_.dev_ioctl(fd, request, arg);
    }
    int dev_fsync(int fd) override { return sim_.dev_fsync(fd); }
    int dev_close(int fd) override { return sim_.dev_close(fd); }
    ssize_t file_read(const char* p, void* buf, size_t cap, varnik::platform::Links links) override {
        return sim_.file_read(p, buf, cap, links);
    }
    int file_replace(const char* p, const void* data, size_t len) override {
        return sim_.file_replace(p, data, len);
    }
    int file_create(const char* p, const void* data, size_t len) override {
        return sim_.file_create(p, data, len);
    }
    int file_remove(const char* p, varnik::platform::RemoveSync sync) override {
        return sim_.file_remove(p, sync);
    }
    void reboot() override { sim_.reboot(); }
    void sleep_seconds(unsigned s) override { sim_.sleep_seconds(s); }
    [[noreturn]] void wait_for_restart() override {
        sim_.wait_for_restart();
        ::_exit(0);  // not reached
    }
    unsigned alarm(unsigned s) override { return sim_.alarm(s); }
    uint64_t alarm_second_ns() const override { return sim_.alarm_second_ns(); }

    int probes() const { return probes_; }
    int granted() const { return granted_; }

private:
    void probe() {
        std::lock_guard<std::mutex> g(m_);
        char c = 'p', a = 0;
        // The burning threads take signals: a cut transfer is tried again.
        ssize_t n;
        while ((n = ::write(prober_.ask, &c, 1)) == -1 && errno == EINTR) {
        }
        if (n == 1) {
            while ((n = ::read(prober_.answer, &a, 1)) == -1 && errno == EINTR) {
            }
        }
        if (n != 1) a = 'e';
        ++probes_;
        if (a != 'r') ++granted_;
    }
    sandbox::SimBoard& sim_;
    const Prober& prober_;
    std::mutex m_;
    std::atomic<int> probes_{0};
    std::atomic<int> granted_{0};
};

void on_signal(int) {}

class LockPeer : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = sandbox::BoardBuilder(sandbox::Medium::nor).build();
        const auto transport = identity_transport(sample_record(17));
        ASSERT_EQ(varnik::testing::run_host([&] {
                      return CryptoBurnHWIDActivation(transport.data(), 2176) == 0 ? 0 : 1;
                  }).exit_code,
                  0);
    }
    std::unique_ptr<sandbox::SimBoard> board_;
};

}  // namespace

// Burning threads whose waits for the lock are cut short by signals (a
// handler without SA_RESTART) never let the peer in during a burn.
TEST_F(LockPeer, SignalledWaitersNeverOpenTheLockToAPeer) {
    constexpr int kMs = 2500;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t peer = ::fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
        const PeerReport r = peer_holds(board_->dir(), kMs, board_->dir() + "/peer.done");
        _exit(::write(report[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    ::close(report[1]);
    Prober prober = start_prober(board_->path("/var/lockfile"));

    auto host = run_host_within(kBound, [&] {
        ProbingBoard probing(*board_, prober);
        platform::install_board(&probing);
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: a signal ends a waiting lock request
        sigaction(SIGUSR1, &sa, nullptr);

        constexpr int kBurners = 3;
        std::atomic<bool> done{false};
        std::atomic<int> stored{0};
        std::vector<pthread_t> ids(kBurners);
        std::atomic<int> started{0};
        std::vector<std::thread> burners;
        for (int i = 0; i < kBurners; ++i) {
            burners.emplace_back([&, i] {
                ids[static_cast<size_t>(i)] = pthread_self();
                ++started;
                for (unsigned n = 0; !done; ++n) {
                    const unsigned char id[2] = {static_cast<unsigned char>(i),
                                                 static_cast<unsigned char>(n)};
                    if (CryptoBurnHWID(3, id, 2) == 0) ++stored;
                    ::usleep(1000);  // the peer's turn, now and then
                }
            });
        }
        while (started < kBurners) ::usleep(100);
        // Until the peer has had its holds.
        const std::string peer_done = board_->dir() + "/peer.done";
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxMs + 5000);
        for (unsigned n = 0; ::access(peer_done.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end;
             ++n) {
            (void)pthread_kill(ids[n % kBurners], SIGUSR1);
            ::usleep(500);
        }
        done = true;
        for (auto& t : burners) t.join();
        (void)std::fprintf(stdout, "stored %d probes %d granted %d\n", stored.load(), probing.probes(),
                           probing.granted());
        platform::install_board(board_.get());
        if (probing.granted() != 0) return 2;
        return stored > 0 && probing.probes() > 0 ? 0 : 3;
    });
    stop(prober);
    PeerReport r{};
    EXPECT_EQ(::read(report[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    ::close(report[0]);
    int status = 0;
    ::waitpid(peer, &status, 0);

    ASSERT_FALSE(host.hung);
    const auto summary = host.result.out.rfind("stored ");
    std::printf("peer: %d holds; host: %s", r.holds,
                summary == std::string::npos ? "no summary\n" : host.result.out.c_str() + summary);
    EXPECT_EQ(host.result.exit_code, 0) << host.result.out;
    EXPECT_GT(r.holds, 1000);
    EXPECT_EQ(r.changed, 0) << "of " << r.holds << " holds";
    EXPECT_EQ(r.errors, 0);
}

// Start-up, and its health check restoring a damaged record image from the
// backup copy, work on the block only under the lock.
TEST_F(LockPeer, StartupAndItsRestoreHoldTheLock) {
    ASSERT_EQ(varnik::testing::run_host([] { return dvr_info_init(); }).exit_code, 0);  // the backup
    board_->flip_stored("/dev/mtd0", varnik::testing::kImageSlot + 100, 1, 0x10);
    Prober prober = start_prober(board_->path("/var/lockfile"));
    auto host = run_host_within(kBound, [&] {
        ProbingBoard probing(*board_, prober);
        platform::install_board(&probing);
        // The restore ends in the wait for the restart: the answer is read
        // there.
        board_->on_wait_for_restart([&] {
            std::printf("probes %d granted %d\n", probing.probes(), probing.granted());
            (void)std::fflush(stdout);
        });
        dvr_info_init();
        std::printf("probes %d granted %d\n", probing.probes(), probing.granted());
        return 0;
    });
    stop(prober);
    ASSERT_FALSE(host.hung);
    int probes = -1, granted = -1;
    const auto at = host.result.out.rfind("probes ");
    ASSERT_NE(at, std::string::npos) << host.result.out;
    ASSERT_EQ(std::sscanf(host.result.out.c_str() + at, "probes %d granted %d", &probes, &granted), 2)
        << host.result.out;
    EXPECT_GT(probes, 0) << "the restore wrote nothing";
    EXPECT_EQ(granted, 0);
    EXPECT_GE(board_->reboot_count(), 1u);
}
