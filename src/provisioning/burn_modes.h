// SPDX-License-Identifier: MIT
// Burn modes as data: one row per mode of CryptoBurnHWID, naming the fields
// it writes by their query commands in the layout table (record/field_table.h),
// so that what a mode burns and what a query answers are one fact. The burn
// engine applies a row with store_fields(); the tool names the modes from the
// same rows.
//
// Modes 0 to 2 are whole-record and MAC burns with rules of their own (the
// burn engine keeps them); 16 is refused; any other number rewrites the
// record as stored. Modes 3 to 15 are rows of kBurnModes: their input is
// staged in a 64-byte buffer (zeros past the caller's length) and each field
// takes its value from the staged bytes at `input_at`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "record/field_table.h"

namespace varnik::provisioning {

// The burn engine's flag (CryptoBurnHWIDMode, and the reload's
// GetHWIDFromKQmtd): strict works on the record as stored or not at all;
// tolerant also goes on over a blank or damaged slot.
inline constexpr int kBurnStrict = 0;
inline constexpr int kBurnTolerant = 1;

enum class BurnMode : int {
    keep_mac = 0,   // a whole record, the stored MAC kept
    whole = 1,      // a whole record
    mac = 2,        // the MAC
    oem_id = 3,     // field 212
    field213 = 4,   // field 213
    field214 = 5,   // field 214
    overrides = 6,  // fields 212, 213 and 214
    ident = 7,      // the identifier block
    oem_mac = 8,    // the OEM MAC
    extension = 9,  // the extension block and the identifier block
    oem_mac_extension = 10,
    field118 = 11,
    field119 = 12,
    fields118_119 = 13,
    clear_extension = 14,  // zeros over the identifier and extension blocks
    field158 = 15,
    refused = 16,
};

// How a field takes its value from the staged input.
enum class Take : uint8_t {
    number,  // `bytes` input bytes, most significant first, into the field's run
    copy,    // the field's bytes as stored, copied from the input
    tagged,  // as copy, with the extension tag in place of the first byte
    zero,    // the field cleared
};

struct ModeField {
    uint8_t command;   // query command of the layout table
    uint8_t input_at;  // first staged input byte it takes
    Take take;
    uint8_t bytes;  // input bytes of a number
};

struct BurnModeRow {
    BurnMode mode;
    const char* name;  // the tool's name for it
    uint8_t input_len;
    uint8_t field_count;
    std::array<ModeField, 3> fields;
};

// clang-format off
inline constexpr BurnModeRow kBurnModes[] = {
    {BurnMode::oem_id,            "oem-id",            2,  1, {{{212, 0, Take::number, 2}}}},
    {BurnMode::field213,          "field213",          2,  1, {{{213, 0, Take::number, 2}}}},
    {BurnMode::field214,          "field214",          4,  1, {{{214, 0, Take::number, 4}}}},
    {BurnMode::overrides,         "overrides",         8,  3, {{{212, 0, Take::number, 2}, {213, 2, Take::number, 2},
                                                                {214, 4, Take::number, 4}}}},
    {BurnMode::ident,             "ident",             6,  1, {{{34, 0, Take::copy, 0}}}},
    {BurnMode::oem_mac,           "oem-mac",           6,  1, {{{215, 0, Take::copy, 0}}}},
    {BurnMode::extension,         "extension",         18, 2, {{{35, 0, Take::tagged, 0}, {34, 12, Take::copy, 0}}}},
    {BurnMode::oem_mac_extension, "oem-mac-extension", 24, 3, {{{215, 0, Take::copy, 0}, {35, 6, Take::tagged, 0},
                                                                {34, 18, Take::copy, 0}}}},
    {BurnMode::field118,          "field118",          2,  1, {{{118, 0, Take::number, 2}}}},
    {BurnMode::field119,          "field119",          1,  1, {{{119, 0, Take::number, 1}}}},
    {BurnMode::fields118_119,     "fields118-119",     3,  2, {{{118, 0, Take::number, 2}, {119, 2, Take::number, 1}}}},
    {BurnMode::clear_extension,   "clear-extension",   0,  2, {{{34, 0, Take::zero, 0}, {35, 0, Take::zero, 0}}}},
    {BurnMode::field158,          "field158",          4,  1, {{{158, 0, Take::number, 4}}}},
};
// clang-format on

// The row of a field mode (3 to 15), or nullptr.
constexpr const BurnModeRow* find_burn_mode(int mode) {
    for (const BurnModeRow& row : kBurnModes) {
        if (static_cast<int>(row.mode) == mode) return &row;
    }
    return nullptr;
}

// Writes a value into a run of at most 32 record bits; the other bits stay.
constexpr void write_run(unsigned char* rec, record::BitRun run, uint32_t value) {
    for (unsigned i = 0; i < run.width; ++i) {
        const unsigned bit = run.first + i;
        const auto mask = static_cast<unsigned char>(1u << (bit % 8u));
        if ((value >> i) & 1u) {
            rec[bit / 8u] = static_cast<unsigned char>(rec[bit / 8u] | mask);
        } else {
            rec[bit / 8u] = static_cast<unsigned char>(rec[bit / 8u] & ~mask);
        }
    }
}

// Applies a row to record n from the staged input (at least 64 bytes).
constexpr void store_fields(const BurnModeRow& row, const unsigned char* in, unsigned char* n) {
    for (size_t k = 0; k < row.field_count; ++k) {
        const ModeField& mf = row.fields[k];
        const record::Field* f = record::find_field(mf.command);
        if (f == nullptr) continue;
        if (mf.take == Take::number) {
            uint32_t v = 0;
            for (unsigned b = 0; b < mf.bytes; ++b) v = v << 8 | in[mf.input_at + b];
            write_run(n, f->run[0], v);
            continue;
        }
        // Whole-byte fields: one or two runs, copied in storage order.
        unsigned from = mf.input_at;
        for (const record::BitRun& run : f->run) {
            for (unsigned b = 0; b < run.width / 8u; ++b, ++from) {
                const bool tag = mf.take == Take::tagged && from == mf.input_at;
                n[run.first / 8u + b] = mf.take == Take::zero ? 0 : tag ? record::kExtensionTag : in[from];
            }
        }
    }
}

// ---- Checks of the table, so that a slip in a row fails the build.
namespace mode_detail {

constexpr bool rows_resolve() {
    for (const BurnModeRow& row : kBurnModes) {
        if (row.field_count > row.fields.size()) return false;
        for (size_t k = 0; k < row.field_count; ++k) {
            const ModeField& mf = row.fields[k];
            // By index, not by pointer: GCC's sanitizer builds cannot compare
            // a table element's address with null in a constant expression.
            if (mf.command < 1 || mf.command > record::kMaxCommand || record::kDispatch[mf.command - 1] == 0)
                return false;
            const record::Field& f = record::kFields[record::kDispatch[mf.command - 1] - 1];
            const bool bytes = f.kind == record::FieldKind::kBytes;
            if ((mf.take == Take::number) == bytes) return false;  // numbers into runs, copies into bytes
            if (mf.take == Take::number &&
                (f.kind != record::FieldKind::kPlain || mf.bytes == 0 || mf.bytes > 4))
                return false;
            const unsigned used = mf.take == Take::number ? mf.bytes : record::answer_size(f);
            if (mf.take != Take::zero && mf.input_at + used > row.input_len) return false;
        }
    }
    return true;
}

}  // namespace mode_detail

static_assert(mode_detail::rows_resolve(),
              "every mode field is a command of the layout table, within the input");
static_assert(std::size(kBurnModes) ==
                  static_cast<size_t>(BurnMode::field158) - static_cast<size_t>(BurnMode::oem_id) + 1,
              "modes 3 to 15");

}  // namespace varnik::provisioning
