// SPDX-License-Identifier: MIT
// The simulated board: a directory that stands in for a recorder board.
//
// Board files ("/proc/cmdline", "/proc/mtd", "/proc/mounts", "/sbin/envext",
// "/sbin/envexDate", "/mnt/mtd/Config/...", "/var/lockfile") live under the
// directory at their board paths, so path() maps "/proc/mtd" to DIR/proc/mtd
// and the library's process lock is a real fcntl lock on DIR/var/lockfile.
//
// Flash devices ("/dev/mtdN", optionally "/dev/mtd/mtd0", "/dev/mmcblk0p1")
// exist only behind dev_open/dev_read/.../dev_close and follow the
// hardware's and the kernel's rules, never kinder:
//   NOR   erase (MEMERASE64, block-aligned, else EINVAL) sets bytes to 0xFF;
//         a write only clears bits (it ANDs into what is there).
//   NAND  as NOR, plus writes must be page-aligned in offset and length
//         (EINVAL); a bad-block table answered through MEMGETBADBLOCK for
//         the block holding the offset asked; erasing a bad block fails
//         with EIO, reading and writing it work (as the kernel's NAND
//         simulator does).
//   eMMC  a plain block device: writes overwrite, no erase request, no lock
//         driver, no bad-block query (EINVAL, as the kernel's block driver).
// fsync on an MTD device (NOR, NAND) fails with EINVAL, as the kernel's MTD
// character device has no fsync, whatever fault is armed; so does an
// O_DIRECT open of one. A device marked read only refuses O_WRONLY and
// O_RDWR opens with EACCES. Every byte a NOR or NAND write programs over a
// byte that is not erased (0xFF) is counted (overprogrammed_bytes()),
// whatever the data, and such a write ends the writing process: it prints
// the device, the offset and the count on stderr and aborts, before storing
// anything, as a writer that forgets to erase is always wrong. A board that
// allow_overprogram(true) (its tests of the AND rule) only counts, in every
// process; so does a SimBoard opened with Overprogram::count (a tool's
// board directory, not a test).
//
// The eMMC page cache, one per board, shared by every process: a buffered
// write lands in the cache (its 512-byte sectors dirty, the rest of a
// partly written sector read from the medium); a buffered read answers
// cached sectors from the cache, the others from the medium. Only fsync (on
// any descriptor of the device) writes the dirty sectors to the medium, in
// ascending order, and forgets them; nothing is written back on its own,
// nor at the last close (where the kernel would write back and drop the
// cache). A failed fsync (fail_next(Op::sync)) stores nothing and keeps the
// sectors cached as clean: buffered reads go on answering the new bytes,
// fsync has nothing left to write, and the error is reported once to every
// descriptor open when it happened, as the kernel's writeback error
// sequence does. A descriptor opened O_DIRECT reads and writes the medium
// (a write drops the cached sectors it covers) and needs buffer address,
// position and length aligned to 512 (EINVAL otherwise). On-write flips
// apply to what reaches the medium, on-read flips to every read. Power
// going off in any way, and restart(), empty the cache: what was not synced
// is lost. raw_read, raw_write and flip_stored see the medium only.
//
// Power cuts take flash as the chip does. A page is the NAND page, 512 bytes
// (the program buffer) on NOR and the 512-byte sector on eMMC.
//   - A cut program (cut_power_after_bytes): the budget counts bytes that go
//     to the medium: NOR and NAND writes, eMMC O_DIRECT writes and the
//     sectors an eMMC fsync writes back (a buffered eMMC write only fills
//     the cache). The write that crosses the budget stores its first part;
//     the page holding the cut point, from its start (or the write's) to its
//     end (or the write's), is left unstable: on flash each byte becomes
//     old & (new | random), on eMMC each byte is the old or the new one at
//     random. A cut writeback stores the sectors before the cut one, tears
//     that one and loses the rest with the cache; the fsync fails with EIO.
//     Random bits come from the budget as armed and the count of cut
//     programs, so a run repeats exactly.
//   - A cut erase (cut_power_in_erase): each page of the region is left
//     erased, as it was, or random, chosen from the seed.
//   - cut_power_after_ops: after a whole erase or write (an eMMC write
//     before its fsync loses it).
//
// The flash write-lock driver (MTD devices, when protection is on) answers
// the version query, set/check password, lock and unlock. Its rules: a check
// with the password last set opens a session, a check with 0 closes it, any
// other value closes it and fails (EACCES); unlock needs an open session
// (EACCES otherwise) and opens the region; lock closes every open region that
// lies within it. With protection on, erasing or writing any byte outside an
// unlocked region fails with EPERM. Without protection the driver's requests
// fail with ENOTTY, as on a kernel without it.
//
// State lives in DIR/.sim/: the shared state record (geometry, bad blocks,
// lock driver, faults, power, reboot count, file steps, overprogrammed
// bytes, page cache counts) mapped shared into every process that opens the
// board, one image file per device holding the complement of its bytes, so
// that a sparse (never written) file reads as erased flash, and for eMMC the
// page cache: a file of cached sector bytes and one of a state byte per
// sector (none, clean, dirty). Every device operation and file step runs
// under an exclusive flock on DIR/.sim/lock, so several processes see one
// consistent flash.
//
// The journal of device calls (every open, read, write, seek, ioctl with its
// argument bytes, fsync and close) is kept per SimBoard object, in memory.
//
// Configuration files ("/mnt/mtd/Config/...") are real files under the
// directory, read, replaced, created and removed in the production steps:
// read; create (unique temporary name), write (one step per write call), sync
// (the file's fsync), rename, sync (the directory's fsync); create (the name
// itself), write, sync, sync (the directory's); remove, sync. Each step is
// counted, can be failed (fail_next_file) and is a power-cut point
// (cut_power_at_file_step, cut_power_after_file_bytes). A rename, a removal
// or a created name whose file was synced stays undurable until its
// directory is synced: each SimBoard object keeps its own such changes in
// memory and undoes them when power goes off (a cut in this process, or seen
// at its next call when another process cut it) and at restart(): the old
// file comes back under the name, the renamed temporary file under its own,
// a removed file comes back, a created file goes. A directory sync by
// another object does not make this object's changes durable. A temporary
// file keeps the bytes written to it; nobody removes it after a cut. So
// does a file created under its own name whose fsync had not run: a cut
// leaves it at the name with the bytes written before it, as a kernel that
// wrote back its data and its directory entry would (the worst a reader can
// meet then); after the fsync its name goes (the worst for a writer that
// counted on it). A create or replace that fails without a cut removes
// its file and syncs the removal, as production does; a created file
// that had been synced comes back at a cut before that sync. set_config_fs:
// full (create works, write ENOSPC), read_only (create, rename and remove
// EROFS); reads always work.
//
// A look at what stands at a path (file_kind) is production's, on the mapped
// path; it is no file step (not counted, no cut point, the state record
// left as it was) but fails as one does: fail_next_file(FileOp::stat).
//
// While power is off every device and file call fails with EIO until
// restart(); restart() disarms the cuts not yet taken.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace varnik::sandbox {

