// SPDX-License-Identifier: MIT
// get_dvr_hwinfo: one field of the working copy by command code.
//
// Queries take no lock: the working copy is replaced whole under Ver_Mutex
// by start-up and by burns, and a query reads it as it stands. That also
// keeps the nested query of command 65 inside the custom channel lookup safe
// with a non-recursive mutex.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "platform/platform.h"
#include "record/field_table.h"
#include "record/state.h"
#include "varnik/varnik.h"

namespace varnik::record {

namespace {

constexpr const char* kDevDescPath = "/mnt/mtd/Config/DevDesc";
constexpr size_t kDevDescReadSize = 40;
constexpr int kInvalidCmdLine = 1179;  // "Invalid Fvr Info Cmd"

using bytes::load_le32;

// The custom channel count that the device description file gives for the
// raw count nCapChannel, or -1 when it gives none. Kept out of line: its
// buffer and file handling would otherwise weigh on every query's entry.
[[gnu::noinline]] int GetCustomChannel(unsigned nCapChannel) {
    uint32_t slaves = 0;
    get_dvr_hwinfo(kCmdSlaveChips, &slaves);
    // Boards with slave chips have no custom channel count.
    if (static_cast<int32_t>(slaves) > 0) return -1;

    std::FILE* f = platform::open_board_file(kDevDescPath);
    if (f == nullptr) return -1;
    unsigned char buf[kDevDescReadSize] = {};
    // A short file is no error: what it does not supply reads as zero.
    [[maybe_unused]] const size_t got = std::fread(buf, 1, sizeof buf, f);
    const uint32_t nOrgChannel = load_le32(buf);
    const uint32_t nCustomChannel = load_le32(buf + 4);
    std::printf("nCapChannel: %d, nCustomChannel: %d, nOrgChannel: %d\n", static_cast<int>(nCapChannel),
                static_cast<int>(nCustomChannel), static_cast<int>(nOrgChannel));
    (void)std::fclose(f);  // read only: nothing to lose
    if (nCustomChannel > nCapChannel || nCapChannel != nOrgChannel) return -1;
    return static_cast<int>(nCustomChannel);
}

// The value read_run gives, with one unaligned 8-byte load wherever the
// record extends that far past the run's first byte.
uint32_t load_run(const unsigned char* rec, BitRun run) {
    const unsigned byte = run.first / 8u;
    if (byte + sizeof(uint64_t) > kRecordSize) return read_run(rec, run);
    uint64_t word;
    std::memcpy(&word, rec + byte, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return static_cast<uint32_t>((word >> (run.first % 8u)) & ((uint64_t{1} << run.width) - 1u));
}

void store_u32(void* out, uint32_t value) { std::memcpy(out, &value, sizeof value); }

// Byte-string runs are 4, 6 or 8 bytes long (the table checks it). Copies of
// a size known here stay a few moves; a copy of unknown size would pay for
// a general block move on every query.
void copy_run(unsigned char* dst, const unsigned char* rec, BitRun run) {
    const unsigned char* src = rec + run.first / 8;
    switch (run.width / 8) {
        case 4:
            std::memcpy(dst, src, 4);
            return;
        case 6:
            std::memcpy(dst, src, 6);
            return;
        case 8:
            std::memcpy(dst, src, 8);
            return;
    }
}

void answer(const Field& f, const unsigned char* rec, void* out) {
    switch (f.kind) {
        case FieldKind::kPlain:
            store_u32(out, load_run(rec, f.run[0]));
            return;
        case FieldKind::kSplit:
            store_u32(out, load_run(rec, f.run[1]) << f.run[0].width | load_run(rec, f.run[0]));
            return;
        case FieldKind::kBytes: {
            auto* dst = static_cast<unsigned char*>(out);
            copy_run(dst, rec, f.run[0]);
            if (f.run[1].width != 0) copy_run(dst + f.run[0].width / 8, rec, f.run[1]);
            return;
        }
        case FieldKind::kCustomChannel: {
            const uint32_t raw = load_run(rec, f.run[0]);
            const int custom = GetCustomChannel(raw);
            // A custom count of 0 never replaces the raw count.
            store_u32(out, custom > 0 ? static_cast<uint32_t>(custom) : raw);
            return;
        }
        case FieldKind::kDerivedFlag: {
            // Raw values 0, 2 and 3 behave alike: only 1 sets the flag on its own.
            const Field& other = *find_field(f.other);
            const uint32_t all_ones = (uint32_t{1} << other.run[0].width) - 1u;
            const bool set = load_run(rec, f.run[0]) == 1 || load_run(rec, other.run[0]) == all_ones;
            store_u32(out, set ? 1u : 0u);
            return;
        }
        case FieldKind::kAlias:
            answer(*find_field(f.other), rec, out);
            return;
    }
}

}  // namespace

}  // namespace varnik::record

extern "C" int get_dvr_hwinfo(int cmd, void* out) {
    using namespace varnik::record;
    const Field* f = find_field(cmd);
    if (f == nullptr) {
        varnik::log::error(varnik::log::kVersionUnit, kInvalidCmdLine, "Invalid Fvr Info Cmd:%x\n",
                           static_cast<unsigned>(cmd));
        return 0;
    }
    answer(*f, g_dvr_hwinfo.bytes, out);
    return 0;
}
