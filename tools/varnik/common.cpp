// SPDX-License-Identifier: MIT
#include "common.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace varnik::tool {

// Gives the commands their ground: the board they work on, a guard over the library's output, and
// helpers for files, typed values and formatting. Opening a simulated board fills the run context,
// and path lookups then go through that board; without one, board paths are used as they stand.
// Bad input ends in UsageError before a value is returned, while a file that cannot be written
// ends in Failure. The output guard swaps descriptors 1 and 2 for the whole process, so it has to
// end before the tool prints. The parsers check range and overflow as they go, so their callers
// get values that fit.
void Context::open_board() {
    if (board_dir.empty() || board) return;
    struct stat st;
    if (::stat(board_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw UsageError("board directory " + board_dir + ": no such directory");
    }
    // A user's board directory is not a test: an over-program is counted, not fatal.
    board = sandbox::SimBoard::open(board_dir, sandbox::Overprogram::count);
    if (!board) {
        // A board this user may not read is not a wrong directory: say so.
        std::string denied;
        // Looks for the reason the open failed. errno is read only after access has failed, so a
        // leftover value from an earlier call cannot pass for a denial.
        if (::access(board_dir.c_str(), R_OK | X_OK) != 0 && errno == EACCES) {
            denied = board_dir;
        } else {
            std::error_code ec;
            // Walks the tree until the first entry this user may not use. The error-code forms
            // keep the walk from throwing; an error ends the loop and is judged below.
            for (std::filesystem::recursive_directory_iterator it(board_dir, ec), end; !ec && it != end;
                 it.increment(ec)) {
                const auto type = it->symlink_status(ec).type();
                // A directory has to be listed and entered, a regular file read and written.
                // Entries of other types, symbolic links among them, are passed over.
                const int mode = type == std::filesystem::file_type::directory ? R_OK | X_OK : R_OK | W_OK;
                if ((type == std::filesystem::file_type::directory ||
                     type == std::filesystem::file_type::regular) &&
                    ::access(it->path().c_str(), mode) != 0 && errno == EACCES) {
                    denied = it->path().string();
                    break;
                }
            }
            if (ec && ec == std::errc::permission_denied) denied = board_dir;
        }
        if (!denied.empty()) {
            throw UsageError("--board " + board_dir + ": permission denied (" + denied +
                             " cannot be read or written by this user; run as the board's owner)");
        }
        throw UsageError("--board " + board_dir +
                         ": not a simulated board (make one with 'varnik board create')");
    }
    // Reached only with an open board. Had the open failed, board would still be null, so on_sim()
    // stays false and a later call tries again.
    board->install();
}

std::string Context::path(const std::string& board_path) const {
    return board ? board->path(board_path.c_str()) : board_path;
}

// ---------------------------------------------------------------- output guard

LibraryOutput::LibraryOutput(bool verbose, bool capture) : verbose_(verbose), capture_(capture) {
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    // The flushes above send text already buffered to its old destination. The copies are numbered
    // 3 or higher, so they cannot land on a standard descriptor that happens to be closed, and
    // they close on exec.
    saved_out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    saved_err_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    // Capture takes precedence over verbose: with both set the text goes to memory first, and
    // finish() repeats it on standard error.
    if (capture_) {
        // A memory file grows as it is written, so the library cannot block on it as it could on a
        // full pipe that nobody reads yet.
        target_ = ::memfd_create("varnik-library-output", MFD_CLOEXEC);
    } else if (verbose_) {
        target_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    } else {
        target_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (target_ >= 0) {
        ::dup2(target_, 1);
        ::dup2(target_, 2);
    }
}

std::string LibraryOutput::finish() {
    // captured() calls finish() and the destructor calls it again; the second call must not touch
    // the descriptors and returns the same text.
    if (done_) return text_;
    done_ = true;
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    // The flush has to come before this: library text still in the stdio buffers would otherwise
    // appear on the restored descriptors and be lacking from the capture.
    if (saved_out_ >= 0) ::dup2(saved_out_, 1);
    if (saved_err_ >= 0) ::dup2(saved_err_, 2);
    // The duplicates on 1 and 2 share their file offset with target_, which therefore stands at
    // the end of what was written; it is moved back to the start before reading.
    if (capture_ && target_ >= 0) {
        ::lseek(target_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(target_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
        // Descriptor 2 is the real standard error again by now, so this text reaches the user.
        if (verbose_ && !text_.empty()) {
            if (::write(2, text_.data(), text_.size()) < 0) {
                // Nothing sensible to do when standard error is gone.
            }
        }
    }
    for (int* fd : {&saved_out_, &saved_err_, &target_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    return text_;
}

// Also runs when the guarded function throws, so an error message is printed on the restored
// descriptors.
LibraryOutput::~LibraryOutput() { finish(); }

// ---------------------------------------------------------------- files

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError(path + ": cannot be read (" + std::strerror(errno) + ")");
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wbe");
    if (f == nullptr) throw Failure(path + ": cannot be written (" + std::strerror(errno) + ")");
    size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f);
    // fclose stands first in the test so that it runs whatever fwrite returned. Buffered bytes may
    // reach the disk only here, so a full disk can show up as a failed close after a complete
    // fwrite.
    if (std::fclose(f) != 0 || n != bytes.size()) {
        (void)std::remove(path.c_str());  // the failure is the short write
        throw Failure(path + ": short write");
    }
}

bool file_exists(const std::string& path) {
    struct stat st;
    // True for a directory as well as a file, and false for a link whose target is gone.
    return ::stat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------- values

uint64_t parse_number(const std::string& text, uint64_t max, const std::string& what) {
    const char* s = text.c_str();
    int base = 10;
    // A leading zero alone does not change the base: "010" is ten. "0x" with nothing after it
    // stays decimal and is refused at the 'x'.
    if (text.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    if (*s == '\0') throw UsageError(what + ": '" + text + "' is not a number");
    uint64_t v = 0;
    for (const char* p = s; *p != '\0'; ++p) {
        int d;
        if (std::isdigit(static_cast<unsigned char>(*p))) {
            d = *p - '0';
        } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(*p))) {
            d = std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10;
        } else {
            throw UsageError(what + ": '" + text + "' is not a number (write it in decimal or as 0x hex)");
        }
        // Tested before multiplying, since the product itself would wrap. In decimal, v =
        // 1844674407370955161 still accepts the digit 5, which gives UINT64_MAX, but 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
            throw UsageError(what + ": '" + text + "' is too large");
        }
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (v > max) {
        throw UsageError(what + ": " + text + " is out of range (at most " + std::to_string(max) + ", " +
                         hex32(static_cast<uint32_t>(max)) + ")");
    }
    return v;
}

std::array<uint8_t, 6> parse_mac(const std::string& text, const std::string& what) {
    std::array<uint8_t, 6> mac{};
    size_t pos = 0;
    for (size_t i = 0; i < 6; ++i) {
        if (i > 0) {
            // Each separator is judged by itself, so ':' and '-' may be mixed. npos marks a
            // missing one and leads to the common error below.
            if (pos >= text.size() || (text[pos] != ':' && text[pos] != '-'))
                pos = std::string::npos;
            else
                ++pos;
        }
        // npos has to be tested first, because npos + 2 wraps round to 1 and would pass the length
        // test.
        if (pos == std::string::npos || pos + 2 > text.size() ||
            !std::isxdigit(static_cast<unsigned char>(text[pos])) ||
            !std::isxdigit(static_cast<unsigned char>(text[pos + 1]))) {
            throw UsageError(what + ": '" + text +
                             "' is not a MAC address (write six octets, 02:11:22:33:44:55)");
        }
        mac[i] = static_cast<uint8_t>(std::stoul(text.substr(pos, 2), nullptr, 16));
        pos += 2;
    }
    // Six good octets end at position 17; anything after them makes the text invalid.
    if (pos != text.size()) {
        throw UsageError(what + ": '" + text +
                         "' is not a MAC address (write six octets, 02:11:22:33:44:55)");
    }
    return mac;
}

Bytes parse_hex(const std::string& text, size_t n, const std::string& what) {
    std::string digits;
    for (char c : text) {
        // Separators are dropped wherever they stand, so "02:11", "0211" and "0:211" all give the
        // bytes 02 11.
        if (c == ':' || c == '-' || c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw UsageError(what + ": '" + text + "' is not hexadecimal bytes");
        }
        digits += c;
    }
    if (digits.size() % 2 != 0) throw UsageError(what + ": '" + text + "' has an odd number of hex digits");
    Bytes out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    if (n > 0 && out.size() != n) {
        throw UsageError(what + ": '" + text + "' holds " + std::to_string(out.size()) + " bytes, " +
                         std::to_string(n) + " are needed");
    }
    return out;
}

uint64_t parse_size(const std::string& text, const std::string& what) {
    if (text.empty()) throw UsageError(what + ": empty size");
    uint64_t unit = 1;
    std::string num = text;
    char last = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
    if (last == 'K' || last == 'M' || last == 'G') {
        // The suffix letters are not hex digits, so "0x40K" is not split here: it goes on whole
        // and parse_number refuses the K.
        if (!(text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))) {
            unit = last == 'K' ? 1024ull : last == 'M' ? 1024ull * 1024 : 1024ull * 1024 * 1024;
            num = text.substr(0, text.size() - 1);
        }
    }
    // Dividing the limit by the unit keeps the product below from wrapping. "256K" becomes 256
    // with unit 1024, giving 262144; a lone "K" leaves an empty number, which is refused.
    uint64_t v = parse_number(num, UINT64_MAX / unit, what);
    return v * unit;
}

// ---------------------------------------------------------------- output

void print_json(const Json& doc) {
    // An ordered object keeps insertion order, so "format" has to go into a fresh document first.
    // A "format" key already in doc is dropped in favour of the tool's own.
    Json out;
    out["format"] = kJsonFormat;
    for (const auto& [key, value] : doc.items()) {
        if (key != "format") out[key] = value;
    }
    std::printf("%s\n", out.dump(2).c_str());
}

// ---------------------------------------------------------------- formatting

std::string hex(const uint8_t* p, size_t n, char sep) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && sep != '\0') s += sep;
        (void)std::snprintf(buf, sizeof buf, "%02x", p[i]);
        s += buf;
    }
    return s;
}