// Requests the simulated devices answer. Written down here from the
// hardware's documentation, independently of the library's own constants.
inline constexpr unsigned long kMemGetInfo = 0x80204D01;       // struct mtd_info_user, out
inline constexpr unsigned long kMemGetBadBlock = 0x40084D0B;   // u64 offset, in; answer 1 bad, 0 good
inline constexpr unsigned long kMemErase64 = 0x40104D14;       // {u64 start, u64 length}
inline constexpr unsigned long kLockGetVersion = 0x40084DA0;   // u32 out
inline constexpr unsigned long kLockSetPasswd = 0x40044DA1;    // u32 in
inline constexpr unsigned long kLockCheckPasswd = 0x40044DA2;  // u32 in
inline constexpr unsigned long kLockLock = 0x40104DA5;         // {u64 start, u64 length}
inline constexpr unsigned long kLockUnlock = 0x40104DA6;       // {u64 start, u64 length}

// The simulated media, numbered as the boot medium codes of the library's
// medium rows (flash/medium.h) that describe them.
enum class Medium : uint32_t { nor = 0, emmc = 1, nand = 2 };

struct Partition {
    std::string name;
    uint64_t size;
    uint32_t erase_size;
};

// The partition table a board of the medium gets unless told otherwise (a
// 16 MiB SPI NOR, a 128 MiB NAND; none for eMMC, which has no MTD table).
std::vector<Partition> default_partitions(Medium m);

