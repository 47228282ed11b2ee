// SPDX-License-Identifier: MIT
#include "sandbox/sim_board.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "flash/medium.h"

namespace varnik::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMagic = 0x42534b56;  // "VKSB"
// attach() refuses a state file with another number. The record is the raw bytes of Shared, shared
// by processes that may be built apart, so a different layout of the same size would otherwise be
// read as if it matched.
constexpr uint32_t kVersion = 7;
// The tables have fixed sizes because the record is mapped straight from a file and can hold no
// pointers. A full table is handled at each use: add_device, mark_bad and flip_bits drop the new
// entry, while an unlock request answers ENOSPC.
constexpr int kMaxDevices = 16;
constexpr int kMaxBad = 256;
constexpr int kMaxUnlocked = 16;
constexpr int kMaxFlips = 8;
// Room in the two logs of write sizes. Once 64 entries are in, further ones are left out until
// clear_program_log(), while the byte and operation counters go on counting.
constexpr uint32_t kMaxPrograms = 64;
// Sizes the arrays indexed by static_cast<int>(Op). kFileOps does the same for FileOp, so an enum
// value added without raising these would index past the end.
constexpr int kOps = 6;      // Op values
constexpr int kFileOps = 7;  // FileOp values
// What a power cut leaves unstable: NOR's program buffer, eMMC's sector
// (NAND uses its page).
constexpr uint32_t kNorPage = 512;
// Also the unit of the page cache, with one state byte per sector, and the alignment asked of
// O_DIRECT transfers.
constexpr uint32_t kEmmcSector = 512;
// Room for a device's board path in the state record.
constexpr size_t kDevicePathRoom = 40;
// Modes: of the board's own files and of a configuration file as production
// leaves it, and of one being created (owner only until it is opened up).
constexpr mode_t kFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;  // 0644
// The file calls create with this mode and then fchmod to kFileMode, so the final mode does not
// depend on the process's umask.
constexpr mode_t kCreatedMode = S_IRUSR | S_IWUSR;                   // 0600
// The bits of a mode that chmod sets (the file's type left out).
constexpr mode_t kModeBits = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;  // 07777

enum DevType : uint32_t { kNor = 0, kNand = 1, kEmmc = 2 };
// What the eMMC page cache knows of a sector (a byte per sector).
enum SectorState : uint8_t { kUncached = 0, kClean = 1, kDirty = 2 };

// A file of DIR/.sim/ that belongs to a device: ".img" its image, ".cache"
// and ".sectors" its page cache.
std::string device_file(const std::string& board_path, const char* suffix) {
    // Slashes become underscores so that the files of the devices lie flat in one directory:
    // "/dev/mtd0" with ".img" gives "_dev_mtd0.img".
    std::string name = board_path;
    std::replace(name.begin(), name.end(), '/', '_');
    return name + suffix;
}

std::string image_name(const std::string& board_path) { return device_file(board_path, ".img"); }

// The two files of an eMMC page cache, open for one call.
struct CacheFiles {
    // A file that cannot be opened leaves its descriptor at -1. pread_all then fills with zeros,
    // which in the state file means kUncached, so such a cache reads as empty.
    CacheFiles(const std::string& dir, const std::string& board_path)
        : bytes(::open((dir + "/.sim/" + device_file(board_path, ".cache")).c_str(), O_RDWR | O_CLOEXEC)),
          states(::open((dir + "/.sim/" + device_file(board_path, ".sectors")).c_str(), O_RDWR | O_CLOEXEC)) {
    }
    ~CacheFiles() {
        if (bytes >= 0) ::close(bytes);
        if (states >= 0) ::close(states);
    }
    // The destructor closes both descriptors, so a copy would close them twice, by then perhaps as
    // somebody else's files.
    CacheFiles(const CacheFiles&) = delete;
    CacheFiles& operator=(const CacheFiles&) = delete;
    int bytes;
    int states;
};

// Reads what the file holds, zeros past its end.
void pread_all(int fd, uint64_t off, uint8_t* out, size_t len) {
    // A read may return less than asked, hence the loop. An error ends it like the end of the file
    // does, with the rest zeroed, so the caller's buffer is defined in either case. For an image
    // those zeros are the stored form of erased bytes.
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::pread(fd, out + done, len - done, static_cast<off_t>(off + done));
        if (n <= 0) {
            std::memset(out + done, 0, len - done);
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// The position is passed with each call, so the descriptor's own offset is not used. The simulated
// file position lives in OpenDev::pos instead.
void pwrite_all(int fd, uint64_t off, const uint8_t* in, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::pwrite(fd, in + done, len - done, static_cast<off_t>(off + done));
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The parent directories are made first, so a test can write a board path whose directory does not
// exist yet. An existing file is replaced whole.
void write_text(const std::string& real, const std::string& content) {
    fs::create_directories(fs::path(real).parent_path());
    std::ofstream(real, std::ios::binary | std::ios::trunc) << content;
}

// 2^64 over the golden ratio (odd): the generator's step, and what spreads
// the cut seed over the bits it is mixed into.
constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;
// The seeds of cut programs: the budget as armed, the count of cut programs
// above a budget's bits, a fixed salt, the spread cut seed.
constexpr int kProgramCountShift = 40;
constexpr uint64_t kProgramSalt = 0x5C0FFEEull;
// The seeds of interrupted erases: the erase's own, the cut seed spread by
// another odd multiplier.
constexpr uint64_t kEraseSpread = 0xD1B54A32D192ED03ull;
// Time units of alarm() and of the repair's deadline.
constexpr uint64_t kMicrosecondsPerSecond = 1000000;
constexpr uint64_t kNanosecondsPerMillisecond = 1000000;

// Deterministic random bits for what a power cut leaves behind.
class Random {
public:
    // The same seed gives the same sequence, so a test that cuts power twice with the same
    // settings finds the same damage both times.
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        // The state only steps by an odd constant, which takes it through all 2^64 values before
        // one repeats. The mixing below works on the copy z and is not fed back into the state.
        uint64_t z = (state_ += kGoldenGamma);
        // NOLINTBEGIN(readability-magic-numbers): a finaliser's shifts and multipliers, chosen to mix
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
        // NOLINTEND(readability-magic-numbers)
    }
    // The top byte, the best mixed.
    uint8_t byte() {
        // The shift is 64 - 8 = 56, which leaves the eight highest bits of the draw.
        return static_cast<uint8_t>(next() >> (std::numeric_limits<uint64_t>::digits - CHAR_BIT));
    }

private:
    uint64_t state_;
};

// "/a/b" gives "/a", "/b" gives "/", and "b" gives ".". directory_synced() compares these results
// as plain strings, so a name change and the sync meant to cover it must both get their directory
// from here.
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The whole content and mode of a regular file (not following a link).
bool read_regular(const std::string& path, std::vector<uint8_t>& out, mode_t& mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // O_NOFOLLOW covers a link put at the name between the lstat above and this open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    uint8_t buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    ::close(fd);
    mode = st.st_mode & kModeBits;
    // The loop ends on 0 at the end of the file and on -1 for an error. After an error out holds
    // only a first part, so the caller is told false and must not use it.
    return n == 0;
}

using platform::write_all;

// Puts a file back as a power cut leaves it (outside the steps and faults).
void put_back(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode) {
    // This goes to the host's files directly, since the board counts as powered off during a
    // rollback and file_step() would refuse. The mode is set again by fchmod because open applies
    // the umask, and ignores the mode altogether for a file that already exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return;
    (void)::fchmod(fd, mode);
    (void)write_all(fd, bytes.data(), bytes.size());
    ::close(fd);
}

using platform::sync_directory;

}  // namespace

// The board's whole state, mapped from .sim/state by each process that attaches, so a test, its
// forked children and separate tools see one board. It holds plain values and indices only,
// because a pointer would mean nothing in another process. The calls that use it hold a Guard.
// new_state() zeroes it and then sets the fields whose idle value is not zero, above all the
// budgets, where -1 means none.
struct SimBoard::Shared {
    struct Device {
        char path[kDevicePathRoom];
        // An ordinary device holds its own index. The alias /dev/mtd/mtd0 holds 0, so both names
        // share image, bad blocks, password and unlocked regions. dev_open() still takes present
        // and read_only from the entry that was named, so these can differ between the two names.
        int32_t data;  // index of the device whose image and driver state it uses
        uint32_t type;
        uint64_t size;
        uint32_t erase_size;
        uint32_t page_size;
        // Zero makes an open fail with ENOENT. The entry and its image still exist, so the raw
        // access functions work on it.
        uint32_t present;
        uint32_t nbad;
        uint64_t bad[kMaxBad];
        uint32_t password;
        uint32_t password_set;
        // Set by a correct password check and needed for an unlock. It belongs to the device and
        // not to a descriptor, so a check made through one open counts for the others. A new
        // password, a failed check or a restart clears it.
        uint32_t session;
        uint32_t nunlocked;
        Region unlocked[kMaxUnlocked];
        uint32_t read_only;  // opens for writing fail with EACCES
        // eMMC page cache: sectors held (clean or dirty), of them dirty, and
        // the sector range [cache_lo, cache_hi) they lie in.
        uint64_t cached;
        uint64_t dirty;
        // The range bounds the scans of the state file. It may be wider than what is held, since
        // cache_forget() does not shrink it, so each user still looks at the state of the single
        // sector. It starts afresh once cached is 0.
        uint64_t cache_lo;
        uint64_t cache_hi;
        // Writeback errors, as the kernel's error sequence keeps them: how
        // many, and the last one's errno.
        uint32_t wb_seq;
        int32_t wb_err;
    };
    // A run of failures to come: skip operations pass, the next count operations fail with err,
    // and later ones pass again. With skip 1 and count 2 the first passes, the second and third
    // fail, and the fourth passes.
    struct Fault {
        int32_t count;
        int32_t err;
        int32_t skip;
        // Whether this operation is to fail (and counts it).
        bool fires() {
            if (count <= 0) return false;
            if (skip > 0) {
                --skip;
                return false;
            }
            --count;
            return true;
        }
    };
    // An entry names the device by its data index, so a flip set through the alias also acts on
    // the device behind it. Entries that overlap are each applied, and two equal masks on one byte
    // cancel out.
    struct Flip {
        uint32_t used;
        uint32_t mode;
        int32_t data;
        uint32_t mask;
        uint64_t start;
        uint64_t length;
    };
    uint32_t magic;
    uint32_t version;
    uint32_t protection;
    uint32_t lock_version;
    uint32_t ndevices;
    uint32_t alarm_unit_ms;
    Device dev[kMaxDevices];
    Fault fail[kOps];
    // Matched by the request number and apart from the fail array, so a test can make a single
    // kind of ioctl fail while others go through.
    struct RequestFault {
        uint64_t request;
        int32_t count;
        int32_t err;
    } fail_request;
    // Used up by the next transfer of that kind that gets as far as asking, whether or not it was
    // long enough to be shortened.
    int64_t short_bytes[kOps];  // -1: none
    Flip flips[kMaxFlips];
    int32_t badblock_err;
    uint32_t powered_off;
    int64_t cut_bytes;  // -1: none
    int64_t cut_ops;    // -1: none
    // Raised by restart(). A descriptor keeps the value it was opened under, and lookup() refuses
    // it once the two differ, as an open file does not outlive a power cycle.
    uint32_t generation;
    uint64_t reboots;
    uint64_t power_cuts;      // times power went off, for the processes that did not cut it
    int64_t cut_bytes_armed;  // the budget as armed: seeds the unstable bits
    uint64_t program_cuts;    // programs cut so far: seeds the unstable bits
    int64_t cut_erases;       // -1: none
    uint32_t erase_seed;
    uint64_t overprogrammed;     // NOR/NAND bytes programmed over non-erased ones
    uint32_t allow_overprogram;  // such programs are counted only, in every process
    Fault file_fail[kFileOps];
    uint64_t file_steps;
    uint64_t file_bytes;     // written by file_replace and file_create
    int64_t cut_file_steps;  // -1: none
    int64_t cut_file_bytes;  // -1: none
    uint32_t config_fs;      // ConfigFs
    // File steps by FileOp, and of the sync steps those of a directory (the
    // rest are files' fsyncs): what a model of the filesystem's cost needs.
    uint64_t file_kind_steps[kFileOps];
    uint64_t dir_syncs;
    // Directory syncs that found nothing changed in the configuration
    // filesystem since the last sync of a file or a directory (no create,
    // write, rename, removal or read by any process in between), and
    // whether something changed since that sync.
    uint64_t clean_dir_syncs;
    uint32_t cfs_changed;
    // What reached the medium: bytes, completed erase and write requests,
    // erases, and the bytes of each program (a flash or O_DIRECT write, an
    // eMMC writeback) since the log was last cleared.
    uint64_t medium_bytes;
    uint64_t device_ops;
    uint64_t erases;
    uint32_t nprograms;
    uint64_t programs[kMaxPrograms];
    uint64_t cut_seed;  // mixed into the random bits of cut programs
    uint32_t nfile_writes;
    uint64_t file_writes[kMaxPrograms];  // bytes of each file write call since the log was cleared
};

namespace {

// Whether [start, start + length) reaches into a block of the bad-block table.
bool touches_bad(const SimBoard::Shared::Device& dev, uint64_t start, uint64_t length) {
    // Both ranges are half-open, so blocks that only meet do not touch. With a bad block at
    // 0x20000, an erase of [0, 0x20000) passes, since 0x20000 is not below 0x20000, while one byte
    // more would reach into it.
    for (uint32_t i = 0; i < dev.nbad; ++i) {
        if (dev.bad[i] < start + length && start < dev.bad[i] + dev.erase_size) return true;
    }
    return false;
}

}  // namespace

// In-process mutex plus the board's flock; nests within one thread.
class SimBoard::Guard {
public:
    explicit Guard(const SimBoard& b) : b_(b) {
        // The mutex comes first because it protects depth_. The flock is taken at the outermost
        // level only: it does not count its holders, so if inner guards took and released it, the
        // first inner release would open the board to other processes.
        b_.mu_.lock();
        if (b_.depth_++ == 0) {
            int fd = b_.lock_fd();
            // A signal can end the wait early, and alarm() arms a real timer that sends one, so an
            // interrupted wait is repeated.
            while (::flock(fd, LOCK_EX) == -1 && errno == EINTR) {
            }
        }
    }
    ~Guard() {
        // The flock goes before the mutex. The other way round, another thread could enter and get
        // the flock at once, since both use the same open file, and this thread would then release
        // it under that thread's feet.
        if (--b_.depth_ == 0) ::flock(b_.lock_fd(), LOCK_UN);
        b_.mu_.unlock();
    }

private:
    const SimBoard& b_;
};

// The 16 bytes an erase, lock or unlock request passes in: start, then length, in the host's byte
// order. JournalEntry::region() reads them back.
std::vector<uint8_t> region_bytes(uint64_t start, uint64_t length) {
    std::vector<uint8_t> v(16);
    std::memcpy(v.data(), &start, 8);
    std::memcpy(v.data() + 8, &length, 8);
    return v;
}

// The three readers return zeros when fewer bytes were kept than they need, as for an entry that
// is no ioctl. A zero may therefore mean "no argument" as well as a zero that was passed. memcpy
// is used because the byte vector's content has no type of its own to be read through.
Region JournalEntry::region() const {
    Region r{0, 0};
    if (arg.size() >= 16) {
        std::memcpy(&r.start, arg.data(), 8);
        std::memcpy(&r.length, arg.data() + 8, 8);
    }
    return r;
}

uint32_t JournalEntry::word() const {
    uint32_t w = 0;
    if (arg.size() >= 4) std::memcpy(&w, arg.data(), 4);
    return w;
}

uint64_t JournalEntry::u64() const {
    uint64_t v = 0;
    if (arg.size() >= 8) std::memcpy(&v, arg.data(), 8);
    return v;
}

// The position in the list becomes the mtd number. add_devices() numbers its /dev/mtdN nodes from
// the same list, which keeps the text and the devices in step. The first default NOR partition
// gives: mtd0: 00040000 00010000 "boot".
std::string proc_mtd_text(const std::vector<Partition>& parts) {
    std::string out = "dev:    size   erasesize  name\n";
    char line[128];
    for (size_t i = 0; i < parts.size(); ++i) {
        (void)std::snprintf(line, sizeof line, "mtd%zu: %08llx %08x \"%s\"\n", i,
                            static_cast<unsigned long long>(parts[i].size), parts[i].erase_size,
                            parts[i].name.c_str());
        out += line;
    }
    return out;
}

// ---------------------------------------------------------------- SimBoard

SimBoard::SimBoard(std::string dir, bool owns_dir)
    : dir_(std::move(dir)), owns_dir_(owns_dir), creator_(::getpid()) {}

// Attaches to a board that exists already. Such an object does not own the directory, so it leaves
// it in place when destroyed, and it is not installed as the process's board until install() is
// called.
std::unique_ptr<SimBoard> SimBoard::open(const std::string& dir, Overprogram on_overprogram) {
    std::unique_ptr<SimBoard> b(new SimBoard(dir, false));
    if (!b->attach()) return nullptr;
    b->on_overprogram_ = on_overprogram;
    return b;
}

bool SimBoard::attach() {
    state_fd_ = ::open((dir_ + "/.sim/state").c_str(), O_RDWR | O_CLOEXEC);
    if (state_fd_ < 0) return false;
    struct stat st;
    // The size is checked before mapping, because touching a mapped page beyond the end of a
    // shorter file raises SIGBUS.
    if (::fstat(state_fd_, &st) != 0 || static_cast<size_t>(st.st_size) != sizeof(Shared)) return false;
    void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, state_fd_, 0);
    if (p == MAP_FAILED) return false;
    // shared_ is set before the checks below, so the destructor unmaps the record when they refuse
    // it.
    shared_ = static_cast<Shared*>(p);
    if (shared_->magic != kMagic || shared_->version != kVersion) return false;
    // Power cuts from before this moment are none of this object's concern. Starting from the
    // present count keeps catch_up() from taking them for new ones.
    seen_cuts_ = shared_->power_cuts;
    return true;
}

