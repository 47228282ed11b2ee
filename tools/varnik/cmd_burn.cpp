// SPDX-License-Identifier: MIT
// Burns, server-record burns, the OEM information file and the extended
// data slot. Every burn works on the record as stored: the library's burn
// engine reloads the slot itself, so start-up is not run first.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "common/bytes.h"
#include "provisioning/burn_modes.h"
#include "record/config_files.h"
#include "record/field_table.h"

namespace varnik::tool {

// ---------------------------------------------------------------- MAC addresses

void check_mac(const uint8_t* mac, const std::string& what, bool force) {
    bool zero = true, broadcast = true;
    for (int i = 0; i < 6; ++i) {
        zero = zero && mac[i] == 0x00;
        broadcast = broadcast && mac[i] == 0xFF;
    }
    std::string why;
    if (zero)
        why = "is all zero";
    else if (broadcast)
        why = "is the broadcast address";
    else if ((mac[0] & 0x01) != 0)
        why = "is a multicast address (the lowest bit of the first octet is set)";
    if (why.empty() || force) return;
    throw UsageError(what + " " + mac_text(mac) + " " + why +
                     ": a boot loader refuses it and the board would have no usable address. Nothing was "
                     "burned; --force burns it anyway");
}

ProcessLock::ProcessLock(const std::string& path)
    : lock_(std::make_unique<record::ProcessLock>(record::LockLines{nullptr, 0, 0, 0})) {
    if (lock_->held()) return;
    // Nothing is held now, so a look at the file ends no lock: say which
    // step failed.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw Failure("cannot open the process lock file " + path);
    ::close(fd);
    throw Failure("cannot take the process lock " + path);
}

namespace {

struct BurnRecordArgs {
    std::string file;
    bool keep_mac = false;
    bool force = false;
    bool merge = false;
    bool yes = false;
    bool with_overrides = false;
};
struct Overrides {
    std::optional<std::string> oem_id, field213, field214;
};
struct FunctionFields {
    std::optional<std::string> field118, field119, field158;
};
struct ExtWriteArgs {
    std::string file, hex, text;
};
struct BurnArgs {
    BurnRecordArgs record;
    std::string value, ident, file, out;
    bool text = false, ident_text = false, force = false;
    std::optional<std::string> oem_mac, length;
    Overrides overrides;
    FunctionFields function;
    ExtWriteArgs ext;
    std::vector<std::string> pairs;
    bool pairs_yes = false, pairs_force = false;
};

constexpr const char* kOemFile = record::kOemInfoPath;
// The extension block (command 35) as the layout table has it: the tag byte,
// then record bytes 25-27 and 56-63.
constexpr size_t kExtBlockSize = record::answer_size(*record::find_field(kExtCmd));
constexpr const char* kExtGate = "/sbin/envexDate";

void put_be(Bytes& b, size_t at, uint32_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

std::string why_burn_failed(Context& ctx) {
    const int32_t kind = g_cryptotype;  // as the burn left it: reading the slot may change it
    if (!has_identity_area(ctx)) return std::string(kNoFlash) + "; nothing was burned";
    if (kind != 1 && kind != 2) {
        return "the record image slot holds no record that loads (blank or damaged), and a burn only changes "
               "a stored record. A blank board gets its first record from a server identity record "
               "('varnik activate'); a damaged one is restored from the backup copy ('varnik restore') or "
               "at start-up ('varnik start-up', or the host's next start)";
    }
    return "writing the record image slot failed (run with --verbose for the library's log)";
}

using provisioning::BurnMode;

struct Burn {
    BurnMode mode;
    Bytes data;
    std::string what;
};

// The fields the modes write, each once, as the library's mode table names
// them (modes 0 to 2 have no row and add none).
std::vector<int> fields_of(const std::vector<BurnMode>& modes) {
    std::vector<int> fields;
    for (const BurnMode mode : modes) {
        const provisioning::BurnModeRow* row = provisioning::find_burn_mode(static_cast<int>(mode));
        for (size_t k = 0; row != nullptr && k < row->field_count; ++k) {
            const int cmd = row->fields[k].command;
            if (std::find(fields.begin(), fields.end(), cmd) == fields.end()) fields.push_back(cmd);
        }
    }
    return fields;
}

// The number an option gives for the field a one-field mode burns: at most
// all ones over the field's bits in the layout table.
std::optional<uint32_t> field_value(const std::optional<std::string>& text, BurnMode mode,
                                    const std::string& what) {
    if (!text) return std::nullopt;
    const provisioning::BurnModeRow* row = provisioning::find_burn_mode(static_cast<int>(mode));
    const uint64_t max = (uint64_t{1} << record::find_field(row->fields[0].command)->run[0].width) - 1;
    return static_cast<uint32_t>(parse_number(*text, max, what));
}

// Runs the burns in order; each is persisted on its own. Afterwards the
// fields are shown: `show`, or else the fields the burns' modes write.
void run_burns(Context& ctx, const std::vector<Burn>& burns, std::vector<int> show = {}, Json extra = {}) {
    if (show.empty()) {
        std::vector<BurnMode> modes;
        for (const auto& b : burns) modes.push_back(b.mode);
        show = fields_of(modes);
    }
    ctx.open_board();
    Json done = Json::array();
    for (const auto& b : burns) {
        int rc = 0;
        unsigned char none = 0;
        const void* data = b.data.empty() ? static_cast<const void*>(&none) : b.data.data();
        quietly(ctx, [&] {
            rc = CryptoBurnHWID(static_cast<int>(b.mode), data, static_cast<int>(b.data.size()));
        });
        if (rc != 0) {
            if (!done.empty() && !ctx.json) {
                std::printf("burned %s before the failure\n", done.back()["what"].get<std::string>().c_str());
            }
            throw Failure("burning " + b.what + " failed: " + why_burn_failed(ctx));
        }
        done.push_back({{"what", b.what}, {"mode", static_cast<int>(b.mode)}});
    }
    std::vector<const FieldInfo*> list;
    for (int c : show) list.push_back(find_field(std::to_string(c)));
    auto answers = ask_all(ctx, list);
    if (ctx.json) {
        Json j = extra.is_object() ? extra : Json::object();
        j["burned"] = done;
        j["fields"] = answers_json(answers);
        print_json(j);
        return;
    }
    for (const auto& d : done) {
        std::printf("burned %s (burn mode %d)\n", d["what"].get<std::string>().c_str(), d["mode"].get<int>());
    }
    std::printf("\n");
    print_answers(ctx, answers);
}

Bytes ident_bytes(const std::string& value, bool text, const std::string& what) {
    if (!text) return parse_hex(value, 6, what);
    if (value.size() != 6) throw UsageError(what + ": '" + value + "' is not 6 characters");
    return Bytes(value.begin(), value.end());
}

std::string field_word(const FieldInfo& f) {
    return f.name != nullptr ? std::string(f.name) + " (" + std::to_string(f.cmd) + ")"
                             : std::to_string(f.cmd);
}

// The fields a JSON without a whole record leaves out. A field that only
// answers what another answers (135 and 72) is named with it.
std::vector<const FieldInfo*> missing_fields(const RecordInput& in) {
    auto named = [&](int cmd) {
        return std::any_of(in.named.begin(), in.named.end(),
                           [&](const FieldInfo* f) { return f->cmd == cmd; });
    };
    std::vector<const FieldInfo*> missing;
    for (const auto& f : all_fields()) {
        if (named(f.cmd)) continue;
        const record::Field* lf = record::find_field(f.cmd);
        if (lf != nullptr && lf->kind == record::FieldKind::kAlias && named(lf->other)) continue;
        const bool target_of_named_alias =
            std::any_of(in.named.begin(), in.named.end(), [&](const FieldInfo* n) {
                const record::Field* ln = record::find_field(n->cmd);
                return ln != nullptr && ln->kind == record::FieldKind::kAlias && ln->other == f.cmd;
            });
        if (!target_of_named_alias) missing.push_back(&f);
    }
    return missing;
}

// Fields the file lists as the OEM information file's values (show --json on
// a board with overrides) are another board's overrides, not its record.
void refuse_overridden(const RecordInput& in, const std::vector<int>& burned, const BurnRecordArgs& a) {
    if (a.with_overrides) return;
    std::string which;
    for (int c : in.overridden) {
        if (std::find(burned.begin(), burned.end(), c) == burned.end()) continue;
        const FieldInfo* f = find_field(std::to_string(c));
        which += (which.empty() ? "" : ", ") + (f != nullptr ? field_word(*f) : std::to_string(c));
    }
    if (which.empty()) return;
    throw UsageError(a.file + ": it lists field" + (which.find(',') != std::string::npos ? "s " : " ") +
                     which +
                     " under \"overridden\": the value there is the OEM information file's of the board it "
                     "was read from, not a record's. Nothing was burned; --with-overrides burns it into the "
                     "record all the same");
}

Burn record_burn(const Bytes& record, bool keep_mac) {
    return {keep_mac ? BurnMode::keep_mac : BurnMode::whole, record,
            keep_mac ? "the record, keeping the stored MAC" : "the whole record"};
}

// How a merged record is shown and burned: `what` names where the new
// values came from.
struct MergeBurn {
    std::string what;
    bool yes = false;
    bool keep_mac = false;
    bool force = false;
};

// Shows the fields the merged record changes against the stored one and,
// with yes, burns it in one rewrite (mode 1, or 0 keeping the MAC).
void burn_over_stored(Context& ctx, const Bytes& stored, const Bytes& merged, const MergeBurn& m) {
    const auto before = answers_for(ctx, stored);
    const auto after = answers_for(ctx, merged);
    Json changes = Json::array();
    std::vector<size_t> changed;
    for (size_t i = 0; i < before.size(); ++i) {
        if (value_json(before[i]) == value_json(after[i])) continue;
        changed.push_back(i);
        const FieldInfo& f = *before[i].field;
        changes.push_back({{"cmd", f.cmd},
                           {"name", f.name != nullptr ? Json(f.name) : Json(nullptr)},
                           {"from", value_json(before[i])},
                           {"to", value_json(after[i])}});
    }
    const bool burn = m.yes && !changed.empty();
    if (!ctx.json) {
        if (changed.empty()) {
            std::printf("%s changes nothing in the stored record; nothing burned\n", m.what.c_str());
            return;
        }
        std::printf("%s over the stored record changes:\n", m.what.c_str());
        std::printf("%4s  %-48s %s\n", "CMD", "FIELD", "STORED -> NEW");
        for (size_t i : changed) {
            std::printf("%4d  %-48s %s -> %s\n", before[i].field->cmd, field_label(*before[i].field).c_str(),
                        value_text(before[i]).c_str(), value_text(after[i]).c_str());
        }
        if (!burn) {
            std::printf("\nnothing burned; --yes burns it\n");
            return;
        }
        std::printf("\n");
    } else if (!burn) {
        print_json({{"changes", changes}, {"burned", Json::array()}});
        return;
    }
    if (!m.keep_mac && stored != merged) {
        check_mac(merged.data() + record::kMacOffset, m.what + ": the record's MAC address", m.force);
    }
    run_burns(ctx, {record_burn(merged, m.keep_mac)}, kHeadlineFields, {{"changes", changes}});
}

void cmd_burn_record(Context& ctx, const BurnRecordArgs& a) {
    const Bytes file = read_file(a.file);
    if (!a.merge) {
        if (a.yes) throw UsageError("--yes goes with --merge (a whole record is burned without asking)");
        RecordInput in = read_record_input(ctx, file, a.file, nullptr);
        if (!in.whole) {
            auto missing = missing_fields(in);
            if (!missing.empty()) {
                std::string list;
                for (const FieldInfo* f : missing) list += (list.empty() ? "" : ", ") + field_word(*f);
                throw UsageError(a.file + ": names " + std::to_string(all_fields().size() - missing.size()) +
                                 " of the " + std::to_string(all_fields().size()) +
                                 " fields and gives no whole \"record\", so the rest would be burned as 0. "
                                 "Missing: " +
                                 list +
                                 ". Nothing was burned; give every field or a \"record\", or --merge to lay "
                                 "the named fields over the stored record");
            }
        }
        std::vector<int> every;
        for (const auto& f : all_fields()) every.push_back(f.cmd);
        refuse_overridden(in, every, a);
        if (!a.keep_mac)
            check_mac(in.record.data() + record::kMacOffset, a.file + ": the record's MAC address", a.force);
        run_burns(ctx, {record_burn(in.record, a.keep_mac)}, kHeadlineFields);
        return;
    }

    // --merge: the named fields over the record as stored; the difference is
    // shown, and burned only with --yes.
    ctx.open_board();
    const Bytes stored = stored_record(ctx);
    RecordInput in = read_record_input(ctx, file, a.file, &stored);
    std::vector<int> named;
    for (const FieldInfo* f : in.named) named.push_back(f->cmd);
    refuse_overridden(in, named, a);
    if (a.keep_mac) {
        const auto mac = stored.begin() + record::kMacOffset;
        std::copy(mac, mac + record::kMacSize, in.record.begin() + record::kMacOffset);
    }
    burn_over_stored(ctx, stored, in.record, {a.file, a.yes, a.keep_mac, a.force});
}

// burn FIELD=VALUE ...: the fields named over the stored record, in one
// rewrite, as burn record --merge lays a file's fields.
void cmd_burn_fields(Context& ctx, const std::vector<std::string>& pairs, bool yes, bool force) {
    Json fields = Json::object();
    std::vector<const FieldInfo*> seen;
    for (const auto& p : pairs) {
        const size_t eq = p.find('=');
        if (eq == std::string::npos) {
            throw UnknownWord("varnik burn: unknown command '" + p +
                              "' (it takes record, mac, oem-mac, ident, ext, overrides, function, clear-ext, "
                              "or FIELD=VALUE pairs)");
        }
        const std::string key = p.substr(0, eq);
        const FieldInfo* f = find_field(key);
        if (f == nullptr) {
            throw UsageError("no field '" + key +
                             "' (give a command code such as 66, or a name such as mac; "
                             "'varnik show --all' lists them). Nothing was burned");
        }
        if (std::find(seen.begin(), seen.end(), f) != seen.end()) {
            throw UsageError(field_word(*f) + " is given twice. Nothing was burned");
        }
        seen.push_back(f);
        fields[std::to_string(f->cmd)] = p.substr(eq + 1);
    }
    const std::string doc = Json{{"fields", fields}}.dump();
    const std::string what = "the fields given";
    ctx.open_board();
    const Bytes stored = stored_record(ctx);
    RecordInput in = read_record_input(ctx, Bytes(doc.begin(), doc.end()), what, &stored);
    // A MAC named is checked as burn mac checks it, whether it changes or not.
    for (const FieldInfo* f : seen) {
        if (f->cmd == kMacCmd) check_mac(in.record.data() + record::kMacOffset, "MAC address", force);
    }
    burn_over_stored(ctx, stored, in.record, {what, yes, false, force});
}

void cmd_burn_mac(Context& ctx, const std::string& mac, bool oem, bool force) {
    auto m = parse_mac(mac, oem ? "OEM MAC address" : "MAC address");
    check_mac(m.data(), oem ? "OEM MAC address" : "MAC address", force);
    run_burns(ctx,
              {{oem ? BurnMode::oem_mac : BurnMode::mac, Bytes(m.begin(), m.end()),
                oem ? "the OEM MAC address" : "the MAC address"}},
              {oem ? kOemMacCmd : kMacCmd});
}

void cmd_burn_ident(Context& ctx, const std::string& value, bool text) {
    Bytes id = ident_bytes(value, text, "identifier block");
    run_burns(ctx, {{BurnMode::ident, id, "the identifier block"}});
}

void cmd_burn_ext(Context& ctx, const std::string& ext, const std::string& ident, bool ident_text,
                  const std::optional<std::string>& oem_mac, bool force) {
    // The burn sets the extension block's first byte, the tag, itself.
    Bytes e = parse_hex(ext, kExtBlockSize - 1, "extension block (record bytes 25-27 and 56-63)");
    Bytes id = ident_bytes(ident, ident_text, "--ident");
    if (!oem_mac) {
        Bytes data(kExtBlockSize + record::kIdentSize, 0);
        std::copy(e.begin(), e.end(), data.begin() + 1);
        std::copy(id.begin(), id.end(), data.begin() + kExtBlockSize);
        run_burns(ctx, {{BurnMode::extension, data, "the extension and identifier blocks"}});
        return;
    }
    auto m = parse_mac(*oem_mac, "--oem-mac");
    check_mac(m.data(), "--oem-mac", force);
    Bytes data(record::kMacSize + kExtBlockSize + record::kIdentSize, 0);
    std::copy(m.begin(), m.end(), data.begin());
    std::copy(e.begin(), e.end(), data.begin() + record::kMacSize + 1);
    std::copy(id.begin(), id.end(), data.begin() + record::kMacSize + kExtBlockSize);
    run_burns(ctx,
              {{BurnMode::oem_mac_extension, data, "the OEM MAC address, extension and identifier blocks"}});
}

void cmd_burn_overrides(Context& ctx, const Overrides& o) {
    if (!o.oem_id && !o.field213 && !o.field214) {
        throw UsageError("burn overrides needs --oem-id, --field213 or --field214");
    }
    const auto id = field_value(o.oem_id, BurnMode::oem_id, "--oem-id");
    const auto f213 = field_value(o.field213, BurnMode::field213, "--field213");
    const auto f214 = field_value(o.field214, BurnMode::field214, "--field214");
    std::vector<Burn> burns;
    if (id && f213 && f214) {
        Bytes d(8, 0);
        put_be(d, 0, *id, 2);
        put_be(d, 2, *f213, 2);
        put_be(d, 4, *f214, 4);
        burns.push_back({BurnMode::overrides, d, "the OEM identifier and fields 213 and 214"});
    } else {
        if (id) {
            Bytes d(2, 0);
            put_be(d, 0, *id, 2);
            burns.push_back({BurnMode::oem_id, d, "the OEM identifier"});
        }
        if (f213) {
            Bytes d(2, 0);
            put_be(d, 0, *f213, 2);
            burns.push_back({BurnMode::field213, d, "field 213"});
        }
        if (f214) {
            Bytes d(4, 0);
            put_be(d, 0, *f214, 4);
            burns.push_back({BurnMode::field214, d, "field 214"});
        }
    }
    run_burns(ctx, burns, fields_of({BurnMode::overrides}));
}

void cmd_burn_function(Context& ctx, const FunctionFields& f) {
    if (!f.field118 && !f.field119 && !f.field158) {
        throw UsageError("burn function needs --field118, --field119 or --field158");
    }
    const auto a = field_value(f.field118, BurnMode::field118, "--field118 (5 bits)");
    const auto b = field_value(f.field119, BurnMode::field119, "--field119 (4 bits)");
    const auto c = field_value(f.field158, BurnMode::field158, "--field158");
    std::vector<Burn> burns;
    if (a && b) {
        burns.push_back({BurnMode::fields118_119,
                         Bytes{0, static_cast<uint8_t>(*a), static_cast<uint8_t>(*b)}, "fields 118 and 119"});
    } else if (a) {
        burns.push_back({BurnMode::field118, Bytes{0, static_cast<uint8_t>(*a)}, "field 118"});
    } else if (b) {
        burns.push_back({BurnMode::field119, Bytes{static_cast<uint8_t>(*b)}, "field 119"});
    }
    if (c) {
        Bytes d(4, 0);
        put_be(d, 0, *c, 4);
        burns.push_back({BurnMode::field158, d, "field 158"});
    }
    run_burns(ctx, burns, fields_of({BurnMode::fields118_119, BurnMode::field158}));
}

void cmd_burn_clear_ext(Context& ctx) {
    run_burns(ctx, {{BurnMode::clear_extension, {}, "zeros over the extension and identifier blocks"}});
}

void cmd_activate(Context& ctx, const std::string& file, bool force) {
    Bytes t = read_file(file);
    if (t.size() != kIdentityTransportSize && t.size() != kMacTransportSize) {
        throw UsageError(file + ": " + std::to_string(t.size()) +
                         " bytes; a server identity record is 2176 bytes, a server MAC record 128");
    }
    // The library's burns give no reasons; the same checks run here first
    // to name what is wrong before anything is burned.
    const bool identity = t.size() == kIdentityTransportSize;
    if (identity) {
        Bytes image;
        Verdict v = decode_identity_transport(ctx, t, &image);
        if (!v.ok) throw Failure(file + ": refused, nothing burned: " + v.reason);
        Bytes record;
        v = check_image(ctx, image, &record);
        if (!v.ok && v.check != "magic") {
            throw Failure(file +
                          ": refused, nothing burned: the image it carries does not decode: " + v.reason);
        }
        check_mac(record.data() + record::kMacOffset, file + ": the record's MAC address", force);
    } else {
        uint8_t mac[6], oem[6];
        Verdict v = decode_mac_transport(ctx, t, mac, oem);
        if (!v.ok) throw Failure(file + ": refused, nothing burned: " + v.reason);
        check_mac(mac, file + ": the MAC address", force);
        check_mac(oem, file + ": the OEM MAC address", force);
    }
    ctx.open_board();
    int rc = 0;
    quietly(ctx, [&] {
        rc = identity ? CryptoBurnHWIDActivation(t.data(), static_cast<int>(t.size()))
                      : CryptoBurnMacActivation(t.data(), static_cast<int>(t.size()));
    });
    if (rc != 0) {
        throw Failure(std::string("burning the server ") + (identity ? "identity" : "MAC") +
                      " record failed: " + why_burn_failed(ctx));
    }
    std::vector<const FieldInfo*> list;
    for (int c : identity ? kHeadlineFields : std::vector<int>{kMacCmd, kOemMacCmd}) {
        list.push_back(find_field(std::to_string(c)));
    }
    auto answers = ask_all(ctx, list);
    if (ctx.json) {
        print_json({{"burned", identity ? "identity" : "mac"}, {"fields", answers_json(answers)}});
        return;
    }
    std::printf("burned the server %s record %s\n\n", identity ? "identity" : "MAC", file.c_str());
    print_answers(ctx, answers);
}

// ---------------------------------------------------------------- OEM information file

namespace {

struct OemValues {
    bool present = false;
    uint32_t oem_id = 0, field213 = 0, field214 = 0;
};

OemValues read_oem(Context& ctx) {
    OemValues v;
    uint8_t buf[kRecordSize];
    int rc = 0;
    quietly(ctx, [&] { rc = CryptoGetDevInfo(buf); });
    const bool exists = file_exists(ctx.path(kOemFile));
    if (rc != 0 && exists) {
        throw Failure("the OEM information file " + std::string(kOemFile) +
                      " exists but cannot be read whole");
    }
    if (rc == 0) {
        v.present = true;
        v.oem_id = bytes::load_le16(buf + record::kOemIdOffset);
        v.field213 = bytes::load_le16(buf + record::kField213Offset);
        v.field214 = bytes::load_le32(buf + record::kField214Offset);
    }
    return v;
}

void print_oem(const Context& ctx, const OemValues& v, const char* head) {
    if (ctx.json) {
        print_json({{"present", v.present},
                    {"oem_id", v.oem_id},
                    {"field213", v.field213},
                    {"field214", v.field214}});
        return;
    }
    std::printf("%s\n", head);
    if (!v.present) {
        std::printf("  no OEM information file: the record's own values stand\n");
        return;
    }
    auto line = [](const char* name, uint32_t value) {
        std::printf(
            "  %-16s %s\n", name,
            value == 0 ? "0 (no override)" : (std::to_string(value) + " (" + hex32(value) + ")").c_str());
    };
    line("OEM identifier", v.oem_id);
    line("field 213", v.field213);
    line("field 214", v.field214);
    std::printf("  (non-zero values replace fields 212-214 of the working copy at start-up)\n");
}

}  // namespace

void cmd_oem_show(Context& ctx) {
    ctx.open_board();
    print_oem(ctx, read_oem(ctx), "OEM information file (overrides laid over the record at start-up):");
}

void cmd_oem_set(Context& ctx, const Overrides& o) {
    if (!o.oem_id && !o.field213 && !o.field214)
        throw UsageError("oem set needs --oem-id, --field213 or --field214");
    const auto id = field_value(o.oem_id, BurnMode::oem_id, "--oem-id");
    const auto f213 = field_value(o.field213, BurnMode::field213, "--field213");
    const auto f214 = field_value(o.field214, BurnMode::field214, "--field214");
    ctx.open_board();
    OemValues now = read_oem(ctx);
    OemValues want = now;
    if (id) want.oem_id = *id;
    if (f213) want.field213 = *f213;
    if (f214) want.field214 = *f214;
    // The file takes 213 alone, 214 alone, or 212 with 213 (clearing 214);
    // the OEM identifier alone it refuses.
    std::vector<std::pair<int, Bytes>> steps;
    if (want.oem_id != now.oem_id) {
        Bytes v(4, 0);
        put_be(v, 0, want.oem_id, 2);
        put_be(v, 2, want.field213, 2);
        steps.push_back({4, v});
        if (want.field214 != 0) {
            Bytes w(4, 0);
            put_be(w, 0, want.field214, 4);
            steps.push_back({3, w});
        }
    } else {
        if (want.field213 != now.field213) {
            Bytes v(4, 0);
            put_be(v, 0, want.field213, 2);
            steps.push_back({2, v});
        }
        if (want.field214 != now.field214) {
            Bytes v(4, 0);
            put_be(v, 0, want.field214, 4);
            steps.push_back({3, v});
        }
    }
    for (const auto& [kind, value] : steps) {
        int rc = 0;
        // clang 14 cannot capture structured bindings: the lambda captures named copies.
        const int k = kind;
        const Bytes& v = value;
        quietly(ctx, [&rc, k, &v] { rc = CryptoBurnOEMInfo(k, v.data(), static_cast<int>(v.size())); });
        if (rc != 0) {
            throw Failure(
                "the OEM information file could not be rewritten (it may be gone now; run with --verbose)");
        }
    }
    print_oem(ctx, read_oem(ctx), "OEM information file now (takes effect at the next start-up):");
}

// ---------------------------------------------------------------- extended data slot

namespace {

void require_ext_gate(const Context& ctx) {
    if (!file_exists(ctx.path(kExtGate))) {
        throw Failure(std::string("this board has no extended data slot (no ") + kExtGate + ")");
    }
}

}  // namespace

void cmd_ext_read(Context& ctx, const std::optional<std::string>& length, const std::string& out) {
    size_t len = length ? parse_number(*length, kExtPayloadMax, "--length") : kExtPayloadMax;
    ctx.open_board();
    require_ext_gate(ctx);
    Bytes buf(len > 0 ? len : 1, 0);
    int rc = 0;
    quietly(ctx, [&] { rc = GetHWIDExDateFromFlash(buf.data(), static_cast<int>(len)); });
    if (rc != 0) {
        throw Failure(
            "the extended data slot cannot be read, or its CRC does not match (a blank or damaged slot)");
    }
    buf.resize(len);
    if (!out.empty()) write_file(out, buf);
    if (ctx.json) {
        print_json({{"length", len}, {"data", hex(buf, '\0')}});
        return;
    }
    if (!out.empty()) {
        std::printf("wrote %zu bytes of the extended data slot to %s\n", len, out.c_str());
        return;
    }
    for (size_t i = 0; i < len; i += 16) {
        std::printf("%04zx  %s\n", i, hex(buf.data() + i, std::min<size_t>(16, len - i), ' ').c_str());
    }
}

void cmd_ext_write(Context& ctx, const ExtWriteArgs& a) {
    int sources = !a.file.empty() + !a.hex.empty() + !a.text.empty();
    if (sources != 1) throw UsageError("ext write takes exactly one of FILE, --hex or --text");
    Bytes data = !a.file.empty()  ? read_file(a.file)
                 : !a.hex.empty() ? parse_hex(a.hex, 0, "--hex")
                                  : Bytes(a.text.begin(), a.text.end());
    if (data.size() > kExtPayloadMax) {
        throw UsageError("the extended data slot holds at most 892 bytes; " + std::to_string(data.size()) +
                         " were given");
    }
    ctx.open_board();
    require_ext_gate(ctx);
    int rc = 0;
    {
        ProcessLock lock(ctx.path(kLockFile));
        const unsigned char none = 0;
        const unsigned char* p = data.empty() ? &none : data.data();
        quietly(ctx, [&] { rc = SetHWIDExDateToFlash(p, static_cast<int>(data.size())); });
    }
    if (rc != 0)
        throw Failure("writing the extended data slot failed (run with --verbose for the library's log)");
    if (ctx.json)
        print_json({{"written", data.size()}});
    else
        std::printf("wrote %zu bytes to the extended data slot\n", data.size());
}

constexpr const char* kForceHelp = "burn a MAC address that a boot loader would refuse";

// burn record FILE.
void add_burn_record(Cli& cli, CLI::App* burn, const std::shared_ptr<BurnArgs>& a) {
    Context& ctx = cli.ctx;
    const char* force_help = kForceHelp;
    auto* b_rec = burn->add_subcommand("record", "the whole record from FILE (128 bytes or JSON)");
    b_rec->add_option("FILE", a->record.file, "record file")->required();
    b_rec->add_flag("--keep-mac", a->record.keep_mac, "keep the MAC address stored on the board");
    b_rec->add_flag("--force", a->record.force, force_help);
    b_rec->add_flag("--merge", a->record.merge,
                    "lay the fields FILE names over the stored record; show the difference");
    b_rec->add_flag("--yes", a->record.yes, "with --merge: burn the difference shown");
    b_rec->add_flag("--with-overrides", a->record.with_overrides,
                    "burn fields FILE lists under \"overridden\" (another board's OEM file values)");
    b_rec->footer(
        "FILE is 128 raw bytes or JSON. JSON must give the whole record: a \"record\", or every field\n"
        "in \"fields\"; a partial one is refused unless --merge lays its fields over the stored record\n"
        "(shown; burned with --yes). Fields listed under \"overridden\" (show --json on a board with an\n"
        "OEM information file) are refused unless --with-overrides.");
    cli.on(b_rec, [&ctx, a] { cmd_burn_record(ctx, a->record); });
}

// burn mac, oem-mac, ident, ext, overrides, function, clear-ext.
void add_burn_fields(Cli& cli, CLI::App* burn, const std::shared_ptr<BurnArgs>& a) {
    Context& ctx = cli.ctx;
    const char* force_help = kForceHelp;
    auto* b_mac = burn->add_subcommand("mac", "the MAC address, e.g. 02:11:22:33:44:55");
    b_mac->add_option("MAC", a->value, "six octets")->required();
    b_mac->add_flag("--force", a->force, force_help);
    cli.on(b_mac, [&ctx, a] { cmd_burn_mac(ctx, a->value, false, a->force); });
    auto* b_oem = burn->add_subcommand("oem-mac", "the OEM MAC address");
    b_oem->add_option("MAC", a->value, "six octets")->required();
    b_oem->add_flag("--force", a->force, force_help);
    cli.on(b_oem, [&ctx, a] { cmd_burn_mac(ctx, a->value, true, a->force); });
    auto* b_id = burn->add_subcommand("ident", "the identifier block (6 bytes)");
    b_id->add_option("BYTES", a->value, "six bytes in hex (44:45:4d:4f:30:31), or text with --text")
        ->required();
    b_id->add_flag("--text", a->text, "BYTES is 6 characters of text");
    cli.on(b_id, [&ctx, a] { cmd_burn_ident(ctx, a->value, a->text); });
    auto* b_ext = burn->add_subcommand("ext", "the extension block with the identifier block (and OEM MAC)");
    b_ext->add_option("BYTES", a->value, "11 bytes in hex: record bytes 25-27 and 56-63")->required();
    b_ext->add_option("--ident", a->ident, "the identifier block burned with it")->required();
    b_ext->add_flag("--ident-text", a->ident_text, "--ident is 6 characters of text");
    b_ext->add_option("--oem-mac", a->oem_mac, "also burn this OEM MAC address");
    b_ext->add_flag("--force", a->force, force_help);
    cli.on(b_ext, [&ctx, a] { cmd_burn_ext(ctx, a->value, a->ident, a->ident_text, a->oem_mac, a->force); });
    auto* b_ov = burn->add_subcommand("overrides", "the OEM identifier and fields 213, 214 in the record");
    b_ov->add_option("--oem-id", a->overrides.oem_id, "field 212, 16 bits");
    b_ov->add_option("--field213", a->overrides.field213, "16 bits");
    b_ov->add_option("--field214", a->overrides.field214, "32 bits");
    cli.on(b_ov, [&ctx, a] { cmd_burn_overrides(ctx, a->overrides); });
    auto* b_fn = burn->add_subcommand("function", "the function fields 118, 119 and 158");
    b_fn->add_option("--field118", a->function.field118, "5 bits");
    b_fn->add_option("--field119", a->function.field119, "4 bits");
    b_fn->add_option("--field158", a->function.field158, "32 bits");
    cli.on(b_fn, [&ctx, a] { cmd_burn_function(ctx, a->function); });
    auto* b_clr = burn->add_subcommand("clear-ext", "zero the extension and identifier blocks");
    cli.on(b_clr, [&ctx] { cmd_burn_clear_ext(ctx); });
}

void add_burns(Cli& cli) {
    Context& ctx = cli.ctx;
    auto a = std::make_shared<BurnArgs>();
    auto* burn =
        cli.app.add_subcommand("burn", "burn the record or single fields into the record image slot");
    // Either a subcommand or FIELD=VALUE pairs.
    burn->require_subcommand(0, 1);
    burn->add_option("FIELD=VALUE", a->pairs,
                     "fields to burn in one rewrite, e.g. model=66 mac=02:11:22:33:44:55")
        ->type_name("FIELD=VALUE");
    complete_with(burn, field_names("="));
    burn->add_flag("--yes", a->pairs_yes, "with FIELD=VALUE: burn the difference shown");
    burn->add_flag("--force", a->pairs_force, "with FIELD=VALUE: " + std::string(kForceHelp));
    // The subcommand's callback runs before this one: it stays the choice.
    auto& chosen = cli.action;
    burn->callback([&chosen, &ctx, a, burn] {
        if (!burn->get_subcommands().empty()) return;
        chosen = [&ctx, a] {
            if (a->pairs.empty())
                throw UsageError("burn: give a subcommand (see --help) or FIELD=VALUE pairs");
            cmd_burn_fields(ctx, a->pairs, a->pairs_yes, a->pairs_force);
        };
    });
    burn->footer(
        "A burn changes the record as stored: the library reloads the slot first, so no start-up is\n"
        "needed before it; on a board whose slot holds no loadable record a burn fails (a blank\n"
        "board gets its first record from 'varnik activate', a damaged one from 'varnik restore').\n"
        "MAC addresses are checked as boot loaders check them (not zero, multicast or broadcast);\n"
        "--force burns one anyway.");
    add_burn_record(cli, burn, a);
    add_burn_fields(cli, burn, a);

    auto* act =
        cli.app.add_subcommand("activate", "burn a server record: identity (2176 bytes) or MAC (128 bytes)");
    act->add_option("FILE", a->file, "server transport record")->required();
    act->add_flag("--force", a->force, kForceHelp);
    cli.on(act, [&ctx, a] { cmd_activate(ctx, a->file, a->force); });
}

void add_oem_ext(Cli& cli) {
    Context& ctx = cli.ctx;
    auto a = std::make_shared<BurnArgs>();
    auto* oem = cli.app.add_subcommand("oem", "the OEM information file (overrides of fields 212-214)");
    oem->require_subcommand(1);
    cli.on(oem->add_subcommand("show", "the override values"), [&ctx] { cmd_oem_show(ctx); });
    auto* o_set = oem->add_subcommand("set", "change override values (0 removes one)");
    o_set->add_option("--oem-id", a->overrides.oem_id, "field 212, 16 bits");
    o_set->add_option("--field213", a->overrides.field213, "16 bits");
    o_set->add_option("--field214", a->overrides.field214, "32 bits");
    cli.on(o_set, [&ctx, a] { cmd_oem_set(ctx, a->overrides); });

    auto* ext = cli.app.add_subcommand("ext", "the extended data slot (up to 892 bytes of board data)");
    ext->require_subcommand(1);
    auto* e_rd = ext->add_subcommand("read", "print the slot's bytes");
    e_rd->add_option("--length", a->length, "bytes to read (0-892, default 892)");
    e_rd->add_option("-o,--output", a->out, "write the bytes to this file");
    cli.on(e_rd, [&ctx, a] { cmd_ext_read(ctx, a->length, a->out); });
    auto* e_wr = ext->add_subcommand("write", "store bytes from FILE, --hex or --text");
    e_wr->add_option("FILE", a->ext.file, "file of at most 892 bytes");
    e_wr->add_option("--hex", a->ext.hex, "bytes in hex");
    e_wr->add_option("--text", a->ext.text, "text");
    cli.on(e_wr, [&ctx, a] { cmd_ext_write(ctx, a->ext); });
}

const CommandTable burn_table(30, add_burns);
const CommandTable oem_ext_table(50, add_oem_ext);

}  // namespace

}  // namespace varnik::tool