struct Region {
    uint64_t start;
    uint64_t length;
    bool operator==(const Region&) const = default;
};

// The 16 argument bytes of an erase, lock or unlock request for a region.
std::vector<uint8_t> region_bytes(uint64_t start, uint64_t length);

struct JournalEntry {
    enum class Kind { open, close, read, write, lseek, ioctl, fsync };
    Kind kind;
    std::string device;  // board path; empty when the descriptor is not a device
    int fd;
    uint64_t offset;           // read/write: device position; lseek: requested offset
    uint64_t length;           // read/write: requested bytes
    unsigned long request;     // ioctl only
    std::vector<uint8_t> arg;  // ioctl argument bytes as passed in
    int64_t result;
    int err;  // errno when result < 0
    // The {start, length} of an erase, lock or unlock argument.
    Region region() const;
    uint32_t word() const;  // a 32-bit argument (password)
    uint64_t u64() const;   // a 64-bit argument (bad-block offset)
};

// sync: an eMMC fsync (the writeback fails, see the page cache above).
enum class Op { open, read, write, erase, seek, sync };
// Steps of the configuration-file calls (file_read, file_replace, file_create,
// file_remove), and stat: a look at what stands at a path (file_kind), which
// is no step (never counted by file_steps(), power is never cut at it) but
// fails while power is off and takes faults (fail_next_file) as the steps do.
enum class FileOp { read, create, write, sync, rename, remove, stat };
// What the configuration filesystem lets the library do.
enum class ConfigFs { ok, full, read_only };
enum class FlipMode { on_read, on_write };
// What a program over unerased NOR or NAND flash does in the process of a
// SimBoard object: abort with a diagnostic (the default), or only count.
enum class Overprogram { abort, count };

class SimBoard : public platform::Board {
public:
    // Attaches to an existing board directory (no restart). nullptr when the
    // directory holds no board. Overprogram::count keeps a program over
    // unerased flash from ending this process (it is still counted).
    static std::unique_ptr<SimBoard> open(const std::string& dir,
                                          Overprogram on_overprogram = Overprogram::abort);
    ~SimBoard() override;
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    // Makes this the library's board / goes back to production. The
    // destructor uninstalls a board that is still installed.
    void install();
    void uninstall();
    const std::string& dir() const { return dir_; }

    // ---- platform::Board
    std::string path(const char* board_path) const override;
    int dev_open(const char* board_path, int flags) override;
    ssize_t dev_read(int fd, void* buf, size_t len) override;
    ssize_t dev_write(int fd, const void* buf, size_t len) override;
    off_t dev_lseek(int fd, off_t offset, int whence) override;
    int dev_ioctl(int fd, unsigned long request, void* arg) override;
    int dev_fsync(int fd) override;
    int dev_close(int fd) override;
    // Configuration files: real files under the board directory, written in
    // the production steps (create a unique temporary file, write, fsync,
    // rename, fsync the directory; remove: unlink, fsync the directory), each
    // step a point where power can fail and a fault can be injected. A power
    // cut takes back what was not yet durable: a rename or removal whose
    // directory was not synced is undone, and a temporary file keeps only what
    // was written to it (it is never read).
    // Links::refuse: as production, ELOOP for a symbolic link at the path.
    ssize_t file_read(const char* board_path, void* buf, size_t cap,
                      platform::Links links = platform::Links::follow) override;
    int file_replace(const char* board_path, const void* data, size_t len) override;
    // Production's steps: create the name (EEXIST when anything stands
    // there), write, fsync, fsync the directory.
    int file_create(const char* board_path, const void* data, size_t len) override;
    int file_remove(const char* board_path, platform::RemoveSync sync = platform::RemoveSync::now) override;
    // As production (a look at the mapped path), EIO while power is off,
    // and fail_next_file(FileOp::stat) makes it answer error.
    platform::FileKind file_kind(const char* board_path,
                                 platform::Links links = platform::Links::follow) override;
    void reboot() override;                         // counts the request, returns
    void sleep_seconds(unsigned seconds) override;  // returns at once
    // Ends the process, as the restart it waits for would (stdio flushed),
    // after running the probe set with on_wait_for_restart, if any.
    [[noreturn]] void wait_for_restart() override;
    // Runs f in the waiting process when it starts to wait for the restart
    // (set before the host is forked: children inherit it).
    void on_wait_for_restart(std::function<void()> f) { restart_probe_ = std::move(f); }
    // A real SIGALRM timer; one "second" lasts alarm_unit_ms (default 1000).
    unsigned alarm(unsigned seconds) override;
    // One "second" of alarm(), so that the repair's deadline lasts as long.
    uint64_t alarm_second_ns() const override;