SimBoard::~SimBoard() {
    // The board is taken out of use first, so a call through platform::board() no longer arrives
    // at an object whose descriptors and mapping are going away.
    uninstall();
    for (auto& [fd, od] : open_) ::close(fd);
    if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
    if (state_fd_ >= 0) ::close(state_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    // A forked child has a copy of this object, and its destructor may run there too. Comparing
    // the process id keeps the child from deleting the directory its parent still works in.
    if (owns_dir_ && ::getpid() == creator_) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

void SimBoard::install() {
    platform::install_board(this);
    installed_ = true;
}

void SimBoard::uninstall() {
    // Only a board that is still the current one is taken out. If another was installed after it,
    // that one stays.
    if (installed_ && &platform::board() == this) platform::install_board(nullptr);
    installed_ = false;
}

int SimBoard::lock_fd() const {
    // A child of fork shares the parent's open file and so its flock: it
    // opens its own.
    pid_t pid = ::getpid();
    if (lock_fd_ < 0 || lock_pid_ != pid) {
        // Closing the inherited descriptor leaves the parent's lock alone: a flock ends with an
        // explicit unlock or with the last descriptor of its open file, and the parent still has
        // one.
        if (lock_fd_ >= 0) ::close(lock_fd_);
        lock_fd_ = ::open((dir_ + "/.sim/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
        lock_pid_ = pid;
    }
    return lock_fd_;
}

std::string SimBoard::path(const char* board_path) const { return dir_ + board_path; }

// The path must match an entry exactly, and -1 means there is none. Callers that want the shared
// driver state then go on through the entry's data index.
int SimBoard::find_device(const std::string& board_path) const {
    for (uint32_t i = 0; i < shared_->ndevices; ++i) {
        if (board_path == shared_->dev[i].path) return static_cast<int>(i);
    }
    return -1;
}

void SimBoard::record(JournalEntry e) {
    // The journal has its own mutex and lives in this object, not in the shared record, so calls
    // made by another process do not show here. The device calls record after their Guard has
    // ended.
    std::lock_guard<std::mutex> l(journal_mu_);
    if (journal_on_) journal_.push_back(std::move(e));
}

void SimBoard::set_journal(bool on) {
    std::lock_guard<std::mutex> l(journal_mu_);
    journal_on_ = on;
}

std::vector<JournalEntry> SimBoard::journal() const {
    std::lock_guard<std::mutex> l(journal_mu_);
    return journal_;
}

std::vector<JournalEntry> SimBoard::ioctls() const {
    std::vector<JournalEntry> out;
    for (auto& e : journal()) {
        if (e.kind == JournalEntry::Kind::ioctl) out.push_back(e);
    }
    return out;
}

void SimBoard::clear_journal() {
    std::lock_guard<std::mutex> l(journal_mu_);
    journal_.clear();
}

// Stored bytes are the complement of the flash bytes: a hole reads erased.
void SimBoard::read_stored(int fd, uint64_t off, uint8_t* out, size_t len) const {
    pread_all(fd, off, out, len);
}

void SimBoard::write_stored(int fd, uint64_t off, const uint8_t* in, size_t len) const {
    pwrite_all(fd, off, in, len);
}

void SimBoard::erase_stored(int fd, uint64_t off, uint64_t len) const {
    // Punching a hole gives the space back and makes the range read as zeros, the stored form of
    // 0xFF. KEEP_SIZE holds the file at the device's size when the range touches its end.
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                    static_cast<off_t>(len)) == 0) {
        return;
    }
    // For filesystems that cannot punch holes the zeros are written out. The last piece is cut to
    // what remains: 10000 bytes go as 4096, 4096 and 1808.
    static const uint8_t zeros[4096] = {};
    for (uint64_t at = 0; at < len; at += sizeof zeros) {
        write_stored(fd, off + at, zeros, static_cast<size_t>(std::min<uint64_t>(sizeof zeros, len - at)));
    }
}

void SimBoard::read_image(int fd, uint64_t off, uint8_t* out, size_t len) const {
    read_stored(fd, off, out, len);
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(~out[i]);
}

void SimBoard::write_image(int fd, uint64_t off, const uint8_t* in, size_t len) const {
    // The input belongs to the caller and must not change, so the complement is made in a copy.
    std::vector<uint8_t> stored(in, in + len);
    for (auto& b : stored) b = static_cast<uint8_t>(~b);
    write_stored(fd, off, stored.data(), len);
}

// Opens the image anew each time, and the caller closes it. A failure gives -1 with errno set,
// which dev_open() passes on.
int SimBoard::data_fd(int data) const {
    return ::open((dir_ + "/.sim/" + image_name(shared_->dev[data].path)).c_str(), O_RDWR | O_CLOEXEC);
}

// ---- the eMMC page cache

void SimBoard::flip_on_write(int data, uint64_t off, uint8_t* bytes, size_t len) const {
    // Works on the caller's copy on its way to the medium. On eMMC a buffered write goes through
    // the cache unchanged and is altered at writeback, so the damage shows once the sector has
    // left the cache.
    for (const auto& fl : shared_->flips) {
        if (!fl.used || fl.mode != static_cast<uint32_t>(FlipMode::on_write) || fl.data != data) continue;
        for (size_t i = 0; i < len; ++i) {
            const uint64_t at = off + i;
            if (at >= fl.start && at < fl.start + fl.length) bytes[i] ^= static_cast<uint8_t>(fl.mask);
        }
    }
}

void SimBoard::cache_write(int data, int medium, uint64_t off, const uint8_t* in, size_t len) {
    if (len == 0) return;
    Shared::Device& dev = shared_->dev[data];
    CacheFiles cache(dir_, dev.path);
    // The span is widened to whole sectors. A write of 100 bytes at 700 gives s0 = 1 and s1 = (800
    // + 511) / 512 = 2, so the span is bytes 512 to 1023. It is cut at the device's end if the
    // size is not a multiple of 512.
    const uint64_t s0 = off / kEmmcSector;
    const uint64_t s1 = (off + len + kEmmcSector - 1) / kEmmcSector;
    const uint64_t span_start = s0 * kEmmcSector;
    const uint64_t span_end = std::min<uint64_t>(s1 * kEmmcSector, dev.size);
    std::vector<uint8_t> states(s1 - s0);
    pread_all(cache.states, s0, states.data(), states.size());
    std::vector<uint8_t> span(span_end - span_start);
    // A sector written in part keeps its other bytes: the cached ones, else
    // the medium's.
    auto fill = [&](uint64_t s) {
        const uint64_t at = s * kEmmcSector;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kEmmcSector, span_end - at));
        if (states[s - s0] != kUncached) {
            pread_all(cache.bytes, at, span.data() + (at - span_start), n);
        } else {
            read_image(medium, at, span.data() + (at - span_start), n);
        }
    };
    // The partly written sectors are filled before the new bytes are copied over them. If this
    // were done after, the old content would overwrite the new.
    if (off != span_start) fill(s0);
    // The last sector needs filling when the write ends inside it, unless it is also the first and
    // was filled just now. At 700 for 100 bytes the first line did the work. At 512 for 100 bytes
    // the start is aligned, so it is done here.
    if (off + len != span_end && (s1 - 1 != s0 || off == span_start)) fill(s1 - 1);
    std::memcpy(span.data() + (off - span_start), in, len);
    pwrite_all(cache.bytes, span_start, span.data(), span.size());
    // With nothing cached the old bounds mean nothing and are often 0. Taking the minimum with
    // them would stretch the range down to sector 0.
    if (dev.cached == 0) {
        dev.cache_lo = s0;
        dev.cache_hi = s1;
    }
    dev.cache_lo = std::min(dev.cache_lo, s0);
    dev.cache_hi = std::max(dev.cache_hi, s1);
    // The counters follow each change of state: an uncached sector adds to both, a clean one to
    // dirty only, and one that is dirty already to neither. Writing the same sector twice thus
    // counts once.
    for (auto& st : states) {
        if (st == kUncached) ++dev.cached;
        if (st != kDirty) ++dev.dirty;
        st = kDirty;
    }
    pwrite_all(cache.states, s0, states.data(), states.size());
}

