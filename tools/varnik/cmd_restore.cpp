// SPDX-License-Identifier: MIT
// restore: the backup copy's record back into a record image slot that does
// not load, on request. Without --yes it shows what it would write and writes
// nothing; with --yes it writes through the library's slot writer (which
// keeps a redo copy, so a cut write is completed at the next start-up).
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "maintenance/health_check.h"

namespace varnik::tool {

namespace {

struct RestoreArgs {
    bool yes = false;
    bool force = false;
};

bool mac_blank(const uint8_t* mac) {
    bool zero = true, ones = true;
    for (int i = 0; i < 6; ++i) {
        zero = zero && mac[i] == 0;
        ones = ones && mac[i] == 0xFF;
    }
    return zero || ones;
}

struct SlotState {
    std::string state;  // "loads", "damaged" or "blank" (erased or all zero)
    std::string reason;
    Bytes record;                   // when it loads
    std::vector<std::string> macs;  // the MAC copies that can be read
    std::vector<std::array<uint8_t, 6>> mac_bytes;
};

SlotState look_at_slot(Context& ctx) {
    SlotState s;
    Bytes slot = read_slot(ctx);
    Verdict v = check_image(ctx, slot, &s.record);
    if (v.ok) {
        s.state = "loads";
        std::array<uint8_t, 6> m;
        std::memcpy(m.data(), s.record.data() + record::kMacOffset, 6);
        s.mac_bytes.push_back(m);
    } else {
        s.state = slot_blank(slot) ? "blank" : "damaged";
        s.reason = v.reason;
        s.record.clear();
        if (s.state == "damaged") {
            // The data copy and quarter 0's OR copy, unchecked, as the
            // health check compares them with the backup's MAC.
            std::array<uint8_t, 6> m1, m2;
            quietly(ctx, [&] {
                CryptoDirectGetMac(slot.data(), m1.data());
                CryptoDirectGetMac2(slot.data(), m2.data());
            });
            for (const auto& m : {m1, m2}) {
                if (!mac_blank(m.data())) s.mac_bytes.push_back(m);
            }
        }
    }
    for (const auto& m : s.mac_bytes) s.macs.push_back(mac_text(m.data()));
    return s;
}

std::vector<Answer> answers_for(const Context& ctx, const Bytes& record, const std::vector<int>& codes) {
    WorkingCopyKeeper keep;
    std::vector<Answer> answers;
    quietly(ctx, [&] {
        use_record(record.data());
        for (int c : codes) answers.push_back(ask(*find_field(std::to_string(c))));
    });
    return answers;
}

struct Plan {
    SlotState slot;
    std::string backup;  // its board path
    Bytes record;        // the backup copy's record
    std::vector<std::string> refusals;
    bool same_record = false;  // the slot already holds it
};

// What a restore would write, and why it would be refused; Failure when
// there is no slot to write or no backup copy to write from.
Plan make_plan(Context& ctx, bool force) {
    Plan p;
    try {
        p.slot = look_at_slot(ctx);
    } catch (const Failure&) {
        throw Failure(
            "no flash with the identity area was found (or its device cannot be read): nothing "
            "to restore into");
    }
    p.backup = backup_path();
    if (!file_exists(ctx.path(p.backup)))
        throw Failure("there is no backup copy (" + p.backup + "): nothing to restore from");
    Bytes file = read_file(ctx.path(p.backup));
    if (file.size() != kImageSize) {
        throw Failure("the backup copy " + p.backup + " holds " + std::to_string(file.size()) +
                      " bytes, not a record image: nothing to restore from");
    }
    Verdict bv = check_image(ctx, from_backup(file), &p.record);
    if (!bv.ok && bv.check != "magic") {
        throw Failure("the backup copy " + p.backup + " does not decode (" + bv.reason +
                      "): nothing to restore from");
    }
    const uint8_t* bmac = p.record.data() + record::kMacOffset;
    if (p.slot.state == "loads") {
        p.refusals.push_back("the record image slot holds a record that loads (MAC " + p.slot.macs[0] +
                             "): there is nothing to restore");
    }
    if (!p.slot.mac_bytes.empty()) {
        bool same = false;
        for (const auto& m : p.slot.mac_bytes) same = same || std::memcmp(m.data(), bmac, 6) == 0;
        if (!same) {
            std::string theirs;
            for (const auto& m : p.slot.macs) theirs += (theirs.empty() ? "" : " and ") + m;
            p.refusals.push_back("the backup copy carries MAC " + mac_text(bmac) + ", the slot " + theirs +
                                 ": the backup belongs to another board");
        }
    }
    if (mac_blank(bmac)) p.refusals.push_back("the backup copy carries no MAC (" + mac_text(bmac) + ")");
    if (std::memcmp(bmac, maintenance::kPlaceholderMac, 6) == 0)
        p.refusals.push_back("the backup copy carries the factory placeholder MAC " + mac_text(bmac));
    if (!p.refusals.empty() && !force) {
        std::string msg = "restore refused, nothing written: ";
        for (size_t i = 0; i < p.refusals.size(); ++i) msg += (i > 0 ? "; " : "") + p.refusals[i];
        throw Failure(msg + " (--force writes the backup copy's record all the same)");
    }
    p.same_record = p.slot.state == "loads" && p.slot.record == p.record;
    return p;
}

// Writes the plan's record under the process lock, looking at the slot again
// under it, so that no burn of another process comes between; p becomes the
// plan made under the lock. Returns whether the slot was written.
bool write_planned(Context& ctx, const RestoreArgs& a, Plan& p) {
    ProcessLock lock(ctx.path(kLockFile));
    const Bytes planned = p.record;
    p = make_plan(ctx, a.force);
    if (p.record != planned) throw Failure("the backup copy changed meanwhile; nothing written");
    if (p.same_record) return false;
    int rc = 0;
    quietly(ctx, [&] { rc = SetHWIDToKQmtd(p.record.data(), static_cast<uint32_t>(kRecordSize)); });
    if (rc != 0) {
        throw Failure("writing the record image slot failed (run with --verbose for the library's log)");
    }
    SlotState after = look_at_slot(ctx);
    if (after.state != "loads" || after.record != p.record) {
        throw Failure("the record image slot was written but does not read back as the backup's record");
    }
    return true;
}

void report_restore(const Context& ctx, const Plan& p, bool written) {
    const SlotState& slot = p.slot;
    const uint8_t* bmac = p.record.data() + record::kMacOffset;
    auto answers = answers_for(ctx, p.record, kHeadlineFields);
    if (ctx.json) {
        Json s{{"state", slot.state}, {"macs", slot.macs}};
        if (!slot.reason.empty()) s["reason"] = slot.reason;
        print_json({{"slot", s},
                    {"backup", {{"path", p.backup}, {"mac", mac_text(bmac)}}},
                    {"refusals_overridden", p.refusals},
                    {"record", hex(p.record, '\0')},
                    {"fields", answers_json(answers)},
                    {"written", written}});
        return;
    }
    std::printf("record image slot: %s\n",
                slot.state == "loads"   ? ("holds a record that loads (MAC " + slot.macs[0] + ")").c_str()
                : slot.state == "blank" ? "blank: no record image"
                                        : ("damaged: " + slot.reason).c_str());
    std::printf("backup copy %s: decodes, MAC %s\n", p.backup.c_str(), mac_text(bmac).c_str());
    for (const auto& r : p.refusals) std::printf("forced past: %s\n", r.c_str());
    std::printf("\nthe record %s:\n\n", written         ? "written into the slot"
                                        : p.same_record ? "already in the slot"
                                                        : "to write");
    print_answers(ctx, answers);
    if (p.same_record) {
        std::printf("\nthe slot already holds the backup copy's record: nothing written\n");
    } else if (!written) {
        std::printf("\nnothing written: 'varnik restore --yes' writes it\n");
    } else {
        std::printf(
            "\nrestored. Restart the board so that the host loads the record (or run 'varnik start-up')\n");
    }
}

void cmd_restore(Context& ctx, const RestoreArgs& a) {
    ctx.open_board();
    Plan p = make_plan(ctx, a.force);
    const bool written = a.yes && !p.same_record && write_planned(ctx, a, p);
    report_restore(ctx, p, written);
}

void add_restore(Cli& cli) {
    Context& ctx = cli.ctx;
    auto a = std::make_shared<RestoreArgs>();
    auto* c = cli.app.add_subcommand(
        "restore", "write the backup copy's record into a slot that does not load (shows it first)");
    c->add_flag("-y,--yes", a->yes, "write it (without: show what would be written, write nothing)");
    c->add_flag("--force", a->force,
                "write even over a slot that loads, or a backup whose MAC is not the slot's");
    c->footer(
        "Without --yes, restore shows the slot's state and the backup copy's record and writes\n"
        "nothing. It refuses (exit 1) when the slot holds a record that loads, when the slot's MAC\n"
        "copies disagree with the backup's MAC (the backup is another board's), and when the backup\n"
        "carries no MAC or the placeholder MAC; --force writes all the same.");
    cli.on(c, [&ctx, a] { cmd_restore(ctx, *a); });
}

const CommandTable restore_table(20, add_restore);

}  // namespace

}  // namespace varnik::tool