    // ---- Outside access (no faults, no journal, no lock-driver checks)
    std::vector<uint8_t> raw_read(const std::string& device, uint64_t offset, size_t length) const;
    void raw_write(const std::string& device, uint64_t offset, const std::vector<uint8_t>& bytes);
    void raw_fill(const std::string& device, uint64_t offset, size_t length, uint8_t value);
    // XORs mask into stored bytes [offset, offset + length).
    void flip_stored(const std::string& device, uint64_t offset, size_t length, uint8_t mask);
    uint64_t device_size(const std::string& device) const;

    void write_file(const std::string& board_path, const std::string& content) const;
    std::string read_file(const std::string& board_path) const;
    bool exists(const std::string& board_path) const;
    void remove_file(const std::string& board_path) const;

    // ---- Faults (kept in the board directory, seen by every process)
    // After `skip` more operations of that kind succeed, the next `count`
    // fail with err. Op::sync counts eMMC fsyncs only.
    void fail_next(Op op, int err = EIO, int count = 1, int skip = 0);
    // The next `count` ioctl requests with this code fail with err.
    void fail_next_request(unsigned long request, int err = EIO, int count = 1);
    // The next read (Op::read) or write (Op::write) transfers at most `bytes`.
    void short_next(Op op, size_t bytes);
    // Flips mask bits of bytes in [offset, offset + length) of a device:
    // in what a read returns, or in what a write stores. Until cleared.
    void flip_bits(FlipMode mode, const std::string& device, uint64_t offset, uint64_t length,
                   uint8_t mask = 0x01);
    void clear_flips();
    // MEMGETBADBLOCK fails with err (0 answers again).
    void set_badblock_query_error(int err);
    // Power fails once `bytes` more bytes have been written to the medium
    // (the write or eMMC writeback that crosses the budget stores only its
    // first part and fails), or as soon as `ops` more erase and write
    // requests have completed. Afterwards every device call fails with EIO
    // until restart().
    void cut_power_after_bytes(uint64_t bytes);
    void cut_power_after_ops(uint64_t ops);
    bool powered() const;
    // The erase request that follows `erases` more completed ones is cut by
    // power: each page of its region is left erased, as it was, or holding
    // random bytes (chosen from seed), and the request fails with EIO.
    void cut_power_in_erase(uint64_t erases, uint32_t seed = 1);
    // Power fails right before the file step (see FileOp; every write call is
    // one step) that follows `steps` more completed ones.
    void cut_power_at_file_step(uint64_t steps);
    // Power fails once `bytes` more bytes have been written to files: the
    // write that crosses the budget stores only its first part.
    void cut_power_after_file_bytes(uint64_t bytes);
    // File steps completed since the board was built (every process counted).
    uint64_t file_steps() const;
    // Those of one kind (a failed step counts, as above). FileOp::sync counts
    // both a file's fsync and a directory's; directory_syncs() the latter.
    uint64_t file_steps(FileOp op) const;
    uint64_t directory_syncs() const;
    // Those of the directory syncs that found nothing changed in the
    // configuration filesystem (no create, write, rename, removal or read, by
    // any process) since the last sync of a file or a directory: the sync of
    // a journalling filesystem that finds nothing left to commit.
    uint64_t clean_directory_syncs() const;
    // Bytes written to files by file_replace and file_create since the board
    // was built (every process counted).
    uint64_t file_bytes_written() const;
    // After `skip` more file steps of that kind succeed, the next `count`
    // fail with err.
    void fail_next_file(FileOp op, int err = EIO, int count = 1, int skip = 0);
    // full: creating a file works, writing to it fails with ENOSPC; read_only:
    // creating, renaming and removing fail with EROFS. Reads always work.
    void set_config_fs(ConfigFs state);
    // The device refuses to be opened for writing (EACCES), as a partition
    // without write permission does.
    void set_read_only(const std::string& device, bool on = true);
    // Bytes programmed over flash that was not erased (0xFF), since the board
    // was built, every process counted. A correct writer never does it.
    uint64_t overprogrammed_bytes() const;
    // Lets programs over unerased flash go on (counted, the bits ANDed in)
    // in every process of the board, for tests of the rule itself; without
    // it such a program aborts the writing process.
    void allow_overprogram(bool on = true);
    // Whether such programs only count, in this process (allow_overprogram
    // or Overprogram::count).
    bool overprogram_allowed() const;
    // What reached the medium since the board was built, every process
    // counted: bytes (NOR and NAND writes, eMMC O_DIRECT writes and
    // writebacks), completed erase and write requests (those that
    // cut_power_after_ops counts) and completed erases.
    uint64_t medium_bytes_written() const;
    uint64_t device_ops() const;
    uint64_t erases_done() const;
    // The bytes of each program that reached the medium (a write, an eMMC
    // writeback) since the log was cleared; the first 64 are kept.
    std::vector<uint64_t> program_log() const;
    // The bytes of each write call of a configuration file, likewise.
    std::vector<uint64_t> file_write_log() const;
    void clear_program_log();  // both logs
    // Mixed into the random bits of cut programs and interrupted erases from
    // now on (0: as without it); restarts the count of cut programs, so that
    // a single cut repeats alone as it ran among others.
    void set_cut_seed(uint64_t seed);
    // Power cycle: power back, descriptors opened before are dead, the page
    // cache is empty, the lock driver forgets passwords, sessions and
    // unlocked regions.
    void restart();