// Lays the cached sectors of [off, off + len) over what out holds (the
// medium's bytes).
void SimBoard::cache_read(int data, uint64_t off, uint8_t* out, size_t len) const {
    const Shared::Device& dev = shared_->dev[data];
    if (dev.cached == 0 || len == 0) return;
    // Clipping to the held range spares reading the state file for sectors that cannot be cached.
    // An empty result means the request lies outside it.
    const uint64_t s0 = std::max(off / kEmmcSector, dev.cache_lo);
    const uint64_t s1 = std::min((off + len + kEmmcSector - 1) / kEmmcSector, dev.cache_hi);
    if (s0 >= s1) return;
    CacheFiles cache(dir_, dev.path);
    std::vector<uint8_t> states(s1 - s0);
    pread_all(cache.states, s0, states.data(), states.size());
    for (uint64_t s = s0; s < s1; ++s) {
        // Clean sectors are laid over as well as dirty ones. After a failed writeback a sector is
        // clean in the cache though the medium never got it, and buffered reads go on showing the
        // cached bytes.
        if (states[s - s0] == kUncached) continue;
        const uint64_t from = std::max(off, s * kEmmcSector);
        const uint64_t to = std::min(off + len, (s + 1) * kEmmcSector);
        pread_all(cache.bytes, from, out + (from - off), static_cast<size_t>(to - from));
    }
}

// An O_DIRECT write replaced the sectors: the cache drops its copies.
void SimBoard::cache_forget(int data, uint64_t off, uint64_t len) {
    Shared::Device& dev = shared_->dev[data];
    if (dev.cached == 0 || len == 0) return;
    const uint64_t s0 = std::max(off / kEmmcSector, dev.cache_lo);
    const uint64_t s1 = std::min((off + len + kEmmcSector - 1) / kEmmcSector, dev.cache_hi);
    if (s0 >= s1) return;
    CacheFiles cache(dir_, dev.path);
    std::vector<uint8_t> states(s1 - s0);
    pread_all(cache.states, s0, states.data(), states.size());
    // Dirty sectors are dropped without being written back. An O_DIRECT write covers whole
    // sectors, so nothing in the cached copy is still wanted.
    for (auto& st : states) {
        if (st != kUncached) --dev.cached;
        if (st == kDirty) --dev.dirty;
        st = kUncached;
    }
    pwrite_all(cache.states, s0, states.data(), states.size());
}

// Returns false only when power went off on the way. An injected error still returns true, because
// the sectors did leave the dirty state and it is for dev_fsync() to report the error.
bool SimBoard::write_back(int data, int medium, int err) {
    Shared::Device& dev = shared_->dev[data];
    if (dev.dirty == 0) return true;
    CacheFiles cache(dir_, dev.path);
    const uint64_t s0 = dev.cache_lo, s1 = dev.cache_hi;
    std::vector<uint8_t> states(s1 - s0);
    pread_all(cache.states, s0, states.data(), states.size());
    uint8_t sector[kEmmcSector];
    uint8_t old[kEmmcSector];
    uint64_t written = 0;
    bool cut = false;
    bool off_after = false;
    for (uint64_t s = s0; s < s1 && !cut && !off_after; ++s) {
        uint8_t& st = states[s - s0];
        if (st != kDirty) continue;
        --dev.dirty;
        if (err != 0) {
            // The sector stays counted in cached and leaves dirty only. A later fsync therefore
            // finds nothing to write and can succeed although these bytes never reached the
            // medium.
            st = kClean;  // the pages are clean after the failed writeback, the medium as it was
            continue;
        }
        const uint64_t at = s * kEmmcSector;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kEmmcSector, dev.size - at));
        pread_all(cache.bytes, at, sector, n);
        flip_on_write(data, at, sector, n);
        // The budget counts bytes across sectors and calls. With 700 left, the first sector of 512
        // leaves 188 and the second is torn. With 1024 left, the second sector brings it to 0 and
        // is whole, and power goes right after it.
        int64_t& budget = shared_->cut_bytes;
        if (budget >= 0 && static_cast<uint64_t>(budget) < n) {
            // The sector being programmed when power went: each byte old or new.
            cut = true;
            budget = -1;
            read_image(medium, at, old, n);
            Random rnd(program_cut_seed());
            for (size_t i = 0; i < n; ++i) {
                if (!(rnd.next() & 1)) sector[i] = old[i];
            }
        } else if (budget >= 0) {
            budget -= static_cast<int64_t>(n);
            if (budget == 0) {
                budget = -1;
                off_after = true;
            }
        }
        write_image(medium, at, sector, n);
        if (!cut) {
            shared_->medium_bytes += n;
            written += n;
        }
        st = kUncached;
        --dev.cached;
    }
    // One entry for the whole writeback, not one per sector. A torn sector is not in the sum.
    if (written > 0) log_program(written);
    // The states are stored before power_off(), which empties the state file. Stored afterwards,
    // they would bring back dirty sectors that the cut has just lost.
    pwrite_all(cache.states, s0, states.data(), states.size());
    if (dev.cached == 0) dev.cache_lo = dev.cache_hi = 0;
    if (cut || off_after) {
        power_off();
        return false;
    }
    return true;
}

void SimBoard::drop_caches() {
    for (uint32_t i = 0; i < shared_->ndevices; ++i) {
        Shared::Device& dev = shared_->dev[i];
        // An alias has no cache files of its own and is passed over, since its data index is that
        // of another entry.
        if (dev.type != kEmmc || dev.data != static_cast<int32_t>(i) || dev.cached == 0) continue;
        CacheFiles cache(dir_, dev.path);
        const off_t sectors = static_cast<off_t>((dev.size + kEmmcSector - 1) / kEmmcSector);
        // Cutting a file to nothing and growing it again leaves zeros throughout, and a zero state
        // is kUncached. Dirty sectors are lost here, which is what a power cut does to them.
        if (::ftruncate(cache.states, 0) != 0 || ::ftruncate(cache.states, sectors) != 0 ||
            ::ftruncate(cache.bytes, 0) != 0 || ::ftruncate(cache.bytes, static_cast<off_t>(dev.size)) != 0)
            std::perror("sandbox page cache");
        dev.cached = dev.dirty = dev.cache_lo = dev.cache_hi = 0;
    }
}

// ---- device calls

namespace {

// What the block layer asks of an O_DIRECT transfer: buffer, position and
// length aligned to the logical block.
bool aligned(const void* buf, uint64_t pos, size_t len) {
    // All three are tested against 512 bytes. A length of 0 passes this test.
    return reinterpret_cast<uintptr_t>(buf) % kEmmcSector == 0 && pos % kEmmcSector == 0 &&
           len % kEmmcSector == 0;
}

// Bytes of the argument a known request passes in (what the journal keeps).
size_t in_arg_size(unsigned long request) {
    // The sizes also decide what ioctl_locked() and lock_request() read from the caller's
    // argument. Requests that only return something, such as kMemGetInfo, have size 0, so their
    // buffer is not read.
    switch (request) {
        case kMemGetBadBlock:
            return 8;
        case kMemErase64:
        case kLockLock:
        case kLockUnlock:
            return 16;
        case kLockSetPasswd:
        case kLockCheckPasswd:
            return 4;
        default:
            return 0;
    }
}

}  // namespace

int SimBoard::dev_open(const char* board_path, int flags) {
    JournalEntry e{JournalEntry::Kind::open, board_path, -1, 0, 0, 0, {}, -1, 0};
    {
        Guard g(*this);
        catch_up();
        int d = find_device(board_path);
        // Asking a fault uses it up, so it is asked after the ordinary refusals. An open that
        // fails with ENOENT or EACCES anyway leaves the armed fault for the next one.
        Shared::Fault& f = shared_->fail[static_cast<int>(Op::open)];
        const bool for_writing = (flags & O_ACCMODE) != O_RDONLY;
        if (shared_->powered_off) {
            e.err = EIO;
        } else if (d < 0 || !shared_->dev[d].present) {
            e.err = ENOENT;
        } else if (for_writing && shared_->dev[d].read_only) {
            e.err = EACCES;
        } else if ((flags & O_DIRECT) && shared_->dev[d].type != kEmmc) {
            e.err = EINVAL;  // a character device has no direct I/O
        } else if (f.fires()) {
            e.err = f.err;
        } else {
            // The descriptor handed out is a real one, open on the image file. It cannot collide
            // with others of the process, and it serves as the medium in the later calls. The
            // image is opened for both reading and writing in each case, and the writable flag
            // kept with it is what refuses writes.
            int data = shared_->dev[d].data;
            int fd = data_fd(data);
            if (fd < 0) {
                e.err = errno;
            } else {
                // Writeback errors are reported to it from now on.
                open_[fd] = OpenDev{d,
                                    data,
                                    for_writing,
                                    0,
                                    shared_->generation,
                                    (flags & O_DIRECT) != 0,
                                    shared_->dev[data].wb_seq};
                e.fd = fd;
                e.result = fd;
            }
        }
    }
    record(e);
    // errno is set last, since taking locks, recording and closing files may change it on the way.
    // It becomes 0 after a success.
    errno = e.err;
    return static_cast<int>(e.result);
}

SimBoard::OpenDev* SimBoard::lookup(int fd, int& err) {
    // Cuts made by other processes are taken in first, so the checks below see the present state.
    // An unknown descriptor gives EBADF. A known one gives EIO while power is off, and after a
    // restart as well, because its generation is an old one.
    catch_up();
    auto it = open_.find(fd);
    if (it == open_.end()) {
        err = EBADF;
        return nullptr;
    }
    if (shared_->powered_off || it->second.generation != shared_->generation) {
        err = EIO;
        return nullptr;
    }
    return &it->second;
}

std::string SimBoard::device_of(int fd) const {
    // The name is that of the entry that was opened, so the journal shows the alias where the
    // alias was used. An unknown descriptor gives an empty name.
    auto it = open_.find(fd);
    return it == open_.end() ? std::string() : std::string(shared_->dev[it->second.dev].path);
}

void SimBoard::spend_op() {
    ++shared_->device_ops;
    // Called after an operation is complete, so the one that uses up the budget still succeeds.
    // With a budget of 2 the first leaves 1, and the second is carried out and then turns power
    // off. The test for more than 0 passes over -1.
    if (shared_->cut_ops > 0 && --shared_->cut_ops == 0) {
        shared_->cut_ops = -1;
        power_off();
    }
}

void SimBoard::power_off() {
    shared_->powered_off = 1;
    // The raised count tells the other attached processes to roll back their own name changes at
    // their next call. This object does its share at once, and so marks the cut as seen.
    ++shared_->power_cuts;
    drop_caches();
    roll_back();
    seen_cuts_ = shared_->power_cuts;
}

void SimBoard::catch_up() {
    // Each object knows only the name changes it made itself. One process cannot undo another's,
    // so each compares the shared count with its own and catches up when it differs.
    if (seen_cuts_ == shared_->power_cuts) return;
    roll_back();
    seen_cuts_ = shared_->power_cuts;
}

void SimBoard::roll_back() {
    const pid_t self = ::getpid();
    // The newest change is undone first, so that each step finds the content its own change left.
    // If a file went from A to B to C, C goes back to B and then B to A. Oldest first, the first
    // entry would find C instead of its B, be passed over, and leave B behind.
    for (auto it = undurable_.rbegin(); it != undurable_.rend(); ++it) {
        const Undurable& u = *it;
        // A forked child inherits a copy of the list. Only the process that made a change undoes
        // it, otherwise it would be undone twice.
        if (u.pid != self) continue;
        std::vector<uint8_t> now;
        mode_t mode = 0;
        const bool present = read_regular(u.target, now, mode);
        // A name changed since by someone else is theirs: left alone.
        if (u.kind == Undurable::Kind::rename) {
            if (!present || now != u.new_bytes) continue;
            if (u.had_old) {
                put_back(u.target, u.old_bytes, u.old_mode);
            } else {
                ::unlink(u.target.c_str());
            }
            struct stat st {};
            // An undone rename also brings the temporary file back with the new bytes, unless
            // something else has taken its name by now.
            if (::lstat(u.temp.c_str(), &st) != 0) put_back(u.temp, u.new_bytes, mode);
        } else if (u.kind == Undurable::Kind::create) {
            if (present && now == u.new_bytes) ::unlink(u.target.c_str());
        } else {
            struct stat st {};
            // The removed file comes back only if the name is still free. A file made there since
            // is kept.
            if (::lstat(u.target.c_str(), &st) != 0) put_back(u.target, u.old_bytes, u.old_mode);
        }
    }
    undurable_.clear();
}

