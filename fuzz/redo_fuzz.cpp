// SPDX-License-Identifier: MIT
// The start-up replay of a write-ahead copy on an intact board: the input is
// the file at "__hwidredo", replay_write_ahead() settles it, and the block
// may change only as the replay table lets a copy change it. Each input runs
// as it is and, when it names a copy version, once more with its checks
// recomputed, so that mutations reach the decision and not only the checks.
// A violation prints what changed and aborts.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "codec/image.h"
#include "flash/slot_writer.h"
#include "fuzz_support.h"
#include "redo_block.h"

namespace {

namespace redo = varnik::fuzz::redo;
using Bytes = std::vector<uint8_t>;

constexpr const char* kCopyPath = "/mnt/mtd/Config/__hwidredo";
constexpr const char* kKeptPath = "/mnt/mtd/Config/__hwidredo.kept";

// libFuzzer closes stderr (-close_fd_mask); a violation is still told.
const int g_err = ::dup(2);

[[noreturn]] void fail(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    const int fd = g_err >= 0 ? g_err : 2;
    [[maybe_unused]] ssize_t w = ::write(fd, "redo_fuzz: ", 11);
    w = ::write(fd, line, std::strlen(line));
    w = ::write(fd, "\n", 1);
    std::abort();
}

bool in_area(uint32_t i) { return i >= redo::kAreaBegin && i < redo::kAreaEnd; }

// The new block the copy at the path carries, as the library reads it (the
// runs unpacked, erased bytes between them); empty when it does not load.
Bytes carried_block() {
    varnik::flash::RedoCopy copy;
    if (varnik::flash::load_redo(redo::kBlockSize, copy) != varnik::flash::RedoState::ok ||
        copy.new_block == nullptr)
        return {};
    return Bytes(copy.new_block, copy.new_block + redo::kBlockSize);
}

void run(const Bytes& file, const char* form) {
    auto& b = varnik::fuzz::board();
    static const Bytes intact = redo::intact_block();
    b.raw_write(redo::kDevice, redo::kBlockStart, intact);
    b.remove_file(kKeptPath);
    b.write_file(kCopyPath, std::string(file.begin(), file.end()));
    const uint64_t over = b.overprogrammed_bytes();
    const Bytes carried = carried_block();

    varnik::flash::replay_write_ahead();

    const Bytes now = b.raw_read(redo::kDevice, redo::kBlockStart, redo::kBlockSize);
    const uint8_t* c = carried.empty() ? nullptr : carried.data();
    uint32_t changed = 0, first = 0;
    for (uint32_t i = 0; i < redo::kBlockSize; ++i) {
        if (in_area(i) || now[i] == intact[i]) continue;
        // Outside the area a copy fills only erased bytes, and with its own.
        if (intact[i] != 0xFF || c == nullptr || now[i] != c[i]) {
            if (changed++ == 0) first = i;
        }
    }
    if (changed != 0)
        fail(
            "%s input: %u bytes outside the area changed against the table, the first at block offset 0x%x "
            "(0x%02x -> 0x%02x, the copy's 0x%02x)",
            form, changed, first, intact[first], now[first], c != nullptr ? c[first] : 0);

    const uint8_t* area = now.data() + redo::kAreaBegin;
    if (std::memcmp(area, intact.data() + redo::kAreaBegin, redo::kAreaEnd - redo::kAreaBegin) != 0) {
        if (c == nullptr || std::memcmp(area, c + redo::kAreaBegin, redo::kAreaEnd - redo::kAreaBegin) != 0)
            fail("%s input: the identity area changed into something the copy does not hold", form);
        const uint8_t* image = now.data() + redo::kImageAt;
        if (varnik::codec::image_refusal(image) != varnik::codec::Refusal::none &&
            std::memcmp(image, intact.data() + redo::kImageAt, 1024) != 0)
            fail("%s input: the area changed and its record image does not decode (%s)", form,
                 varnik::codec::refusal_name(varnik::codec::image_refusal(image)));
    }
    if (b.exists(kCopyPath)) fail("%s input: a file is left at the copy path", form);
    if (b.exists(kKeptPath) && b.read_file(kKeptPath) != std::string(file.begin(), file.end()))
        fail("%s input: the copy kept aside differs from the file", form);
    if (b.overprogrammed_bytes() != over)
        fail("%s input: %llu bytes programmed over unerased flash", form,
             static_cast<unsigned long long>(b.overprogrammed_bytes() - over));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes raw(data, data + size);
    run(raw, "raw");
    Bytes sealed = raw;
    redo::seal(sealed);
    if (sealed != raw) run(sealed, "sealed");
    return 0;
}