    void set_protection(bool on);
    void set_lock_version(uint32_t version);
    void mark_bad(const std::string& device, uint64_t block_offset);
    void unmark_bad(const std::string& device, uint64_t block_offset);
    std::vector<Region> unlocked_regions(const std::string& device) const;
    uint32_t lock_password(const std::string& device) const;

    uint64_t reboot_count() const;
    void set_alarm_unit_ms(unsigned ms);

    // ---- Journal of this object's device calls
    std::vector<JournalEntry> journal() const;
    std::vector<JournalEntry> ioctls() const;
    void clear_journal();
    // Keeping the journal costs memory on long runs (benchmarks turn it off).
    void set_journal(bool on);

    struct Shared;  // the mapped state record

private:
    friend class BoardBuilder;
    SimBoard(std::string dir, bool owns_dir);
    bool attach();

    struct OpenDev {
        int dev;   // index of the device
        int data;  // index of the device whose image backs it
        bool writable;
        uint64_t pos;
        uint32_t generation;
        bool direct;       // O_DIRECT: around the page cache
        uint32_t wb_seen;  // the device's writeback error count last reported here
    };
    class Guard;  // in-process mutex + flock of the board

    // A rename or removal whose directory has not been synced since.
    struct Undurable {
        enum class Kind { rename, remove, create } kind;
        pid_t pid;  // a forked child does not take back its parent's changes
        std::string dir;
        std::string target;  // the name changed
        std::string temp;    // rename: the name moved over it
        bool had_old;        // a regular file stood at target before
        mode_t old_mode;
        std::vector<uint8_t> old_bytes;
        std::vector<uint8_t> new_bytes;  // rename, create: what the file holds
    };