void SimBoard::directory_synced(const std::string& dir) {
    // One sync covers each name change waiting in that directory, including removals that were
    // deliberately left unsynced earlier.
    std::erase_if(undurable_, [&](const Undurable& u) { return u.dir == dir; });
}

ssize_t SimBoard::dev_read(int fd, void* buf, size_t len) {
    JournalEntry e{JournalEntry::Kind::read, {}, fd, 0, len, 0, {}, -1, 0};
    {
        Guard g(*this);
        e.device = device_of(fd);
        OpenDev* od = lookup(fd, e.err);
        Shared::Fault& f = shared_->fail[static_cast<int>(Op::read)];
        if (od != nullptr) {
            const Shared::Device& dev = shared_->dev[od->data];
            // The journal gets the position before the transfer moves it.
            e.offset = od->pos;
            if (od->direct && !aligned(buf, od->pos, len)) {
                e.err = EINVAL;
            } else if (f.fires()) {
                e.err = f.err;
            } else {
                // At or past the end n is 0 and the call returns 0, as at the end of a file.
                // Otherwise the length is cut to what the device still has, and then perhaps
                // shortened by the test.
                const uint64_t n = shortened(
                    Op::read, od->pos >= dev.size ? 0 : std::min<uint64_t>(len, dev.size - od->pos));
                auto* out = static_cast<uint8_t*>(buf);
                // The medium's bytes come first and the cached sectors are laid over them. An
                // O_DIRECT read skips the second step and shows the medium even where the cache
                // has newer data.
                read_image(fd, od->pos, out, n);
                if (dev.type == kEmmc && !od->direct) cache_read(od->data, od->pos, out, n);
                // These flips change only what is returned, not what is stored, so they end with
                // clear_flips(). Flips made on write stay on the medium.
                for (const auto& fl : shared_->flips) {
                    if (!fl.used || fl.mode != static_cast<uint32_t>(FlipMode::on_read) ||
                        fl.data != od->data)
                        continue;
                    for (uint64_t i = 0; i < n; ++i) {
                        uint64_t at = od->pos + i;
                        if (at >= fl.start && at < fl.start + fl.length)
                            out[i] ^= static_cast<uint8_t>(fl.mask);
                    }
                }
                od->pos += n;
                e.result = static_cast<int64_t>(n);
            }
        }
    }
    record(e);
    errno = e.err;
    return static_cast<ssize_t>(e.result);
}

// A program over unerased flash is a writer's bug that real flash answers
// with silently ANDed bytes: unless the board allows it, it ends the writing
// process at once, a test's host child as well as the test itself.
void SimBoard::overprogram_found(const std::string& device, uint64_t first, uint64_t count, uint64_t start,
                                 uint64_t length) const {
    // The shared setting speaks for all processes, on_overprogram_ for this object alone. Either
    // lets the write go on, and the bytes are then only counted.
    if (shared_->allow_overprogram || on_overprogram_ == Overprogram::count) return;
    (void)std::fprintf(stderr,
                       "simulated board %s: %llu byte(s) programmed over unerased flash on %s, the first at "
                       "offset 0x%llx (write of %llu bytes at 0x%llx); flash must be erased before it is "
                       "programmed\n",
                       dir_.c_str(), static_cast<unsigned long long>(count), device.c_str(),
                       static_cast<unsigned long long>(first), static_cast<unsigned long long>(length),
                       static_cast<unsigned long long>(start));
    std::abort();
}

ssize_t SimBoard::dev_write(int fd, const void* buf, size_t len) {
    JournalEntry e{JournalEntry::Kind::write, {}, fd, 0, len, 0, {}, -1, 0};
    {
        Guard g(*this);
        // The name is looked up before the descriptor is checked, so that a refused write is
        // journalled with its device too. program() also uses it for its message.
        e.device = device_of(fd);
        if (OpenDev* od = lookup(fd, e.err); od != nullptr)
            write_locked(fd, *od, static_cast<const uint8_t*>(buf), len, e);
    }
    record(e);
    errno = e.err;
    return static_cast<ssize_t>(e.result);
}

uint64_t SimBoard::shortened(Op op, uint64_t n) {
    int64_t& s = shared_->short_bytes[static_cast<int>(op)];
    // With 100 set, a request of 512 is cut to 100 and the next one is not touched.
    if (s >= 0) {
        n = std::min<uint64_t>(n, static_cast<uint64_t>(s));
        s = -1;
    }
    return n;
}

void SimBoard::write_locked(int fd, OpenDev& od, const uint8_t* in, size_t len, JournalEntry& e) {
    const Shared::Device& dev = shared_->dev[od.data];
    Shared::Fault& f = shared_->fail[static_cast<int>(Op::write)];
    e.offset = od.pos;
    // The part that fits on the device. In one of 0x40000 bytes, a write of 0x200 at 0x3FF00 has n
    // = 0x100 and succeeds as a short write. The page, lock and budget checks work with this n.
    uint64_t n = od.pos >= dev.size ? 0 : std::min<uint64_t>(len, dev.size - od.pos);
    if (!od.writable) {
        e.err = EBADF;
    } else if (len == 0) {
        e.result = 0;
    } else if (f.fires()) {
        e.err = f.err;
    } else if (od.pos >= dev.size) {
        e.err = ENOSPC;
    } else if ((dev.type == kNand && (od.pos % dev.page_size != 0 || n % dev.page_size != 0)) ||
               (od.direct && !aligned(in, od.pos, len))) {
        // A NAND write of part of a page, an O_DIRECT write out of alignment.
        e.err = EINVAL;
    } else if (dev.type != kEmmc && shared_->protection && !covered(od.data, od.pos, n)) {
        e.err = EPERM;
    } else if (dev.type == kEmmc && !od.direct) {
        // Into the page cache: the medium sees it at the next fsync.
        n = shortened(Op::write, n);
        // The descriptor of the image is passed along because a sector written in part may need
        // the medium's other bytes. No budget of medium bytes is spent here. That happens at
        // writeback.
        cache_write(od.data, fd, od.pos, in, n);
        od.pos += n;
        e.result = static_cast<int64_t>(n);
        spend_op();
    } else {
        program(fd, od, in, shortened(Op::write, n), e);
    }
}

void SimBoard::program(int fd, OpenDev& od, const uint8_t* in, uint64_t n, JournalEntry& e) {
    // The cut budget is settled first, since it decides how much of the write reaches the medium.
    // The bytes of the span are then merged with the old content, the interrupted page is torn,
    // and the result is stored in one write.
    const ProgramSpan span = program_span(od.data, od.pos, n);
    // Scratch buffers kept between calls: no allocation per write.
    std::vector<uint8_t>& data = scratch_data_;
    // A copy, so that flips do not show in the caller's buffer. touched can lie beyond the bytes
    // the budget allows, to the end of the interrupted page, but not beyond the n bytes the caller
    // gave.
    data.assign(in, in + span.touched);
    flip_on_write(od.data, od.pos, data.data(), span.touched);
    std::vector<uint8_t>& stored = scratch_stored_;
    stored.resize(span.touched);
    uint8_t* st = stored.data();
    const uint8_t* d = data.data();
    const bool flash = shared_->dev[od.data].type != kEmmc;  // else an O_DIRECT eMMC write
    // Flash needs the old bytes because programming can only clear bits in them. A whole O_DIRECT
    // write to eMMC replaces what was there, so the old bytes matter only where a cut may leave
    // them.
    if (flash || span.cut) read_stored(fd, od.pos, st, span.touched);
    if (flash) {
        program_flash(e.device, od.pos, n, span, d, st);
    } else {
        for (uint64_t i = 0; i < span.unstable; ++i) st[i] = static_cast<uint8_t>(~d[i]);
    }
    if (span.cut) tear_page(span, flash, d, st);
    write_stored(fd, od.pos, st, span.touched);
    const uint64_t keep = span.keep;
    if (!span.cut) {
        shared_->medium_bytes += keep;
        log_program(keep);
    }
    if (span.cut) {
        // A torn write reports EIO and leaves the position alone, although its first bytes did
        // reach the medium. That is what the caller's recovery has to cope with.
        e.err = EIO;
    } else {
        od.pos += keep;
        e.result = static_cast<int64_t>(keep);
        // When this write is the one that ends the byte budget, it is not counted as an operation
        // either, since power goes off below in any case.
        if (!span.off_after) spend_op();
    }
    // The position has moved on by keep, so it is taken back to name the sectors just written.
    if (!flash && !span.cut) cache_forget(od.data, od.pos - keep, keep);
    if (span.off_after) power_off();
}

SimBoard::ProgramSpan SimBoard::program_span(int data, uint64_t pos, uint64_t n) {
    ProgramSpan span{n, n, n, false, false};
    int64_t& budget = shared_->cut_bytes;
    // Reaching the budget exactly is no tear: cut stays false and the write is whole and reports
    // success, then power goes. Only a longer write is interrupted.
    if (budget >= 0 && n >= static_cast<uint64_t>(budget)) {
        span.cut = n > static_cast<uint64_t>(budget);
        span.keep = static_cast<uint64_t>(budget);
        budget = -1;
        span.off_after = true;
        span.touched = span.unstable = span.keep;
        if (span.cut) {
            const Shared::Device& dev = shared_->dev[data];
            const uint64_t page = dev.type == kNand  ? dev.page_size
                                  : dev.type == kNor ? kNorPage
                                                     : kEmmcSector;
            // On NAND with pages of 2048, a write of 8192 bytes at 0 with 5000 left is cut in the
            // page at 4096. Bytes up to unstable = 4096 are programmed normally, those up to
            // touched = 6144 are torn, and the rest is not reached.
            const uint64_t page_start = (pos + span.keep) / page * page;
            // A NOR write may begin inside the page that is cut. At 700 with 50 left the page
            // starts at 512, before the write, so the maximum gives unstable = 0 and the bytes in
            // front of the write are not touched.
            span.unstable = std::max(page_start, pos) - pos;
            span.touched = std::min(page_start + page, pos + n) - pos;
        }
    } else if (budget >= 0) {
        budget -= static_cast<int64_t>(n);
    }
    return span;
}

// Programming flash only clears bits: the new flash byte is old & data, so
// its stored complement is ~old | ~data. A stored 0 is an erased byte.
void SimBoard::program_flash(const std::string& device, uint64_t pos, uint64_t n, const ProgramSpan& span,
                             const uint8_t* d, uint8_t* st) {
    uint64_t over = 0;
    uint64_t first = 0;
    // The loop runs downwards, so first ends up as the lowest offset that was not erased.
    for (uint64_t i = span.touched; i-- > 0;) {
        if (st[i] != 0) {
            ++over;
            first = i;
        }
    }
    // Asked before anything is stored, so a process that is ended here leaves the image as it was.
    if (over > 0) overprogram_found(device, pos + first, over, pos, n);
    shared_->overprogrammed += over;
    // An old flash byte 0xF0 is stored as 0x0F. Programming 0x3C adds its complement 0xC3, which
    // gives 0xCF, or 0x30 in flash: the same as 0xF0 & 0x3C.
    for (uint64_t i = 0; i < span.unstable; ++i) st[i] |= static_cast<uint8_t>(~d[i]);
}

// The interrupted page: bits the program clears may or may not have flipped;
// on eMMC each byte is old or new.
void SimBoard::tear_page(const ProgramSpan& span, bool flash, const uint8_t* d, uint8_t* st) {
    Random rnd(program_cut_seed());
    for (uint64_t i = span.unstable; i < span.touched; ++i) {
        if (flash) {
            // Or-ing the random byte into the data spares some of the bits the program meant to
            // clear. For data 0x0F and random 0xA0 the complement of 0xAF is 0x50, so bits 4 and 6
            // are cleared while 5 and 7 keep their old value. Bits that the data leaves at 1 are
            // not affected.
            st[i] |= static_cast<uint8_t>(~(d[i] | rnd.byte()));
        } else if (rnd.next() & 1) {
            st[i] = static_cast<uint8_t>(~d[i]);
        }
    }
}

off_t SimBoard::dev_lseek(int fd, off_t offset, int whence) {
    JournalEntry e{JournalEntry::Kind::lseek, {}, fd, static_cast<uint64_t>(offset), 0, 0, {}, -1, 0};
    // For a seek the journal's length field carries whence.
    e.length = static_cast<uint64_t>(whence);
    {
        Guard g(*this);
        e.device = device_of(fd);
        OpenDev* od = lookup(fd, e.err);
        if (od != nullptr && shared_->fail[static_cast<int>(Op::seek)].fires()) {
            e.err = shared_->fail[static_cast<int>(Op::seek)].err;
        } else if (od != nullptr) {
            int64_t size = static_cast<int64_t>(shared_->dev[od->data].size);
            // An unknown whence also gets a base here, and the check below then refuses it. The
            // device's end itself is a valid place, where reads return 0 and writes ENOSPC.
            int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(od->pos) : size;
            int64_t to = base + offset;
            if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || to < 0 || to > size) {
                e.err = EINVAL;
            } else {
                od->pos = static_cast<uint64_t>(to);
                e.result = to;
            }
        }
    }
    record(e);
    errno = e.err;
    return static_cast<off_t>(e.result);
}

