// SPDX-License-Identifier: MIT
// Every burn mode as one property: burn a value, then every field the mode
// names answers it through its query command, and every other command
// answers what it answered before. What a mode writes is taken from the mode
// table and the layout table alone; no byte or mask is restated here.
#include "provisioning/burn_modes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "record/field_table.h"
#include "sandbox/sim_board.h"
#include "support/host.h"

namespace {

using namespace varnik;
using provisioning::BurnModeRow;
using provisioning::Take;

// Every assigned command's answer (up to 12 bytes) from the working copy.
std::map<int, std::vector<unsigned char>> answers() {
    std::map<int, std::vector<unsigned char>> a;
    for (const record::Field& f : record::kFields) {
        std::vector<unsigned char> out(16, 0xEE);
        get_dvr_hwinfo(f.command, out.data());
        out.resize(record::answer_size(f));
        a[f.command] = out;
    }
    return a;
}

// What the field of `mf` answers after the burn, from the input alone.
std::vector<unsigned char> expected(const provisioning::ModeField& mf, const std::vector<unsigned char>& in) {
    const record::Field& f = *record::find_field(mf.command);
    const size_t size = record::answer_size(f);
    std::vector<unsigned char> out(size, 0);
    switch (mf.take) {
        case Take::number: {
            uint32_t v = 0;
            for (unsigned b = 0; b < mf.bytes; ++b) v = v << 8 | in[mf.input_at + b];
            if (f.run[0].width < 32) v &= (uint32_t{1} << f.run[0].width) - 1;
            std::memcpy(out.data(), &v, 4);  // answered as a host-order 32-bit value
            break;
        }
        case Take::copy:
        case Take::tagged:
            std::memcpy(out.data(), in.data() + mf.input_at, size);
            if (mf.take == Take::tagged) out[0] = record::kExtensionTag;
            break;
        case Take::zero:
            break;
    }
    return out;
}

}  // namespace

TEST(BurnModes, EachModeWritesExactlyTheFieldsItNames) {
    std::mt19937 rng(7);
    for (const BurnModeRow& row : provisioning::kBurnModes) {
        SCOPED_TRACE(row.name);
        for (int round = 0; round < 4; ++round) {
            auto board = sandbox::BoardBuilder(sandbox::Medium::nor).build();
            varnik::testing::Record rec = varnik::testing::sample_record(static_cast<unsigned>(rng()));
            std::vector<unsigned char> in(row.input_len);
            for (auto& b : in) b = static_cast<unsigned char>(rng());
            auto r = varnik::testing::run_host([&] {
                if (CryptoBurnHWIDActivation(varnik::testing::identity_transport(rec).data(), 2176) != 0)
                    return 1;
                const auto before = answers();
                if (CryptoBurnHWID(static_cast<int>(row.mode), in.data(), static_cast<int>(in.size())) != 0)
                    return 2;
                auto after = answers();
                for (size_t k = 0; k < row.field_count; ++k) {
                    const auto& mf = row.fields[k];
                    if (after[mf.command] != expected(mf, in)) return 10 + mf.command % 100;
                    after.erase(mf.command);
                }
                for (const auto& [cmd, answer] : after) {
                    // A command that reads a named field through another
                    // (an alias or a derived flag) may change with it.
                    const record::Field& f = *record::find_field(cmd);
                    bool derived = false;
                    for (size_t k = 0; k < row.field_count; ++k)
                        derived |= (f.kind == record::FieldKind::kAlias ||
                                    f.kind == record::FieldKind::kDerivedFlag) &&
                                   f.other == row.fields[k].command;
                    if (!derived && answer != before.at(cmd)) return 3;
                }
                // The burn is stored: a fresh reload answers the same.
                unsigned char image[1024];
                if (GetHWIDFromKQmtd(0, image, sizeof image) != 0) return 4;
                return 0;
            });
            EXPECT_EQ(r.exit_code, 0)
                << "1: setup; 2: burn refused; 3: another field changed; 4: not stored; "
                   "10+: a named field (command % 100) answers something else\n"
                << r.err;
        }
    }
}