    int find_device(const std::string& board_path) const;
    OpenDev* lookup(int fd, int& err);
    std::string device_of(int fd) const;
    int data_fd(int data) const;
    void read_stored(int fd, uint64_t off, uint8_t* out, size_t len) const;
    void write_stored(int fd, uint64_t off, const uint8_t* in, size_t len) const;
    void erase_stored(int fd, uint64_t off, uint64_t len) const;
    void read_image(int fd, uint64_t off, uint8_t* out, size_t len) const;
    void write_image(int fd, uint64_t off, const uint8_t* in, size_t len) const;
    bool covered(int data, uint64_t start, uint64_t length) const;
    // The eMMC page cache (see above); medium is a descriptor of the image.
    void cache_write(int data, int medium, uint64_t off, const uint8_t* in, size_t len);
    void cache_read(int data, uint64_t off, uint8_t* out, size_t len) const;
    void cache_forget(int data, uint64_t off, uint64_t len);
    // Writes the dirty sectors to the medium (err 0), or marks them clean
    // without storing them (err, a failed writeback). False when power went
    // off in it.
    bool write_back(int data, int medium, int err);
    void drop_caches();
    // Bytes a program stores after the on_write flips.
    void flip_on_write(int data, uint64_t off, uint8_t* bytes, size_t len) const;
    // What a short transfer armed for op (short_next) leaves of n bytes.
    uint64_t shortened(Op op, uint64_t n);
    // A write's refusals in the kernel's order; one taken goes into the eMMC
    // page cache or, by program, to the medium.
    void write_locked(int fd, OpenDev& od, const uint8_t* in, size_t len, JournalEntry& e);
    // What of a program lands: keep, the bytes programmed whole; a cut one
    // also leaves [unstable, touched) of the page holding the cut unstable.
    struct ProgramSpan {
        uint64_t keep, touched, unstable;
        bool cut;        // power goes in this program
        bool off_after;  // power goes once it is done or cut
    };
    // A NOR or NAND program, an O_DIRECT eMMC write.
    void program(int fd, OpenDev& od, const uint8_t* in, uint64_t n, JournalEntry& e);
    // Spends the byte budget of cut_power_after_bytes on n bytes at pos.
    ProgramSpan program_span(int data, uint64_t pos, uint64_t n);
    // The new bits ANDed into the stored complement st, overprograms found.
    void program_flash(const std::string& device, uint64_t pos, uint64_t n, const ProgramSpan& span,
                       const uint8_t* d, uint8_t* st);
    void tear_page(const ProgramSpan& span, bool flash, const uint8_t* d, uint8_t* st);
    int ioctl_locked(OpenDev& od, unsigned long request, void* arg);
    // The MTD requests ioctl_locked hands on, answered as it returns them
    // (-errno when refused).
    int bad_block_answer(int data, const void* arg) const;
    int erase_request(OpenDev& od, const Region& r);
    int lock_request(OpenDev& od, unsigned long request, void* arg, const Region& r);
    void erase_interrupted(int fd, int data, uint64_t start, uint64_t length);
    void spend_op();
    void log_program(uint64_t bytes);
    uint64_t program_cut_seed();
    // A write about to program count unerased bytes, the first at offset
    // first: aborts with a diagnostic unless the board allows it.
    void overprogram_found(const std::string& device, uint64_t first, uint64_t count, uint64_t start,
                           uint64_t length) const;
    // Power goes off in this process: the cut is recorded and what was not
    // durable is taken back.
    void power_off();
    // Takes back the undurable directory changes when power went off (in any
    // process) since this object last looked.
    void catch_up();
    void roll_back();
    // Starts a file step under the guard: false with err when power is off,
    // the step is the cut one, or an injected fault fires.
    bool file_step(FileOp op, int& err);
    // Cleans up after a replace that failed before its rename.
    int abandon_temp(int fd, const std::string& temp, const uint8_t* written, size_t len, int err);
    // Removes a file created under its own name after a failure (see above).
    int abandon_created(int fd, const std::string& real, const uint8_t* written, size_t len, int err);
    // The write steps of a replace or a create: false with err.
    bool write_steps(int fd, const uint8_t* bytes, size_t len, size_t& done, int& err);
    void directory_synced(const std::string& dir);
    int sync_name_change(const std::string& dir);
    void record(JournalEntry e);
    int lock_fd() const;

    std::string dir_;
    std::function<void()> restart_probe_;
    bool owns_dir_;
    Overprogram on_overprogram_ = Overprogram::abort;
    pid_t creator_;
    Shared* shared_ = nullptr;
    int state_fd_ = -1;
    mutable int lock_fd_ = -1;
    mutable pid_t lock_pid_ = 0;
    mutable std::recursive_mutex mu_;
    mutable int depth_ = 0;
    std::unordered_map<int, OpenDev> open_;
    mutable std::mutex journal_mu_;
    std::vector<JournalEntry> journal_;
    bool journal_on_ = true;
    std::vector<uint8_t> scratch_data_;  // under the guard
    std::vector<uint8_t> scratch_stored_;
    bool installed_ = false;
    std::vector<Undurable> undurable_;  // under the guard
    uint64_t seen_cuts_ = 0;            // power cuts this object has taken back for
    unsigned temp_serial_ = 0;
};