bool SimBoard::covered(int data, uint64_t start, uint64_t length) const {
    const Shared::Device& dev = shared_->dev[data];
    for (uint32_t i = 0; i < dev.nunlocked; ++i) {
        const Region& r = dev.unlocked[i];
        // One region must hold the whole range, since neighbours are not joined. With [0, 0x10000)
        // and [0x10000, 0x20000) unlocked separately, a write that crosses 0x10000 is refused.
        if (start >= r.start && start + length <= r.start + r.length) return true;
    }
    return false;
}

namespace {

// MEMGETINFO's answer, the kernel's mtd_info_user of 32 bytes: the type, then
// from byte 4 the flags, size, erasesize, writesize and oobsize words.
// Written down apart from the library's MtdInfo, so that a wrong one shows.
constexpr size_t kMtdInfoSize = 32;
// The type is a single byte, and the word after it is aligned to 4, so three bytes of padding lie
// between them.
constexpr size_t kMtdInfoWordsAt = 4;
constexpr uint8_t kMtdNorFlash = 3;           // MTD_NORFLASH
constexpr uint8_t kMtdNandFlash = 4;          // MTD_NANDFLASH
constexpr uint32_t kMtdWriteable = 0x400;     // MTD_WRITEABLE
constexpr uint32_t kMtdBitWriteable = 0x800;  // MTD_BIT_WRITEABLE: NOR clears single bits
constexpr uint32_t kNandOobSize = 64;         // spare bytes of a NAND page

// Not empty, and inside the device.
bool region_ok(const SimBoard::Shared::Device& dev, const Region& r) {
    // The length is compared with what remains after start, instead of adding the two, so a huge
    // length cannot wrap around and pass. The start is tested first, so the subtraction cannot go
    // below zero.
    return r.length > 0 && r.start <= dev.size && r.length <= dev.size - r.start;
}

int mtd_info(const SimBoard::Shared::Device& dev, void* arg) {
    const bool nand = dev.type == kNand;
    uint8_t info[kMtdInfoSize] = {};
    info[0] = nand ? kMtdNandFlash : kMtdNorFlash;
    // The five words fill bytes 4 to 23, and the last eight bytes stay zero. NOR reports a write
    // size of 1 because it can be programmed byte by byte, and NAND reports its page size.
    uint32_t words[5] = {nand ? kMtdWriteable : (kMtdWriteable | kMtdBitWriteable),
                         static_cast<uint32_t>(dev.size), dev.erase_size, nand ? dev.page_size : 1u,
                         nand ? kNandOobSize : 0u};
    std::memcpy(info + kMtdInfoWordsAt, words, sizeof words);
    std::memcpy(arg, info, sizeof info);
    return 0;
}

}  // namespace

int SimBoard::ioctl_locked(OpenDev& od, unsigned long request, void* arg) {
    const Shared::Device& dev = shared_->dev[od.data];
    auto& rf = shared_->fail_request;
    // An armed request fault answers before the other checks, even before the refusal that eMMC
    // gives to each request. Results here are 0 or above, or a negated errno, which dev_ioctl()
    // turns into -1 and errno.
    if (rf.count > 0 && rf.request == request) {
        --rf.count;
        return -rf.err;
    }
    Region r{0, 0};
    if (in_arg_size(request) == 16) {
        std::memcpy(&r.start, arg, 8);
        std::memcpy(&r.length, static_cast<uint8_t*>(arg) + 8, 8);
    }
    // The eMMC block driver answers MTD and lock requests with EINVAL (the
    // board any other request too).
    if (dev.type == kEmmc) return -EINVAL;
    switch (request) {
        case kMemGetInfo:
            return mtd_info(dev, arg);
        case kMemGetBadBlock:
            return bad_block_answer(od.data, arg);
        case kMemErase64:
            return erase_request(od, r);
        case kLockGetVersion:
        case kLockSetPasswd:
        case kLockCheckPasswd:
        case kLockLock:
        case kLockUnlock:
            // Without protection the board behaves as if no lock driver were there, so the lock
            // requests are as unknown as any other number.
            return shared_->protection ? lock_request(od, request, arg, r) : -ENOTTY;
        default:
            return -ENOTTY;
    }
}

int SimBoard::bad_block_answer(int data, const void* arg) const {
    const Shared::Device& dev = shared_->dev[data];
    if (shared_->badblock_err != 0) return -shared_->badblock_err;
    // The offset is signed, as in the kernel's request, so a negative one is refused before it is
    // turned into an unsigned number.
    int64_t ofs;
    std::memcpy(&ofs, arg, 8);
    if (ofs < 0 || static_cast<uint64_t>(ofs) >= dev.size) return -EINVAL;
    // As the kernel does: the answer is that of the block holding ofs.
    return touches_bad(dev, static_cast<uint64_t>(ofs), 1) ? 1 : 0;
}

// The driver's checks in its order, then the erase, or the one power cuts.
int SimBoard::erase_request(OpenDev& od, const Region& r) {
    const Shared::Device& dev = shared_->dev[od.data];
    Shared::Fault& f = shared_->fail[static_cast<int>(Op::erase)];
    if (f.fires()) {
        return -f.err;
    }
    if (!od.writable) return -EBADF;
    // Only whole blocks can be erased. With blocks of 0x10000, a start of 0x8000 or a length of
    // 0x18000 is refused, and so is an empty region.
    if (!region_ok(dev, r) || r.start % dev.erase_size != 0 || r.length % dev.erase_size != 0) return -EINVAL;
    if (shared_->protection && !covered(od.data, r.start, r.length)) return -EPERM;
    if (touches_bad(dev, r.start, r.length)) return -EIO;
    int fd = data_fd(od.data);
    // The count is of erases that still complete. With 2 armed, two go through and bring it to 0,
    // and the third is the one interrupted. That one is not added to the count of erases done.
    if (shared_->cut_erases == 0) {
        shared_->cut_erases = -1;
        erase_interrupted(fd, od.data, r.start, r.length);
        ::close(fd);
        power_off();
        return -EIO;
    }
    erase_stored(fd, r.start, r.length);
    ::close(fd);
    ++shared_->erases;
    if (shared_->cut_erases > 0) --shared_->cut_erases;
    // If this uses up the operation budget, power goes off, but the erase is complete and still
    // returns 0.
    spend_op();
    return 0;
}

// The flash write-lock driver (its rules: sim_board.h).
int SimBoard::lock_request(OpenDev& od, unsigned long request, void* arg, const Region& r) {
    Shared::Device& dev = shared_->dev[od.data];
    uint32_t word = 0;
    // Only the two password requests pass in a word. For the others it stays 0 and is not used.
    if (in_arg_size(request) == 4) std::memcpy(&word, arg, 4);
    switch (request) {
        case kLockGetVersion:
            std::memcpy(arg, &shared_->lock_version, 4);
            return 0;
        case kLockSetPasswd:
            // Setting a password does not open a session. It must still be checked before an
            // unlock is accepted.
            dev.password = word;
            dev.password_set = 1;
            dev.session = 0;
            return 0;
        case kLockCheckPasswd:
            if (dev.password_set && word == dev.password) {
                dev.session = 1;
                return 0;
            }
            // A wrong password ends a session that was open. A 0 that is not the password ends it
            // too but counts as success, which makes it the way to close a session.
            dev.session = 0;
            return word == 0 ? 0 : -EACCES;
        case kLockUnlock:
            if (!dev.session) return -EACCES;
            if (!region_ok(dev, r)) return -EINVAL;
            // A region that is already open takes no new slot, so repeated unlocks of the same
            // place do not fill the table.
            if (covered(od.data, r.start, r.length)) return 0;
            if (dev.nunlocked == kMaxUnlocked) return -ENOSPC;
            dev.unlocked[dev.nunlocked++] = r;
            return 0;
        case kLockLock: {
            if (!region_ok(dev, r)) return -EINVAL;
            // Entries that lie wholly inside the locked range are dropped by moving the others
            // down. Locking [0, 0x20000) removes [0, 0x10000) but keeps [0x10000, 0x30000), which
            // reaches beyond it. No session is needed to lock.
            uint32_t k = 0;
            for (uint32_t i = 0; i < dev.nunlocked; ++i) {
                const Region& u = dev.unlocked[i];
                bool inside = u.start >= r.start && u.start + u.length <= r.start + r.length;
                if (!inside) dev.unlocked[k++] = u;
            }
            dev.nunlocked = k;
            return 0;
        }
    }
    return -ENOTTY;
}

// Each page of the region: erased, as it was, or random.
void SimBoard::erase_interrupted(int fd, int data, uint64_t start, uint64_t length) {
    const Shared::Device& dev = shared_->dev[data];
    const uint64_t page = dev.type == kNand ? dev.page_size : kNorPage;
    // The pattern depends only on the two seeds, so a failing test can be repeated. A NOR block of
    // 0x10000 bytes has 128 pages of 512, and each takes one of three outcomes by its own draw.
    Random rnd(shared_->erase_seed ^ (shared_->cut_seed * kEraseSpread));
    std::vector<uint8_t> noise;
    for (uint64_t at = start; at < start + length; at += page) {
        const uint64_t len = std::min(page, start + length - at);
        switch (rnd.next() % 3) {
            case 0:
                erase_stored(fd, at, len);
                break;
            case 1:
                break;
            default:
                noise.resize(len);
                for (auto& b : noise) b = rnd.byte();
                write_stored(fd, at, noise.data(), len);
                break;
        }
    }
}

int SimBoard::dev_ioctl(int fd, unsigned long request, void* arg) {
    JournalEntry e{JournalEntry::Kind::ioctl, {}, fd, 0, 0, request, {}, -1, 0};
    size_t in = in_arg_size(request);
    // The argument is kept before the call is judged, so the journal also shows what a refused
    // request asked for.
    if (arg != nullptr && in > 0) {
        e.arg.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + in);
    }
    {
        Guard g(*this);
        e.device = device_of(fd);
        OpenDev* od = lookup(fd, e.err);
        if (od != nullptr) {
            if (arg == nullptr) {
                e.err = EFAULT;
            } else {
                int rc = ioctl_locked(*od, request, arg);
                if (rc < 0) {
                    e.err = -rc;
                } else {
                    e.result = rc;
                }
            }
        }
    }
    record(e);
    errno = e.err;
    return static_cast<int>(e.result);
}

int SimBoard::dev_fsync(int fd) {
    JournalEntry e{JournalEntry::Kind::fsync, {}, fd, 0, 0, 0, {}, -1, 0};
    {
        Guard g(*this);
        e.device = device_of(fd);
        // The MTD character device has no fsync handler. On eMMC the whole
        // device's dirty sectors go to the medium, then the error sequence
        // reports a writeback error this descriptor has not seen.
        if (OpenDev* od = lookup(fd, e.err); od != nullptr) {
            Shared::Device& dev = shared_->dev[od->data];
            Shared::Fault& f = shared_->fail[static_cast<int>(Op::sync)];
            if (dev.type != kEmmc) {
                e.err = EINVAL;
            } else {
                const int err = f.fires() ? f.err : 0;
                // Taken before write_back(), which brings the dirty count to 0.
                const bool wrote = dev.dirty > 0;
                if (!write_back(od->data, fd, err)) {
                    e.err = EIO;
                } else if (err != 0 && !wrote) {
                    e.err = err;  // the device's cache flush failed, nothing was pending
                } else {
                    if (err != 0) {
                        // Raising the number makes the error reach each descriptor that was open
                        // at the time, once. If A and B are open and A's fsync fails, B's next
                        // fsync reports the same error, and the one after that succeeds. A
                        // descriptor opened later starts from the new number and does not hear of
                        // it.
                        ++dev.wb_seq;
                        dev.wb_err = err;
                    }
                    if (od->wb_seen != dev.wb_seq) {
                        od->wb_seen = dev.wb_seq;
                        e.err = dev.wb_err;
                    } else {
                        e.result = 0;
                    }
                }
            }
        }
    }
    record(e);
    errno = e.err;
    return static_cast<int>(e.result);
}

int SimBoard::dev_close(int fd) {
    JournalEntry e{JournalEntry::Kind::close, {}, fd, 0, 0, 0, {}, -1, 0};
    {
        Guard g(*this);
        e.device = device_of(fd);
        // Looked up directly and not through lookup(), so a descriptor can still be closed with
        // power off or after a restart. Dirty sectors are not written back here and stay in the
        // cache.
        auto it = open_.find(fd);
        if (it == open_.end()) {
            e.err = EBADF;
        } else {
            open_.erase(it);
            ::close(fd);
            e.result = 0;
        }
    }
    record(e);
    errno = e.err;
    return static_cast<int>(e.result);
}

