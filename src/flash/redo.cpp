// SPDX-License-Identifier: MIT
#include "flash/redo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/crc32.h"
#include "codec/image.h"
#include "common/bytes.h"
#include "flash/location.h"
#include "platform/platform.h"
#include "record/layout.h"
#include "varnik/varnik.h"

namespace varnik::flash {

namespace {

constexpr uint8_t kMagic[4] = {'V', 'K', 'R', 'D'};
constexpr uint32_t kVersion = 2;
constexpr size_t kMacSize = record::kMacSize;
constexpr size_t kDigestSize = 16;

// Offsets of the version-2 header (see redo.h).
namespace at {
constexpr size_t magic = 0, version = 4, device = 8, offset = 40, size = 48, area_begin = 52, area_end = 56,
                 attempts = 60, old_mac = 64, new_mac = 70, digest = 76, flags = 92, zeros = 96, crc = 124;
}  // namespace at
// Each field right after the one before it; the flags word, zero bytes up to
// the header's CRC-32, and that at its end.
static_assert(at::version == at::magic + sizeof kMagic && at::device == at::version + 4 &&
              at::offset == at::device + kDevicePathSize && at::size == at::offset + 8 &&
              at::area_begin == at::size + 4 && at::area_end == at::area_begin + 4 &&
              at::attempts == at::area_end + 4 && at::old_mac == at::attempts + 4 &&
              at::new_mac == at::old_mac + kMacSize && at::digest == at::new_mac + kMacSize &&
              at::flags == at::digest + kDigestSize && at::zeros == at::flags + 4 &&
              at::crc + 4 == kRedoHeaderSize);
constexpr uint32_t kRestCarried = 1;  // flags: the copy carries the whole new block

// The version-1 header: 80 bytes, then the new block.
namespace v1 {
constexpr size_t header = 80, version = 4, device = 8, offset = 40, size = 48, block_crc = 52, old_mac = 60,
                 new_mac = 66, crc = 76;
}  // namespace v1
static_assert(v1::version == at::version && v1::device == at::device && v1::offset == at::offset &&
              v1::size == at::size && v1::block_crc == v1::size + 4 &&
              v1::new_mac == v1::old_mac + kMacSize && v1::crc + 4 == v1::header);

// The identity area is the three slots, all within the spare slot's
// distance from the area end: at most this many bytes.
constexpr uint32_t kMaxArea = slot_distance(kSlotSpare);

using bytes::load_le64;
using bytes::store_le64;
using codec::load_le32;
using codec::store_le32;

uint32_t area_size(const RedoHeader& h) { return h.area_end - h.area_begin; }

void digest(const uint8_t* data, size_t len, uint8_t out[kDigestSize]) {
    kq_md5_calc(out, data, static_cast<uint32_t>(len));
}

void encode_header(const RedoHeader& h, const uint8_t* payload, size_t payload_len, uint8_t* out) {
    std::memset(out, 0, kRedoHeaderSize);
    std::memcpy(out + at::magic, kMagic, sizeof kMagic);
    store_le32(out + at::version, kVersion);
    std::memcpy(out + at::device, h.device, sizeof h.device);
    store_le64(out + at::offset, h.offset);
    store_le32(out + at::size, h.size);
    store_le32(out + at::area_begin, h.area_begin);
    store_le32(out + at::area_end, h.area_end);
    store_le32(out + at::attempts, h.attempts);
    std::memcpy(out + at::old_mac, h.old_mac, kMacSize);
    std::memcpy(out + at::new_mac, h.new_mac, kMacSize);
    store_le32(out + at::flags, h.rest_known ? kRestCarried : 0);
    digest(payload, payload_len, out + at::digest);
    store_le32(out + at::crc, kqcrc32(0, out, at::crc));
}

bool decode_header(const uint8_t* in, RedoHeader& h) {
    if (std::memcmp(in + at::magic, kMagic, sizeof kMagic) != 0 || load_le32(in + at::version) != kVersion)
        return false;
    if (load_le32(in + at::crc) != kqcrc32(0, in, at::crc)) return false;
    h.version = kVersion;
    std::memcpy(h.device, in + at::device, sizeof h.device);
    h.device[sizeof h.device - 1] = '\0';
    h.offset = load_le64(in + at::offset);
    h.size = load_le32(in + at::size);
    h.area_begin = load_le32(in + at::area_begin);
    h.area_end = load_le32(in + at::area_end);
    h.attempts = load_le32(in + at::attempts);
    std::memcpy(h.old_mac, in + at::old_mac, kMacSize);
    std::memcpy(h.new_mac, in + at::new_mac, kMacSize);
    const uint32_t flags = load_le32(in + at::flags);
    if ((flags & ~kRestCarried) != 0) return false;
    h.rest_known = (flags & kRestCarried) != 0;
    return h.area_begin <= h.area_end && h.area_end <= h.size && area_size(h) <= kMaxArea &&
           h.area_end >= kImageSlotSize + h.area_begin;
}

bool decode_v1_header(const uint8_t* in, RedoHeader& h) {
    if (std::memcmp(in + at::magic, kMagic, sizeof kMagic) != 0 || load_le32(in + v1::version) != 1)
        return false;
    if (load_le32(in + v1::crc) != kqcrc32(0, in, v1::crc)) return false;
    h.version = 1;
    std::memcpy(h.device, in + v1::device, sizeof h.device);
    h.device[sizeof h.device - 1] = '\0';
    h.offset = load_le64(in + v1::offset);
    h.size = load_le32(in + v1::size);
    std::memcpy(h.old_mac, in + v1::old_mac, kMacSize);
    std::memcpy(h.new_mac, in + v1::new_mac, kMacSize);
    // Version 1 did not say where the area lies: the writer of today's
    // geometry fills it in (the copy is checked against it anyway).
    h.area_begin = h.area_end = 0;
    return true;
}

void copy_path(const char* name, char (&path)[record::kConfigPathSize]) {
    record::config_file_path(name, path);
}

}  // namespace

RedoCopy::~RedoCopy() {
    std::free(file);
    std::free(old_buf);
    std::free(new_buf);
}

void redo_path(char (&path)[record::kConfigPathSize]) { copy_path(kRedoName, path); }

RedoPresence probe_redo() {
    char path[record::kConfigPathSize];
    redo_path(path);
    uint8_t head[kRedoHeaderSize];
    if (platform::board().file_read(path, head, sizeof head, platform::Links::refuse) >= 0)
        return RedoPresence::present;
    return errno == ENOENT ? RedoPresence::none : RedoPresence::unreadable;
}

RedoHeader make_redo_header(const char* device, uint64_t offset, uint32_t size, uint32_t area_begin,
                            uint32_t area_end, const uint8_t* old_block, const uint8_t* new_block) {
    RedoHeader h{};
    (void)std::snprintf(h.device, sizeof h.device, "%s", device);
    h.offset = offset;
    h.size = size;
    h.area_begin = area_begin;
    h.area_end = area_end;
    codec::image_mac(old_block + area_end - kImageSlotSize, h.old_mac);
    codec::image_mac(new_block + area_end - kImageSlotSize, h.new_mac);
    return h;
}

namespace {

// The payload carries bytes as runs: a u32 count, then per run a u32
// offset and a u32 length, then the runs' bytes. What no run covers is
// 0xFF, as an erased page is, so a mostly erased block costs the
// configuration filesystem little.
constexpr uint32_t kRunUnit = 512;

bool erased(const uint8_t* p, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

// Calls f(offset, length) for each run of [from, to) of `bytes` that is not
// all 0xFF, in kRunUnit pieces measured from `from`, offsets from `from`.
template <typename F>
void for_each_run(const uint8_t* bytes, uint32_t from, uint32_t to, F&& f) {
    auto piece_end = [&](uint32_t x) { return to - x > kRunUnit ? x + kRunUnit : to; };
    for (uint32_t at = from; at < to;) {
        if (erased(bytes + at, piece_end(at) - at)) {
            at = piece_end(at);
            continue;
        }
        uint32_t end = piece_end(at);
        while (end < to && !erased(bytes + end, piece_end(end) - end)) end = piece_end(end);
        f(at - from, end - at);
        at = end;
    }
}

// The runs of [from, to) of `bytes`, written to out when it is not null:
// the bytes they take either way.
size_t put_runs(const uint8_t* bytes, uint32_t from, uint32_t to, uint8_t* out) {
    uint32_t count = 0;
    size_t data = 0;
    for_each_run(bytes, from, to, [&](uint32_t, uint32_t n) {
        ++count;
        data += n;
    });
    const size_t table = 4 + size_t{8} * count;
    if (out != nullptr) {
        store_le32(out, count);
        uint8_t* row = out + 4;
        uint8_t* body = out + table;
        for_each_run(bytes, from, to, [&](uint32_t at, uint32_t n) {
            store_le32(row, at);
            store_le32(row + 4, n);
            row += 8;
            std::memcpy(body, bytes + from + at, n);
            body += n;
        });
    }
    return table + data;
}

// Reads runs into `to` (len bytes, 0xFF-filled first) from [p, end): the
// bytes taken, or 0 when they do not fit.
size_t take_runs(const uint8_t* p, const uint8_t* end, uint8_t* to, uint32_t len) {
    std::memset(to, 0xFF, len);
    if (end - p < 4) return 0;
    const uint32_t count = load_le32(p);
    if (static_cast<size_t>(end - p - 4) / 8 < count) return 0;
    const uint8_t* row = p + 4;
    const uint8_t* body = row + size_t{8} * count;
    for (uint32_t i = 0; i < count; ++i, row += 8) {
        const uint32_t at = load_le32(row), n = load_le32(row + 4);
        if (at > len || n > len - at || static_cast<size_t>(end - body) < n) return 0;
        std::memcpy(to + at, body, n);
        body += n;
    }
    return static_cast<size_t>(body - p);
}

}  // namespace

size_t encode_redo(const RedoHeader& header, const uint8_t* old_area, const uint8_t* new_block,
                   uint8_t* out) {
    const uint32_t area = area_size(header);
    // Without an erase the block's other bytes are never touched: the copy
    // carries the identity area alone.
    const uint32_t from = header.rest_known ? 0 : header.area_begin;
    const uint32_t to = header.rest_known ? header.size : header.area_end;
    const size_t payload = put_runs(old_area, 0, area, nullptr) + put_runs(new_block, from, to, nullptr);
    if (out != nullptr) {
        uint8_t* p = out + kRedoHeaderSize;
        p += put_runs(old_area, 0, area, p);
        put_runs(new_block, from, to, p);
        encode_header(header, out + kRedoHeaderSize, payload, out);
    }
    return kRedoHeaderSize + payload;
}

int save_redo(const RedoHeader& header, const uint8_t* old_area, const uint8_t* new_block, RedoSave how) {
    const size_t len = encode_redo(header, old_area, new_block, nullptr);
    auto* file = static_cast<uint8_t*>(std::malloc(len));
    if (file == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    encode_redo(header, old_area, new_block, file);
    char path[record::kConfigPathSize];
    redo_path(path);
    auto& board = platform::board();
    int rc = -1;
    if (how == RedoSave::fresh) {
        rc = board.file_create(path, file, len);
        // Something stands at the name (it is never followed or opened):
        // replaced as it always was.
        if (rc != 0 && errno == EEXIST) rc = board.file_replace(path, file, len);
    } else {
        rc = board.file_replace(path, file, len);
    }
    const int err = errno;
    std::free(file);
    errno = err;
    return rc;
}

RedoState load_redo(uint32_t size, RedoCopy& copy) {
    char path[record::kConfigPathSize];
    redo_path(path);
    // The largest good copy: every byte carried, with a run table entry per
    // piece; one byte more tells a longer file apart.
    const size_t most =
        kRedoHeaderSize + size_t{2} * 4 + (size_t{kMaxArea} + size) / kRunUnit * 9 + kMaxArea + size;
    const size_t cap = std::max(most, v1::header + size_t{size}) + 1;
    auto* file = static_cast<uint8_t*>(std::malloc(cap));
    if (file == nullptr) return RedoState::unreadable;
    const ssize_t got = platform::board().file_read(path, file, cap, platform::Links::refuse);
    if (got < 0) {
        const int err = errno;
        std::free(file);
        errno = err;
        if (err == ENOENT) return RedoState::none;
        return err == ELOOP || err == EINVAL ? RedoState::not_a_file : RedoState::unreadable;
    }
    const auto n = static_cast<size_t>(got);
    copy.file = file;
    copy.file_size = n;
    RedoHeader& h = copy.header;
    if (n >= kRedoHeaderSize && decode_header(file, h)) {
        if (h.size != size) return RedoState::other_size;
        if (n == cap) return RedoState::torn;
        uint8_t d[kDigestSize];
        digest(file + kRedoHeaderSize, n - kRedoHeaderSize, d);
        if (std::memcmp(d, file + at::digest, kDigestSize) != 0) return RedoState::torn;
        copy.old_buf = static_cast<uint8_t*>(std::malloc(kMaxArea));
        copy.new_buf = static_cast<uint8_t*>(std::malloc(h.size));
        if (copy.old_buf == nullptr || copy.new_buf == nullptr) return RedoState::unreadable;
        const uint8_t* p = file + kRedoHeaderSize;
        const uint8_t* end = file + n;
        const size_t used = take_runs(p, end, copy.old_buf, area_size(h));
        const uint32_t from = h.rest_known ? 0 : h.area_begin;
        const uint32_t to = h.rest_known ? h.size : h.area_end;
        std::memset(copy.new_buf, 0xFF, h.size);
        const size_t used2 = used == 0 ? 0 : take_runs(p + used, end, copy.new_buf + from, to - from);
        if (used == 0 || used2 == 0 || p + used + used2 != end) return RedoState::torn;
        copy.old_area = copy.old_buf;
        copy.new_block = copy.new_buf;
        return RedoState::ok;
    }
    if (n >= v1::header && decode_v1_header(file, h)) {
        if (h.size != size) return RedoState::other_size;
        if (n != v1::header + h.size ||
            kqcrc32(0, file + v1::header, h.size) != load_le32(file + v1::block_crc))
            return RedoState::torn;
        copy.new_block = file + v1::header;
        return RedoState::ok;
    }
    return RedoState::torn;
}

int remove_redo(platform::RemoveSync sync) {
    char path[record::kConfigPathSize];
    redo_path(path);
    return platform::board().file_remove(path, sync);
}

int keep_redo_aside(const RedoCopy& copy) {
    char kept[record::kConfigPathSize];
    copy_path(kRedoKeptName, kept);
    if (platform::board().file_replace(kept, copy.file, copy.file_size) != 0) return -1;
    return remove_redo();
}

// ---- The replay decision
//
// The block is looked at in cells: 512-byte pieces (a NOR program buffer, an
// eMMC sector, a part of a NAND page) cut again at the identity area's ends.
// Each cell of the block now (N) is compared with the copy's new block (C)
// and, in the identity area, with the area as it was (P; outside the area
// the copy changes nothing, so there P is C):
//
//   new      N == C
//   old      N == P
//   erased   all 0xFF where C or P holds data (flash)
//   toward   every bit set in C is set in N (N & C == C), and every cell
//            after it erased or toward: the page a cut program of C stopped
//            in (flash)
//   from     every bit set in P is set in N (N & P == P): an erase of P that
//            stopped part way (flash, area)
//   torn     each byte is C's or P's: a sector write cut part way (eMMC)
//   foreign  anything else
//
// An interrupted erase leaves each page erased, as it was, or holding
// garbage: so once a cell shows that an erase ran (an erased cell, or a
// foreign cell of the area that looks like that garbage: an erase cut
// early may leave no page erased), foreign cells of the area count as that
// garbage, and foreign cells outside it when they look like it (random
// values and random steps between them: no boot environment, table or
// counter does). Rows, first match wins:
//
//   1  the block's record image is another record: one that passes every
//      check, or whose two MAC copies agree on a MAC that is neither of the
//      copy's MACs, unless each of its bytes is the old image's or the new
//      one's (a sector write cut inside) or the new one's bits on their way
//      from erased (a program cut inside)                   keep
//   2  the copy's new image neither passes every check nor is its old one
//      (no writer of the library makes such a copy)         keep
//   3  area all new; rest all new, or foreign cells in it (another writer
//      came after the cut: a boot loader saving its environment keeps the
//      area, and may leave blank cells where ours held data)  landed
//   4  an area cell foreign and no erase shown (a version-1 copy, without
//      the old area: an area cell neither new nor a trace)   keep
//   5  otherwise                                             write: the area
//      from C; rest cells from C where they are traces (erased, toward, and
//      foreign ones that look like an erase's garbage once an erase is
//      shown), other rest cells as they are
//
// So a copy changes at most the identity area, from its own old one (or a
// trace of its own write) to its new one, and elsewhere only bytes that a
// cut erased or left in pieces. A copy for a block that went bad (NAND) is
// decided on the area alone and patched into the block the good-block
// search found.

namespace {

constexpr uint32_t kCell = 512;

enum Cell : unsigned {
    c_new = 1u << 0,
    c_old = 1u << 1,
    c_erased = 1u << 2,
    c_toward = 1u << 3,
    c_from = 1u << 4,
    c_torn = 1u << 5,
};

bool all_ff(const uint8_t* p, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

unsigned classify(const uint8_t* n, const uint8_t* c, const uint8_t* p, uint32_t len, bool flash) {
    bool is_new = true, is_old = p != nullptr, toward = flash, from = flash && p != nullptr,
         torn = !flash && p != nullptr;
    for (uint32_t i = 0; i < len; ++i) {
        is_new = is_new && n[i] == c[i];
        toward = toward && (n[i] & c[i]) == c[i];
        if (p != nullptr) {
            is_old = is_old && n[i] == p[i];
            from = from && (n[i] & p[i]) == p[i];
            torn = torn && (n[i] == c[i] || n[i] == p[i]);
        }
    }
    unsigned k = 0;
    if (is_new) k |= c_new;
    if (is_old) k |= c_old;
    if (flash && all_ff(n, len) && !is_new && !is_old) k |= c_erased;
    if (toward && !is_new) k |= c_toward;
    if (from && !is_old) k |= c_from;
    if (torn) k |= c_torn;
    return k;
}

// What an interrupted erase leaves in a page: bytes like random ones, both
// in their values and in the steps from one to the next. Data somebody
// wrote (text, tables, counters, runs of one value) fails one of the two.
bool looks_random(const uint8_t* p, uint32_t len) {
    if (len < 256) return false;
    bool value[256] = {}, step[256] = {};
    unsigned values = 0, steps = 0;
    for (uint32_t i = 0; i < len; ++i) {
        if (!value[p[i]]) value[p[i]] = true, ++values;
        if (i == 0) continue;
        const auto d = static_cast<uint8_t>(p[i] - p[i - 1]);
        if (!step[d]) step[d] = true, ++steps;
    }
    // Uniform bytes take 256 (1 - (255/256)^len) values; three quarters of it.
    constexpr double kByteValues = 256.0;
    constexpr double kShare = 0.75;
    double miss = 1.0;
    for (uint32_t i = 0; i < len; ++i) miss *= (kByteValues - 1.0) / kByteValues;
    const double expected = kByteValues * (1.0 - miss);
    return values >= kShare * expected && steps >= kShare * expected;
}

// The block's record image holds a record of its own: row 1.
bool another_record(const uint8_t* image, const uint8_t* c_image, const uint8_t* p_image,
                    const RedoHeader& h) {
    if (std::memcmp(image, c_image, kImageSlotSize) == 0) return false;
    if (p_image != nullptr && std::memcmp(image, p_image, kImageSlotSize) == 0) return false;
    if (all_ff(image, kImageSlotSize)) return false;
    // Our own write cut part way is no other record, whatever its MAC copies
    // happen to say: each byte the old image's or the new one's (a sector
    // write cut inside), or the new image's bits on their way from erased
    // (a program cut inside).
    bool mixed = p_image != nullptr, programming = true;
    for (uint32_t i = 0; i < kImageSlotSize; ++i) {
        mixed = mixed && (image[i] == c_image[i] || image[i] == p_image[i]);
        programming = programming && (image[i] & c_image[i]) == c_image[i];
    }
    if (mixed || programming) return false;
    if (codec::image_refusal(image) == codec::Refusal::none) return true;
    uint8_t m1[kMacSize], m2[kMacSize];
    codec::image_mac(image, m1);
    codec::image_mac2(image, m2);
    return std::memcmp(m1, m2, kMacSize) == 0 && std::memcmp(m1, h.old_mac, kMacSize) != 0 &&
           std::memcmp(m1, h.new_mac, kMacSize) != 0;
}

// The cells of [0, size), cut at the area's ends.
struct CellRange {
    uint32_t begin, end;
    bool in_area;
};
template <typename F>
void for_each_cell(const RedoHeader& h, F&& f) {
    for (uint32_t at = 0; at < h.size;) {
        uint32_t end = (at / kCell + 1) * kCell;
        if (at < h.area_begin && end > h.area_begin) end = h.area_begin;
        if (at < h.area_end && end > h.area_end) end = h.area_end;
        if (end > h.size) end = h.size;
        f(CellRange{at, end, at >= h.area_begin && at < h.area_end});
        at = end;
    }
}

}  // namespace

namespace {

// The block's cells, each classified against the copy.
struct CellMap {
    CellRange* ranges = nullptr;
    unsigned* kinds = nullptr;
    uint32_t count = 0;
    CellMap() = default;
    CellMap(const CellMap&) = delete;
    CellMap& operator=(const CellMap&) = delete;
    ~CellMap() {
        std::free(ranges);
        std::free(kinds);
    }
};

// What the cells say as a whole.
struct BlockView {
    bool area_new = true, area_foreign = false, rest_all_new = true, rest_foreign = false,
         erase_shown = false;
};

// The rest of this block is not the copy's to look at: it went to another
// block (NAND), or the copy carries the area alone (no erase).
bool rest_ignored(const ReplayInput& in) { return in.area_only || !in.copy->header.rest_known; }

// Classifies every cell. A toward cell is a trace only when every cell after
// it is erased, as a program that stopped there leaves it. False: no memory.
bool classify_cells(const ReplayInput& in, CellMap& map) {
    const RedoCopy& copy = *in.copy;
    const RedoHeader& h = copy.header;
    const uint32_t max_cells = h.size / kCell + 3;  // and the area's two cuts
    map.ranges = static_cast<CellRange*>(std::malloc(max_cells * sizeof(CellRange)));
    map.kinds = static_cast<unsigned*>(std::malloc(max_cells * sizeof(unsigned)));
    if (map.ranges == nullptr || map.kinds == nullptr) return false;
    const bool ignored = rest_ignored(in);
    for_each_cell(h, [&](const CellRange& r) {
        const uint8_t* p =
            r.in_area && copy.old_area != nullptr ? copy.old_area + (r.begin - h.area_begin) : nullptr;
        map.ranges[map.count] = r;
        map.kinds[map.count++] = (r.in_area || !ignored)
                                     ? classify(in.now + r.begin, copy.new_block + r.begin, p,
                                                r.end - r.begin, in.erased_before_program)
                                     : c_new;
    });
    return true;
}

BlockView view_of(const ReplayInput& in, CellMap& map) {
    const uint8_t* n = in.now;
    BlockView v;
    // Cells from here to the end erased, but for the cells of the page the
    // program stopped in (a page spans several cells on NAND).
    bool programmed_until_here = true;
    uint32_t i = map.count;
    while (i-- > 0) {
        unsigned& k = map.kinds[i];
        if (!programmed_until_here) k &= ~c_toward;
        programmed_until_here =
            programmed_until_here &&
            ((k & c_toward) != 0 || all_ff(n + map.ranges[i].begin, map.ranges[i].end - map.ranges[i].begin));
        if ((k & c_erased) != 0) v.erase_shown = true;
    }
    for (i = 0; i < map.count; ++i) {
        const unsigned k = map.kinds[i];
        const CellRange& r = map.ranges[i];
        if (r.in_area) {
            v.area_new = v.area_new && (k & c_new) != 0;
            if (k == 0 || (in.copy->old_area == nullptr && (k & (c_new | c_toward | c_erased)) == 0))
                v.area_foreign = true;
            // An erase cut before any page came out erased still shows in
            // the area: a cell that is neither its old nor its new bytes and
            // holds what an interrupted erase leaves.
            if (in.erased_before_program && k == 0 && looks_random(n + r.begin, r.end - r.begin))
                v.erase_shown = true;
        } else {
            v.rest_all_new = v.rest_all_new && (k & c_new) != 0;
            if (k == 0) v.rest_foreign = true;
        }
    }
    return v;
}

}  // namespace

Replay decide_replay(const ReplayInput& in, uint8_t* target, const char** why) {
    const RedoCopy& copy = *in.copy;
    const RedoHeader& h = copy.header;
    const uint8_t* c = copy.new_block;
    const uint8_t* n = in.now;
    const uint32_t image_at = h.area_end - kImageSlotSize;
    const uint8_t* p_image = copy.old_area != nullptr ? copy.old_area + (image_at - h.area_begin) : nullptr;
    *why = "";

    if (another_record(n + image_at, c + image_at, p_image, h)) {
        *why = "the block holds another record";
        return Replay::keep;
    }
    const bool image_kept = p_image != nullptr && std::memcmp(c + image_at, p_image, kImageSlotSize) == 0;
    if (!image_kept && codec::image_refusal(c + image_at) != codec::Refusal::none) {
        *why = "its record image does not decode";
        return Replay::keep;
    }
    CellMap map;
    if (!classify_cells(in, map)) {
        *why = "no memory to look at the block";
        return Replay::keep;
    }
    const BlockView v = view_of(in, map);
    const bool ignored = rest_ignored(in);
    if (v.area_new && (ignored || v.rest_all_new || v.rest_foreign)) return Replay::landed;
    // The area moved to another block: written there as the writer would.
    if (v.area_foreign && !in.area_only && (!v.erase_shown || copy.old_area == nullptr)) {
        *why = "the block holds neither its old nor its new identity area";
        return Replay::keep;
    }
    // A foreign cell outside the area is an erase's garbage only when an
    // erase is shown and the cell holds what one leaves: a blank cell alone
    // proves little (a shorter environment leaves one too), and data that
    // somebody wrote after the cut stays.
    std::memcpy(target, n, h.size);
    for (uint32_t i = 0; i < map.count; ++i) {
        const CellRange& r = map.ranges[i];
        const unsigned k = map.kinds[i];
        const bool garbage = k == 0 && v.erase_shown && looks_random(n + r.begin, r.end - r.begin);
        const bool trace = (k & (c_erased | c_toward | c_torn)) != 0 || garbage;
        if (r.in_area || (!ignored && trace)) std::memcpy(target + r.begin, c + r.begin, r.end - r.begin);
    }
    return Replay::write;
}

}  // namespace varnik::flash