// Makes a board directory in one line per test:
//   auto board = BoardBuilder(Medium::nand).bad_block("priv", 0).build();
// Defaults per medium: NOR 16 MiB (boot 256 KiB, erase 64 KiB), no area-end
// file; NAND 128 MiB with erase 128 KiB, page 2 KiB, boot and priv of 1 MiB;
// eMMC a 1 MiB /dev/mmcblk0p1 and area-end file "0x40000". Command lines
// name "nand" on NAND and "blkdevparts" on eMMC and neither on NOR. The lock
// driver is off unless protection(true).
class BoardBuilder {
public:
    explicit BoardBuilder(Medium medium = Medium::nor);
    // Board directory to create (kept afterwards); default a temporary one
    // removed with the board.
    BoardBuilder& dir(const std::string& dir);
    // The first call replaces the default partition table.
    BoardBuilder& partition(const std::string& name, uint64_t size, uint32_t erase_size);
    BoardBuilder& page_size(uint32_t bytes);
    BoardBuilder& cmdline(const std::string& text);
    BoardBuilder& no_cmdline();
    BoardBuilder& proc_mtd(const std::string& text);  // verbatim, in place of the generated table
    BoardBuilder& no_proc_mtd();
    BoardBuilder& area_end(const std::string& text);  // "/sbin/envext" contents
    BoardBuilder& no_area_end();
    BoardBuilder& ext_gate(bool present = true);  // "/sbin/envexDate"
    BoardBuilder& bad_block(const std::string& partition, uint32_t block_index);
    BoardBuilder& protection(bool on = true);
    BoardBuilder& lock_version(uint32_t version);
    BoardBuilder& mounts(const std::string& text);
    BoardBuilder& emmc_size(uint64_t bytes);
    BoardBuilder& mtd0_alias(bool present = true);  // "/dev/mtd/mtd0", same flash as /dev/mtd0
    BoardBuilder& without_device(const std::string& board_path);
    BoardBuilder& alarm_unit_ms(unsigned ms);
    // Creates the directory and returns the board, installed.
    std::unique_ptr<SimBoard> build();

private:
    // The files the library reads: command line, partition table, mounts,
    // area-end file, extension gate.
    void write_board_files(const std::string& dir) const;
    // The state record, made and mapped, devices still to add (nullptr when
    // it cannot be made).
    SimBoard::Shared* new_state(const std::string& dir) const;
    // The partitions, the alias, the eMMC device and the bad blocks.
    void add_devices(SimBoard::Shared& s, const std::string& dir) const;
    void add_device(SimBoard::Shared& s, const std::string& dir, const std::string& path, uint32_t type,
                    uint64_t size, uint32_t erase, uint32_t page) const;

    Medium medium_;
    std::string dir_;
    std::vector<Partition> parts_;
    bool custom_parts_ = false;
    uint32_t page_size_ = 2048;
    std::optional<std::string> cmdline_;
    bool no_cmdline_ = false;
    std::optional<std::string> proc_mtd_;
    bool no_proc_mtd_ = false;
    std::optional<std::string> area_end_;
    bool ext_gate_ = false;
    std::vector<std::pair<std::string, uint32_t>> bad_;
    bool protection_ = false;
    uint32_t lock_version_ = 0x2;
    std::string mounts_ = "rootfs / rootfs rw 0 0\n/dev/mtdblock4 /mnt/mtd/Config jffs2 rw,relatime 0 0\n";
    uint64_t emmc_size_ = 0x100000;
    bool alias_ = false;
    std::vector<std::string> without_;
    unsigned alarm_unit_ms_ = 1000;
};

// The kernel's "/proc/mtd" text for a partition table.
std::string proc_mtd_text(const std::vector<Partition>& parts);

}  // namespace varnik::sandbox