// ---- configuration files

// The directory sync that makes a rename or a removal durable: a file step
// of its own, so a cut can fall between the name change and its sync.
int SimBoard::sync_name_change(const std::string& dir) {
    Guard g(*this);
    int err = 0;
    if (!file_step(FileOp::sync, err)) {
        errno = err;
        return -1;
    }
    ++shared_->dir_syncs;
    // Judged before the sync below resets the flag.
    if (shared_->cfs_changed == 0) ++shared_->clean_dir_syncs;
    if (sync_directory(dir) != 0) return -1;
    shared_->cfs_changed = 0;
    // Only a sync that succeeded makes the changes durable. After a failure they stay on the list,
    // and a later cut takes them back.
    directory_synced(dir);
    return 0;
}

bool SimBoard::file_step(FileOp op, int& err) {
    // The order matters: power is checked before the cut, the cut before the counting, and the
    // fault last. A step that an injected fault refuses has been counted and has used one of the
    // steps before a cut, while a step that power refuses has not.
    catch_up();
    if (shared_->powered_off) {
        err = EIO;
        return false;
    }
    // Zero means the step about to begin is the one that power stops. With 3 armed, three steps
    // pass and the fourth fails with EIO without doing anything.
    if (shared_->cut_file_steps == 0) {
        shared_->cut_file_steps = -1;
        power_off();
        err = EIO;
        return false;
    }
    ++shared_->file_steps;
    ++shared_->file_kind_steps[static_cast<int>(op)];
    // A read may change an inode too (its access time).
    if (op != FileOp::sync) shared_->cfs_changed = 1;
    if (shared_->cut_file_steps > 0) --shared_->cut_file_steps;
    Shared::Fault& f = shared_->file_fail[static_cast<int>(op)];
    if (f.fires()) {
        err = f.err;
        return false;
    }
    return true;
}

ssize_t SimBoard::file_read(const char* board_path, void* buf, size_t cap, platform::Links links) {
    Guard g(*this);
    int err = 0;
    if (!file_step(FileOp::read, err)) {
        errno = err;
        return -1;
    }
    // The read itself is production's: read-only, non-blocking, regular
    // files only, links refused when asked.
    return platform::Board::file_read(board_path, buf, cap, links);
}

// A look changes nothing, on the board nor in its state record (a tool's
// read-only command leaves the board directory as it was): no step of the
// file calls, not counted, no cut point; but dead while power is off and
// faultable like the steps.
platform::FileKind SimBoard::file_kind(const char* board_path, platform::Links links) {
    Guard g(*this);
    catch_up();
    if (shared_->powered_off) {
        errno = EIO;
        return platform::FileKind::error;
    }
    Shared::Fault& f = shared_->file_fail[static_cast<int>(FileOp::stat)];
    if (f.fires()) {
        errno = f.err;
        // These two errors say that nothing is there, which callers treat differently from a look
        // that failed.
        return f.err == ENOENT || f.err == ENOTDIR ? platform::FileKind::absent : platform::FileKind::error;
    }
    return platform::Board::file_kind(board_path, links);
}

// The temporary file goes, as production removes it; with power off (or a
// read-only filesystem) it stays with what was written.
int SimBoard::abandon_temp(int fd, const std::string& temp, const uint8_t* written, size_t len, int err) {
    // The cause is passed in as err because close and unlink may overwrite errno. The descriptor
    // is -1 when the caller has closed it already.
    Guard g(*this);
    if (fd >= 0) ::close(fd);
    if (!shared_->powered_off && shared_->config_fs != static_cast<uint32_t>(ConfigFs::read_only) &&
        ::unlink(temp.c_str()) == 0) {
        shared_->cfs_changed = 1;
        // The removal itself has not been synced, so a later cut brings the temporary file back
        // with the bytes that had been written.
        undurable_.push_back({Undurable::Kind::remove,
                              ::getpid(),
                              directory_of(temp),
                              temp,
                              "",
                              true,
                              kFileMode,
                              std::vector<uint8_t>(written, written + len),
                              {}});
    }
    errno = err;
    return -1;
}

// The write calls of a replace or a create, each a step; a cut inside the
// budget stores the first part of the write that crosses it.
bool SimBoard::write_steps(int fd, const uint8_t* bytes, size_t len, size_t& done, int& err) {
    // Without a cut one pass writes everything, and the test sees one write step. An empty file
    // takes no write step at all. The Guard is held for one pass, so other processes can get in
    // between the steps.
    while (done < len) {
        Guard g(*this);
        if (!file_step(FileOp::write, err)) return false;
        if (shared_->config_fs == static_cast<uint32_t>(ConfigFs::full)) {
            err = ENOSPC;
            return false;
        }
        size_t n = len - done;
        bool cut = false;
        bool off_after = false;
        int64_t& budget = shared_->cut_file_bytes;
        // With 100 bytes left, a write of 300 stores 100 and fails with EIO. A write of exactly
        // 100 is stored whole and succeeds, and the step after it finds power off.
        if (budget >= 0 && n >= static_cast<uint64_t>(budget)) {
            cut = n > static_cast<uint64_t>(budget);
            n = static_cast<size_t>(budget);
            budget = -1;
            off_after = true;
        } else if (budget >= 0) {
            budget -= static_cast<int64_t>(n);
        }
        if (!write_all(fd, bytes + done, n)) {
            err = errno;
            return false;
        }
        done += n;
        shared_->file_bytes += n;
        if (shared_->nfile_writes < kMaxPrograms) shared_->file_writes[shared_->nfile_writes++] = n;
        if (off_after) power_off();
        if (cut) {
            err = EIO;
            return false;
        }
    }
    return true;
}

int SimBoard::file_replace(const char* board_path, const void* data, size_t len) {
    const std::string real = path(board_path);
    const std::string dir = directory_of(real);
    const auto* bytes = static_cast<const uint8_t*>(data);
    int err = 0;
    std::string temp;
    int fd = -1;
    {
        // Each stage has its own Guard and its own step, so a cut or another process can come
        // between them, as it can on a real board.
        Guard g(*this);
        if (!file_step(FileOp::create, err)) {
            errno = err;
            return -1;
        }
        if (shared_->config_fs == static_cast<uint32_t>(ConfigFs::read_only)) {
            errno = EROFS;
            return -1;
        }
        // The name carries the process id and a serial number. An existing file of that name,
        // perhaps left by an earlier cut, makes it try the next number, while other errors end the
        // call at once. The temporary file lies beside its target because a rename works only
        // within one filesystem.
        for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            temp = real + "." + std::to_string(::getpid()) + "." + std::to_string(temp_serial_++) + ".tmp";
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreatedMode);
            if (fd < 0 && errno != EEXIST) return -1;
        }
        if (fd < 0) return -1;
        if (::fchmod(fd, kFileMode) != 0) return abandon_temp(fd, temp, bytes, 0, errno);
    }
    size_t done = 0;
    if (!write_steps(fd, bytes, len, done, err)) return abandon_temp(fd, temp, bytes, done, err);
    {
        Guard g(*this);
        if (!file_step(FileOp::sync, err)) return abandon_temp(fd, temp, bytes, done, err);
        // The bytes are made durable before the rename. Otherwise the new name could survive a cut
        // while its content did not.
        if (::fsync(fd) != 0) return abandon_temp(fd, temp, bytes, done, errno);
        shared_->cfs_changed = 0;
        // After a failed close the descriptor must not be closed again, so -1 is handed on.
        if (::close(fd) != 0) return abandon_temp(-1, temp, bytes, done, errno);
        fd = -1;
    }
    {
        Guard g(*this);
        if (!file_step(FileOp::rename, err)) return abandon_temp(-1, temp, bytes, len, err);
        if (shared_->config_fs == static_cast<uint32_t>(ConfigFs::read_only)) {
            return abandon_temp(-1, temp, bytes, len, EROFS);
        }
        Undurable u{Undurable::Kind::rename, ::getpid(), dir, real, temp, false, 0, {}, {bytes, bytes + len}};
        // The old content is read before the rename destroys it. Without it a rollback could not
        // restore the file.
        u.had_old = read_regular(real, u.old_bytes, u.old_mode);
        if (::rename(temp.c_str(), real.c_str()) != 0) return abandon_temp(-1, temp, bytes, len, errno);
        // Listed only once the rename has happened. An entry for a rename that failed would undo
        // something that never took place.
        undurable_.push_back(std::move(u));
    }
    // The new name is in place; a failure from here leaves it undurable.
    return sync_name_change(dir);
}

// As production: the file goes again and its removal is synced. With power
// off it stays as the cut left it: with what was written before its fsync
// (a part of the file at its name), taken back after it (see roll_back).
int SimBoard::abandon_created(int fd, const std::string& real, const uint8_t* written, size_t len, int err) {
    {
        Guard g(*this);
        if (fd >= 0) ::close(fd);
        if (shared_->powered_off || shared_->config_fs == static_cast<uint32_t>(ConfigFs::read_only)) {
            errno = err;
            return -1;
        }
        // Once synced the file's name may be durable whatever its directory
        // says: its removal alone stands between it and a cut now.
        std::erase_if(undurable_, [&](const Undurable& u) {
            return u.kind == Undurable::Kind::create && u.target == real;
        });
        if (::unlink(real.c_str()) == 0) {
            shared_->cfs_changed = 1;
            undurable_.push_back({Undurable::Kind::remove,
                                  ::getpid(),
                                  directory_of(real),
                                  real,
                                  "",
                                  true,
                                  kFileMode,
                                  std::vector<uint8_t>(written, written + len),
                                  {}});
        }
    }
    // The result of this sync is not passed on, and errno is set afterwards, so the caller learns
    // the first cause and not what went wrong while cleaning up.
    sync_name_change(directory_of(real));
    errno = err;
    return -1;
}

int SimBoard::file_create(const char* board_path, const void* data, size_t len) {
    const std::string real = path(board_path);
    const std::string dir = directory_of(real);
    const auto* bytes = static_cast<const uint8_t*>(data);
    int err = 0;
    int fd = -1;
    {
        Guard g(*this);
        if (!file_step(FileOp::create, err)) {
            errno = err;
            return -1;
        }
        if (shared_->config_fs == static_cast<uint32_t>(ConfigFs::read_only)) {
            errno = EROFS;
            return -1;
        }
        // The file is written at its final name, and O_EXCL refuses one that exists, which then
        // stays as it is. Until the bytes are synced no entry is listed, so a cut before that
        // leaves a partial file behind.
        fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreatedMode);
        if (fd < 0) return -1;
        if (::fchmod(fd, kFileMode) != 0) return abandon_created(fd, real, bytes, 0, errno);
    }
    size_t done = 0;
    if (!write_steps(fd, bytes, len, done, err)) return abandon_created(fd, real, bytes, done, err);
    {
        Guard g(*this);
        if (!file_step(FileOp::sync, err)) return abandon_created(fd, real, bytes, done, err);
        if (::fsync(fd) != 0) return abandon_created(fd, real, bytes, done, errno);
        shared_->cfs_changed = 0;
        if (::close(fd) != 0) return abandon_created(-1, real, bytes, done, errno);
        fd = -1;
        // The bytes are durable, the name not yet: a cut takes it back.
        undurable_.push_back(
            {Undurable::Kind::create, ::getpid(), dir, real, "", false, 0, {}, {bytes, bytes + len}});
    }
    if (sync_name_change(dir) == 0) return 0;
    return abandon_created(-1, real, bytes, len, errno);
}

int SimBoard::file_remove(const char* board_path, platform::RemoveSync sync) {
    const std::string real = path(board_path);
    const std::string dir = directory_of(real);
    int err = 0;
    {
        Guard g(*this);
        if (!file_step(FileOp::remove, err)) {
            errno = err;
            return -1;
        }
        if (shared_->config_fs == static_cast<uint32_t>(ConfigFs::read_only)) {
            errno = EROFS;
            return -1;
        }
        Undurable u{Undurable::Kind::remove, ::getpid(), dir, real, "", false, 0, {}, {}};
        // Read before the unlink, for the rollback. Something that is not a regular file, such as
        // a link, cannot be read this way and is removed without an entry, so a cut does not bring
        // it back.
        u.had_old = read_regular(real, u.old_bytes, u.old_mode);
        if (::unlink(real.c_str()) != 0) return -1;
        if (u.had_old) undurable_.push_back(std::move(u));
    }
    // Unsynced, the removal stays undurable: a power cut brings the file back.
    return sync == platform::RemoveSync::now ? sync_name_change(dir) : 0;
}

void SimBoard::reboot() {
    Guard g(*this);
    // A reboot is only counted, and the process goes on running. Tests that want the state lost
    // call restart().
    ++shared_->reboots;
}

