// SPDX-License-Identifier: MIT
#include "flash/redo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/crc32.h"
#include "codec/image.h"
#include "common/bytes.h"
#include "platform/platform.h"
#include "record/config_files.h"

namespace varnik::flash {

namespace {

constexpr uint8_t kMagic[4] = {'V', 'K', 'R', 'D'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderCrcAt = 76;

using bytes::load_le64;
using bytes::store_le64;

void encode_header(const RedoHeader& h, uint8_t* out) {
    std::memset(out, 0, kRedoHeaderSize);
    std::memcpy(out, kMagic, 4);
    codec::store_le32(out + 4, kVersion);
    std::memcpy(out + 8, h.device, sizeof h.device);
    store_le64(out + 40, h.offset);
    codec::store_le32(out + 48, h.size);
    codec::store_le32(out + 52, h.new_crc);
    codec::store_le32(out + 56, h.old_crc);
    std::memcpy(out + 60, h.old_mac, 6);
    std::memcpy(out + 66, h.new_mac, 6);
    codec::store_le32(out + kHeaderCrcAt, kqcrc32(0, out, kHeaderCrcAt));
}

bool decode_header(const uint8_t* in, RedoHeader& h) {
    if (std::memcmp(in, kMagic, 4) != 0 || codec::load_le32(in + 4) != kVersion) return false;
    if (codec::load_le32(in + kHeaderCrcAt) != kqcrc32(0, in, kHeaderCrcAt)) return false;
    std::memcpy(h.device, in + 8, sizeof h.device);
    h.device[sizeof h.device - 1] = '\0';
    h.offset = load_le64(in + 40);
    h.size = codec::load_le32(in + 48);
    h.new_crc = codec::load_le32(in + 52);
    h.old_crc = codec::load_le32(in + 56);
    std::memcpy(h.old_mac, in + 60, 6);
    std::memcpy(h.new_mac, in + 66, 6);
    return true;
}

}  // namespace

void redo_path(char (&path)[128]) { record::config_file_path(kRedoName, path); }

bool redo_present() {
    char path[128];
    redo_path(path);
    struct stat st {};
    return ::lstat(platform::real_path(path).c_str(), &st) == 0;
}

RedoHeader make_redo_header(const char* device, uint64_t offset, uint32_t size, const uint8_t* old_block,
                            const uint8_t* new_block, uint32_t image_at) {
    RedoHeader h{};
    std::snprintf(h.device, sizeof h.device, "%s", device);
    h.offset = offset;
    h.size = size;
    h.new_crc = kqcrc32(0, new_block, size);
    h.old_crc = kqcrc32(0, old_block, size);
    codec::image_mac(old_block + image_at, h.old_mac);
    codec::image_mac(new_block + image_at, h.new_mac);
    return h;
}

int save_redo(const RedoHeader& header, const uint8_t* block) {
    const size_t total = kRedoHeaderSize + header.size;
    auto* file = static_cast<uint8_t*>(std::malloc(total));
    if (file == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    encode_header(header, file);
    std::memcpy(file + kRedoHeaderSize, block, header.size);
    char path[128];
    redo_path(path);
    const int rc = platform::board().file_replace(path, file, total);
    const int err = errno;
    std::free(file);
    errno = err;
    return rc;
}

RedoState load_redo(uint32_t size, RedoHeader& header, uint8_t* block) {
    char path[128];
    redo_path(path);
    // One byte more than a good copy holds tells a longer file apart.
    const size_t cap = kRedoHeaderSize + size + 1;
    auto* file = static_cast<uint8_t*>(std::malloc(cap));
    if (file == nullptr) return RedoState::none;
    const ssize_t got = platform::board().file_read(path, file, cap);
    RedoState state = RedoState::torn;
    if (got < 0) {
        // Something we cannot read as a file at that name is still in the way.
        state = errno == ENOENT ? RedoState::none : RedoState::torn;
    } else if (static_cast<size_t>(got) == cap - 1 && decode_header(file, header) && header.size == size &&
               kqcrc32(0, file + kRedoHeaderSize, size) == header.new_crc) {
        std::memcpy(block, file + kRedoHeaderSize, size);
        state = RedoState::ok;
    }
    std::free(file);
    return state;
}

int remove_redo() {
    char path[128];
    redo_path(path);
    return platform::board().file_remove(path);
}

}  // namespace varnik::flash