std::string mac_text(const uint8_t* p) { return hex(p, 6, ':'); }

std::string hex32(uint32_t v) {
    char buf[16];
    (void)std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

std::string storage_kind_name(int32_t kind) {
    switch (kind) {
        case 0:
            return "a88 (no storage served)";
        case 1:
            return "a24 (EEPROM, compared only)";
        case 2:
            return "flash";
        default:
            return "none (no record loaded)";
    }
}

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t r = ~uint32_t{0};  // the register starts as all ones
    // The low byte of the register, mixed with the next input byte, picks the table entry. An
    // empty range skips the loop and gives 0.
    for (size_t i = 0; i < n; ++i) r = crc32_table[(r ^ p[i]) & 0xFF] ^ (r >> 8);
    return ~r;
}

Bytes to_backup(const Bytes& image) {
    Bytes b(image);
    for (auto& c : b) c = static_cast<uint8_t>(c + kBackupShift);
    return b;
}

Bytes from_backup(const Bytes& backup) {
    Bytes b(backup);
    // Undoes to_backup exactly, because both casts reduce modulo 256: a byte that wrapped past 255
    // on the way out wraps back here.
    for (auto& c : b) c = static_cast<uint8_t>(c - kBackupShift);
    return b;
}

}  // namespace varnik::tool