// Returns at once, so that waits in the code under test cost no time.
void SimBoard::sleep_seconds(unsigned) {}

uint64_t SimBoard::alarm_second_ns() const {
    // Must agree with alarm(), which uses the same unit and the same 1000 ms for 0. A deadline
    // computed from one would otherwise not fit the timer of the other.
    const uint64_t unit = shared_->alarm_unit_ms == 0 ? 1000 : shared_->alarm_unit_ms;
    return unit * kNanosecondsPerMillisecond;
}

unsigned SimBoard::alarm(unsigned seconds) {
    uint64_t unit = shared_->alarm_unit_ms == 0 ? 1000 : shared_->alarm_unit_ms;
    // With a unit of 10 ms, alarm(5) arms the timer for 50000 microseconds. alarm(0) arms it with
    // zero, which cancels a pending one.
    const uint64_t unit_us = unit * 1000;
    uint64_t us = static_cast<uint64_t>(seconds) * unit_us;
    struct itimerval nv {
    }, ov{};
    nv.it_value.tv_sec = static_cast<time_t>(us / kMicrosecondsPerSecond);
    nv.it_value.tv_usec = static_cast<suseconds_t>(us % kMicrosecondsPerSecond);
    ::setitimer(ITIMER_REAL, &nv, &ov);
    uint64_t left_us = static_cast<uint64_t>(ov.it_value.tv_sec) * kMicrosecondsPerSecond +
                       static_cast<uint64_t>(ov.it_value.tv_usec);
    if (left_us == 0) return 0;
    // Rounded to the nearest unit, and at least 1 while an alarm was pending.
    uint64_t left = (left_us + unit_us / 2) / unit_us;
    return left == 0 ? 1 : static_cast<unsigned>(left);
}

// ---- outside access

std::vector<uint8_t> SimBoard::raw_read(const std::string& device, uint64_t offset, size_t length) const {
    // Shows the medium itself: no lock, fault, flip or power state applies, and eMMC data that is
    // still in the page cache is not seen. An unknown device or an offset past the end gives an
    // empty vector, and a length past the end is cut.
    Guard g(*this);
    int d = find_device(device);
    if (d < 0) return {};
    int data = shared_->dev[d].data;
    uint64_t size = shared_->dev[data].size;
    if (offset >= size) return {};
    length = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
    std::vector<uint8_t> out(length);
    int fd = data_fd(data);
    read_image(fd, offset, out.data(), length);
    ::close(fd);
    return out;
}

void SimBoard::raw_write(const std::string& device, uint64_t offset, const std::vector<uint8_t>& bytes) {
    Guard g(*this);
    int d = find_device(device);
    if (d < 0) return;
    int data = shared_->dev[d].data;
    uint64_t size = shared_->dev[data].size;
    if (offset >= size) return;
    // The bytes are stored as given, without the flash rule that bits can only be cleared, so a
    // test can put any content in place without an erase. What does not fit is left out.
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), size - offset));
    int fd = data_fd(data);
    write_image(fd, offset, bytes.data(), n);
    ::close(fd);
}

void SimBoard::raw_fill(const std::string& device, uint64_t offset, size_t length, uint8_t value) {
    raw_write(device, offset, std::vector<uint8_t>(length, value));
}

void SimBoard::flip_stored(const std::string& device, uint64_t offset, size_t length, uint8_t mask) {
    // The Guard here spans the read and the write, each of which takes it again. Without it
    // another process could write in between and have its bytes overwritten.
    Guard g(*this);
    std::vector<uint8_t> v = raw_read(device, offset, length);
    for (auto& b : v) b ^= mask;
    raw_write(device, offset, v);
}

uint64_t SimBoard::device_size(const std::string& device) const {
    Guard g(*this);
    int d = find_device(device);
    return d < 0 ? 0 : shared_->dev[shared_->dev[d].data].size;
}

void SimBoard::write_file(const std::string& board_path, const std::string& content) const {
    write_text(dir_ + board_path, content);
}

std::string SimBoard::read_file(const std::string& board_path) const {
    std::ifstream in(dir_ + board_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool SimBoard::exists(const std::string& board_path) const { return fs::exists(dir_ + board_path); }

void SimBoard::remove_file(const std::string& board_path) const {
    std::error_code ec;
    fs::remove(dir_ + board_path, ec);
}

// ---- faults and settings

void SimBoard::fail_next(Op op, int err, int count, int skip) {
    Guard g(*this);
    // Replaces what was armed before for the same operation, so two calls do not add up. A count
    // of 0 disarms it.
    shared_->fail[static_cast<int>(op)] = {count, err, skip};
}

void SimBoard::fail_next_request(unsigned long request, int err, int count) {
    Guard g(*this);
    shared_->fail_request = {request, count, err};
}

void SimBoard::short_next(Op op, size_t bytes) {
    Guard g(*this);
    shared_->short_bytes[static_cast<int>(op)] = static_cast<int64_t>(bytes);
}

void SimBoard::flip_bits(FlipMode mode, const std::string& device, uint64_t offset, uint64_t length,
                         uint8_t mask) {
    Guard g(*this);
    int d = find_device(device);
    if (d < 0) return;
    // Takes the first free slot. With all eight in use the request has no effect.
    for (auto& fl : shared_->flips) {
        if (!fl.used) {
            fl = {1, static_cast<uint32_t>(mode), shared_->dev[d].data, mask, offset, length};
            return;
        }
    }
}

void SimBoard::clear_flips() {
    Guard g(*this);
    for (auto& fl : shared_->flips) fl.used = 0;
}

void SimBoard::set_badblock_query_error(int err) {
    Guard g(*this);
    shared_->badblock_err = err;
}

void SimBoard::cut_power_after_bytes(uint64_t bytes) {
    Guard g(*this);
    shared_->cut_bytes = static_cast<int64_t>(bytes);
    // The budget counts down and ends at -1, so the armed value is kept apart. program_cut_seed()
    // uses it to tell a cut after 100 bytes from one after 200.
    shared_->cut_bytes_armed = static_cast<int64_t>(bytes);
    if (bytes == 0) {
        shared_->cut_bytes = -1;
        power_off();
    }
}

void SimBoard::cut_power_after_ops(uint64_t ops) {
    Guard g(*this);
    shared_->cut_ops = static_cast<int64_t>(ops);
    // spend_op() acts only on a budget above 0, so a cut "after 0 operations" has to happen here.
    if (ops == 0) {
        shared_->cut_ops = -1;
        power_off();
    }
}

void SimBoard::cut_power_in_erase(uint64_t erases, uint32_t seed) {
    Guard g(*this);
    // Zero is a waiting state here, unlike in the two calls above: the next erase is the one
    // interrupted, and power stays on until then.
    shared_->cut_erases = static_cast<int64_t>(erases);
    shared_->erase_seed = seed;
}

void SimBoard::cut_power_at_file_step(uint64_t steps) {
    Guard g(*this);
    shared_->cut_file_steps = static_cast<int64_t>(steps);
}

void SimBoard::cut_power_after_file_bytes(uint64_t bytes) {
    Guard g(*this);
    shared_->cut_file_bytes = static_cast<int64_t>(bytes);
    if (bytes == 0) {
        shared_->cut_file_bytes = -1;
        power_off();
    }
}

uint64_t SimBoard::file_steps() const {
    Guard g(*this);
    return shared_->file_steps;
}

uint64_t SimBoard::file_steps(FileOp op) const {
    Guard g(*this);
    return shared_->file_kind_steps[static_cast<int>(op)];
}

uint64_t SimBoard::directory_syncs() const {
    Guard g(*this);
    return shared_->dir_syncs;
}

uint64_t SimBoard::clean_directory_syncs() const {
    Guard g(*this);
    return shared_->clean_dir_syncs;
}

uint64_t SimBoard::file_bytes_written() const {
    Guard g(*this);
    return shared_->file_bytes;
}

void SimBoard::fail_next_file(FileOp op, int err, int count, int skip) {
    Guard g(*this);
    shared_->file_fail[static_cast<int>(op)] = {count, err, skip};
}

void SimBoard::set_config_fs(ConfigFs state) {
    Guard g(*this);
    shared_->config_fs = static_cast<uint32_t>(state);
}

void SimBoard::set_read_only(const std::string& device, bool on) {
    Guard g(*this);
    int d = find_device(device);
    if (d >= 0) shared_->dev[d].read_only = on ? 1 : 0;
}

void SimBoard::allow_overprogram(bool on) {
    Guard g(*this);
    shared_->allow_overprogram = on ? 1 : 0;
}

bool SimBoard::overprogram_allowed() const {
    Guard g(*this);
    return shared_->allow_overprogram != 0 || on_overprogram_ == Overprogram::count;
}

uint64_t SimBoard::medium_bytes_written() const {
    Guard g(*this);
    return shared_->medium_bytes;
}

uint64_t SimBoard::device_ops() const {
    Guard g(*this);
    return shared_->device_ops;
}

uint64_t SimBoard::erases_done() const {
    Guard g(*this);
    return shared_->erases;
}

std::vector<uint64_t> SimBoard::program_log() const {
    Guard g(*this);
    // Holds the first 64 programs since the log was cleared, as a copy that later writes do not
    // change.
    return std::vector<uint64_t>(shared_->programs, shared_->programs + shared_->nprograms);
}

std::vector<uint64_t> SimBoard::file_write_log() const {
    Guard g(*this);
    return std::vector<uint64_t>(shared_->file_writes, shared_->file_writes + shared_->nfile_writes);
}

void SimBoard::clear_program_log() {
    Guard g(*this);
    shared_->nprograms = 0;
    shared_->nfile_writes = 0;
}

void SimBoard::set_cut_seed(uint64_t seed) {
    Guard g(*this);
    shared_->cut_seed = seed;
    // The count is part of the seed of each cut program. Starting it again makes the same cut seed
    // give the same damage whatever was cut before.
    shared_->program_cuts = 0;
}

void SimBoard::log_program(uint64_t bytes) {
    if (shared_->nprograms < kMaxPrograms) shared_->programs[shared_->nprograms++] = bytes;
}

uint64_t SimBoard::program_cut_seed() {
    // The count is raised with each use, so two programs cut under the same budget and seed are
    // torn differently. It sits from bit 40 upwards, clear of budgets below 2^40.
    return static_cast<uint64_t>(shared_->cut_bytes_armed) ^ (shared_->program_cuts++ << kProgramCountShift) ^
           kProgramSalt ^ (shared_->cut_seed * kGoldenGamma);
}

uint64_t SimBoard::overprogrammed_bytes() const {
    Guard g(*this);
    return shared_->overprogrammed;
}

bool SimBoard::powered() const {
    Guard g(*this);
    return shared_->powered_off == 0;
}

void SimBoard::restart() {
    Guard g(*this);
    // A power cycle: whatever this object left undurable is lost too.
    roll_back();
    seen_cuts_ = shared_->power_cuts;
    shared_->powered_off = 0;
    shared_->cut_bytes = -1;
    shared_->cut_ops = -1;
    shared_->cut_erases = -1;
    shared_->cut_file_steps = -1;
    shared_->cut_file_bytes = -1;
    // Descriptors opened before the restart are refused from now on, even with power back. The
    // images, bad blocks, read-only marks, armed faults and flips stay as they were.
    ++shared_->generation;
    drop_caches();
    // The lock driver forgets its password, session and unlocked regions, so the code under test
    // must unlock again after a restart.
    for (uint32_t i = 0; i < shared_->ndevices; ++i) {
        auto& d = shared_->dev[i];
        d.password = 0;
        d.password_set = 0;
        d.session = 0;
        d.nunlocked = 0;
    }
}

void SimBoard::set_protection(bool on) {
    Guard g(*this);
    shared_->protection = on ? 1 : 0;
}

void SimBoard::set_lock_version(uint32_t version) {
    Guard g(*this);
    shared_->lock_version = version;
}

void SimBoard::mark_bad(const std::string& device, uint64_t block_offset) {
    Guard g(*this);
    int d = find_device(device);
    if (d < 0) return;
    auto& dev = shared_->dev[shared_->dev[d].data];
    // The offset is kept as given, and unmark_bad() looks for the same value. A block marked twice
    // has two entries, and one unmark removes both.
    if (dev.nbad < kMaxBad) dev.bad[dev.nbad++] = block_offset;
}

void SimBoard::unmark_bad(const std::string& device, uint64_t block_offset) {
    Guard g(*this);
    int d = find_device(device);
    if (d < 0) return;
    auto& dev = shared_->dev[shared_->dev[d].data];
    uint32_t k = 0;
    for (uint32_t i = 0; i < dev.nbad; ++i)
        if (dev.bad[i] != block_offset) dev.bad[k++] = dev.bad[i];
    dev.nbad = k;
}

std::vector<Region> SimBoard::unlocked_regions(const std::string& device) const {
    Guard g(*this);
    int d = find_device(device);
    if (d < 0) return {};
    const auto& dev = shared_->dev[shared_->dev[d].data];
    return {dev.unlocked, dev.unlocked + dev.nunlocked};
}

uint32_t SimBoard::lock_password(const std::string& device) const {
    Guard g(*this);
    int d = find_device(device);
    return d < 0 ? 0 : shared_->dev[shared_->dev[d].data].password;
}

uint64_t SimBoard::reboot_count() const {
    Guard g(*this);
    return shared_->reboots;
}

void SimBoard::set_alarm_unit_ms(unsigned ms) {
    Guard g(*this);
    shared_->alarm_unit_ms = ms;
}

// ---------------------------------------------------------------- builder

static_assert(static_cast<int32_t>(Medium::nor) == flash::kBootNor);
static_assert(static_cast<int32_t>(Medium::emmc) == flash::kBootEmmc);
static_assert(static_cast<int32_t>(Medium::nand) == flash::kBootNand);

// NOLINTBEGIN(readability-magic-numbers): the default boards' partition tables, as their command lines
std::vector<Partition> default_partitions(Medium m) {
    // An eMMC board has no MTD partitions and so gets an empty list: its /proc/mtd holds just the
    // heading, and no /dev/mtdN devices are made.
    switch (m) {
        case Medium::nor:
            return {{"boot", 0x40000, 0x10000},
                    {"kernel", 0x300000, 0x10000},
                    {"rootfs", 0x900000, 0x10000},
                    {"config", 0x3C0000, 0x10000}};
        case Medium::nand:
            return {{"boot", 0x100000, 0x20000},
                    {"priv", 0x100000, 0x20000},
                    {"kernel", 0x400000, 0x20000},
                    {"rootfs", 0x2000000, 0x20000},
                    {"app", 0x5A00000, 0x20000}};
        case Medium::emmc:
            break;
    }
    return {};
}
// NOLINTEND(readability-magic-numbers)

BoardBuilder::BoardBuilder(Medium medium) : medium_(medium), parts_(default_partitions(medium)) {
    if (medium == Medium::emmc) area_end_ = "0x40000";
}

BoardBuilder& BoardBuilder::dir(const std::string& dir) {
    dir_ = dir;
    return *this;
}
BoardBuilder& BoardBuilder::partition(const std::string& name, uint64_t size, uint32_t erase_size) {
    // The first call drops the default table and later calls add to it, so a test that names one
    // partition has a board with exactly one.
    if (!custom_parts_) parts_.clear();
    custom_parts_ = true;
    parts_.push_back({name, size, erase_size});
    return *this;
}
BoardBuilder& BoardBuilder::page_size(uint32_t bytes) {
    page_size_ = bytes;
    return *this;
}
BoardBuilder& BoardBuilder::cmdline(const std::string& text) {
    cmdline_ = text;
    return *this;
}
BoardBuilder& BoardBuilder::no_cmdline() {
    cmdline_ = std::nullopt;
    no_cmdline_ = true;
    return *this;
}
BoardBuilder& BoardBuilder::proc_mtd(const std::string& text) {
    proc_mtd_ = text;
    return *this;
}
BoardBuilder& BoardBuilder::no_proc_mtd() {
    no_proc_mtd_ = true;
    return *this;
}
BoardBuilder& BoardBuilder::area_end(const std::string& text) {
    area_end_ = text;
    return *this;
}
BoardBuilder& BoardBuilder::no_area_end() {
    area_end_ = std::nullopt;
    return *this;
}
BoardBuilder& BoardBuilder::ext_gate(bool present) {
    ext_gate_ = present;
    return *this;
}
BoardBuilder& BoardBuilder::bad_block(const std::string& partition, uint32_t block_index) {
    bad_.emplace_back(partition, block_index);
    return *this;
}
BoardBuilder& BoardBuilder::protection(bool on) {
    protection_ = on;
    return *this;
}
BoardBuilder& BoardBuilder::lock_version(uint32_t version) {
    lock_version_ = version;
    return *this;
}
BoardBuilder& BoardBuilder::mounts(const std::string& text) {
    mounts_ = text;
    return *this;
}
BoardBuilder& BoardBuilder::emmc_size(uint64_t bytes) {
    emmc_size_ = bytes;
    return *this;
}
BoardBuilder& BoardBuilder::mtd0_alias(bool present) {
    alias_ = present;
    return *this;
}
BoardBuilder& BoardBuilder::without_device(const std::string& board_path) {
    without_.push_back(board_path);
    return *this;
}
BoardBuilder& BoardBuilder::alarm_unit_ms(unsigned ms) {
    alarm_unit_ms_ = ms;
    return *this;
}

namespace {

// The kernel command line of a board of the medium.
std::string default_cmdline(Medium medium) {
    // The sizes agree with default_partitions(): 256K is 0x40000, for example, and 3840K is
    // 0x3C0000. The text does not follow partition(), so a test with its own table passes its own
    // text to cmdline() if it needs them to match.
    switch (medium) {
        case Medium::nor:
            return "mem=96M console=ttyAMA0,115200 root=/dev/mtdblock2 rootfstype=squashfs "
                   "mtdparts=sfc:256K(boot),3M(kernel),9M(rootfs),3840K(config)";
        case Medium::nand:
            return "mem=96M console=ttyAMA0,115200 ubi.mtd=3 root=ubi0:rootfs rootfstype=ubifs "
                   "mtdparts=hinand:1M(boot),1M(priv),4M(kernel),32M(rootfs),90M(app)";
        case Medium::emmc:
            return "mem=512M console=ttyAMA0,115200 root=/dev/mmcblk0p3 rootfstype=ext4 rootwait "
                   "blkdevparts=mmcblk0:1M(boot),4M(kernel),-(rootfs)";
    }
    return "";
}

// A device's image, erased (a sparse file), and on eMMC its page cache: the
// sector bytes and a state byte per sector.
void create_device_files(const std::string& dir, const std::string& path, uint32_t type, uint64_t size) {
    int img = ::open((dir + "/.sim/" + image_name(path)).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                     kFileMode);
    if (img >= 0) {
        if (::ftruncate(img, static_cast<off_t>(size)) != 0) std::perror("sandbox image");
        ::close(img);
    }
    if (type != kEmmc) return;
    // Grown from nothing, both files read as zeros, so each sector starts out kUncached. The state
    // count is rounded up, so a last sector that is not full has its byte too.
    const std::pair<const char*, uint64_t> files[] = {{".cache", size},
                                                      {".sectors", (size + kEmmcSector - 1) / kEmmcSector}};
    for (const auto& [suffix, bytes] : files) {
        int f = ::open((dir + "/.sim/" + device_file(path, suffix)).c_str(),
                       O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
        if (f < 0 || ::ftruncate(f, static_cast<off_t>(bytes)) != 0) std::perror("sandbox page cache");
        if (f >= 0) ::close(f);
    }
}

}  // namespace

std::unique_ptr<SimBoard> BoardBuilder::build() {
    // Without a given directory the board gets a temporary one and removes it at the end. A
    // directory chosen by the caller is left in place, so other processes can open it later.
    bool owns = dir_.empty();
    std::string dir = dir_;
    if (owns) {
        char tmpl[] = "/tmp/varnik-board-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return nullptr;
        dir = tmpl;
    }
    for (const char* sub : {"/.sim", "/proc", "/sbin", "/var", "/mnt/mtd/Config", "/dev"}) {
        fs::create_directories(dir + sub);
    }
    // The text files and the state come first, then the devices with their images, and then the
    // mark that makes the state valid. From there on the board is opened by the same attach() that
    // other processes use, and is put in place last.
    write_board_files(dir);
    SimBoard::Shared* s = new_state(dir);
    if (s == nullptr) return nullptr;
    add_devices(*s, dir);
    // Only a board whose state is whole can be attached.
    s->magic = kMagic;
    ::munmap(s, sizeof *s);

    std::unique_ptr<SimBoard> b(new SimBoard(dir, owns));
    if (!b->attach()) return nullptr;
    b->install();
    return b;
}

void BoardBuilder::write_board_files(const std::string& dir) const {
    // A text set by the test wins over the default one. The switches for no file are looked at
    // separately, so they win over both.
    const std::string cmd = cmdline_ ? *cmdline_ : default_cmdline(medium_);
    if (!no_cmdline_) write_text(dir + "/proc/cmdline", cmd + "\n");
    if (!no_proc_mtd_) write_text(dir + "/proc/mtd", proc_mtd_ ? *proc_mtd_ : proc_mtd_text(parts_));
    write_text(dir + "/proc/mounts", mounts_);
    if (area_end_) write_text(dir + "/sbin/envext", *area_end_);
    if (ext_gate_) write_text(dir + "/sbin/envexDate", "");
}

SimBoard::Shared* BoardBuilder::new_state(const std::string& dir) const {
    std::string state = dir + "/.sim/state";
    int fd = ::open(state.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    // The file is grown to the size of the record before it is mapped, because attach() accepts
    // exactly this size. The mapping outlives the descriptor, which is closed once it exists.
    if (fd < 0 || ::ftruncate(fd, sizeof(SimBoard::Shared)) != 0) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    auto* s = static_cast<SimBoard::Shared*>(
        ::mmap(nullptr, sizeof(SimBoard::Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    if (s == MAP_FAILED) return nullptr;
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    s->version = kVersion;
    s->protection = protection_ ? 1 : 0;
    s->lock_version = lock_version_;
    s->alarm_unit_ms = alarm_unit_ms_;
    for (auto& f : s->fail) f = {0, EIO, 0};
    for (auto& f : s->file_fail) f = {0, EIO, 0};
    // Zero is a real value for the short transfers and the cut budgets, so the cleared memory
    // would mean a limit of nothing or a cut at once. They are set to -1, which is idle.
    for (auto& b : s->short_bytes) b = -1;
    s->cut_bytes = -1;
    s->cut_ops = -1;
    s->cut_erases = -1;
    s->cut_file_steps = -1;
    s->cut_file_bytes = -1;
    s->config_fs = static_cast<uint32_t>(ConfigFs::ok);
    return s;
}

void BoardBuilder::add_devices(SimBoard::Shared& s, const std::string& dir) const {
    uint32_t mtd_type = medium_ == Medium::nand ? kNand : kNor;
    for (size_t i = 0; i < parts_.size(); ++i) {
        // The partitions are added first and in order, so entry i of the table is partition i. The
        // alias and the bad blocks below rely on this.
        add_device(s, dir, "/dev/mtd" + std::to_string(i), mtd_type, parts_[i].size, parts_[i].erase_size,
                   mtd_type == kNand ? page_size_ : 1);
    }
    // The second name of the first partition gets an entry but no files. Its data index 0 leads to
    // the image and driver state of /dev/mtd0, and the sizes are copied so that its own entry
    // reads the same.
    if (alias_ && !parts_.empty() && s.ndevices < kMaxDevices) {
        auto& d = s.dev[s.ndevices++];
        (void)std::snprintf(d.path, sizeof d.path, "/dev/mtd/mtd0");
        d.data = 0;
        d.type = s.dev[0].type;
        d.size = s.dev[0].size;
        d.erase_size = s.dev[0].erase_size;
        d.page_size = s.dev[0].page_size;
        d.present = std::find(without_.begin(), without_.end(), "/dev/mtd/mtd0") == without_.end();
    }
    if (medium_ == Medium::emmc) {
        // The block device as the library's medium row names it.
        const flash::FlashMedium* m = flash::find_medium(flash::kBootEmmc);
        add_device(s, dir, m->device, kEmmc, emmc_size_, m->fixed_block, kEmmcSector);
    }
    for (const auto& [name, block] : bad_) {
        for (size_t i = 0; i < parts_.size(); ++i) {
            auto& d = s.dev[i];
            // The block index becomes an offset: block 3 with blocks of 0x20000 is stored as
            // 0x60000. A name that fits no partition has no effect, and one that fits several
            // marks the block in each.
            if (parts_[i].name == name && d.nbad < kMaxBad) d.bad[d.nbad++] = uint64_t{block} * d.erase_size;
        }
    }
}

void BoardBuilder::add_device(SimBoard::Shared& s, const std::string& dir, const std::string& path,
                              uint32_t type, uint64_t size, uint32_t erase, uint32_t page) const {
    if (s.ndevices == kMaxDevices) return;
    int i = static_cast<int>(s.ndevices++);
    auto& d = s.dev[i];
    (void)std::snprintf(d.path, sizeof d.path, "%s", path.c_str());
    d.data = i;
    d.type = type;
    d.size = size;
    d.erase_size = erase;
    d.page_size = page;
    // A device left out by without_device() still takes its number and its files. The others keep
    // their mtd numbers, and only opening this one fails.
    d.present = std::find(without_.begin(), without_.end(), path) == without_.end();
    create_device_files(dir, path, type, size);
}

}  // namespace varnik::sandbox
