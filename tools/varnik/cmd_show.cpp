// SPDX-License-Identifier: MIT
// show and get: they only read. The record comes from the slot through the
// library's slot reader, and the OEM overrides are laid over it as start-up
// lays them over the working copy; start-up itself never runs here (it may
// rewrite the slot, migrate a MAC and restart the board: `varnik start-up`).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "record/layout.h"

namespace varnik::tool {

Bytes stored_record(Context& ctx) {
    const Bytes slot = read_slot(ctx);  // Failure: no flash with the identity area
    Bytes record;
    Verdict v = check_image(ctx, slot, &record);
    if (v.ok) return record;
    if (slot_blank(slot) || (slot[0] != codec::kMagic0 || slot[1] != codec::kMagic1)) {
        throw Failure(
            "no record is stored: the record image slot holds no record image" +
            std::string(slot_blank(slot) ? " (it is erased)" : "") +
            ". A new board gets its first record from a server identity record ('varnik activate')");
    }
    throw Failure("the record image slot holds a damaged record that does not load: " + v.reason +
                  ". Nothing was changed. 'varnik restore' shows what the backup copy would put back, "
                  "'varnik image repair --slot' what a repair would restore; 'varnik start-up' repairs it "
                  "as the host's start does (and asks for a restart)");
}

namespace {

struct ShowArgs {
    Source src;
    bool all = false;
    std::vector<std::string> keys;
    bool bare = false;
};

struct Loaded {
    std::string source;  // words for the header line
    int32_t kind = -1;
    bool image = false;
    std::vector<std::string> notes;
    std::vector<int> overridden;  // fields the OEM information file replaced
};

uint32_t le(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
    return v;
}

// The non-zero values of the OEM information file over the working copy,
// as start-up lays them; the stored copy stays as read.
std::vector<int> lay_overrides(const Context& ctx) {
    uint8_t oem[kRecordSize];
    int rc = 0;
    quietly(ctx, [&] { rc = CryptoGetDevInfo(oem); });
    std::vector<int> done;
    if (rc != 0) return done;
    uint8_t w[kRecordSize];
    std::memcpy(w, g_dvr_hwinfo.bytes, kRecordSize);
    struct Override {
        int cmd;
        size_t at, n;
    };
    for (const Override& o :
         {Override{212, record::kOemIdOffset, 2}, Override{213, record::kField213Offset, 2},
          Override{214, record::kField214Offset, 4}}) {
        if (le(oem + o.at, o.n) == 0) continue;
        std::memcpy(w + o.at, oem + o.at, o.n);
        done.push_back(o.cmd);
    }
    use_record(w);
    return done;
}

// The stored record with the library's state set as a load from flash sets
// it (storage kind flash, the working copy), for the summaries.
void load_stored(Context& ctx) {
    Bytes record = stored_record(ctx);
    HWID_INFO info;
    std::memset(&info, 0, sizeof info);
    std::memcpy(info.hwinfo.bytes, record.data(), kRecordSize);
    info.cryptotype = 2;
    CryptoSetHWIDInfo(&info);
    use_record(record.data());
}

// Brings the working copy to what is to be shown: the record of an image
// file, or the board's stored record with the OEM overrides laid over it.
Loaded load(Context& ctx, const Source& src) {
    Loaded l;
    if (!src.image.empty()) {
        answer_from_record_only();
        Bytes file = read_file(src.image);
        if (file.size() != kImageSize) {
            throw UsageError(src.image + ": " + std::to_string(file.size()) +
                             " bytes; a record image is 1024");
        }
        Bytes image = src.backup ? from_backup(file) : file;
        Bytes record;
        Verdict v = check_image(ctx, image, &record);
        if (!v.ok && v.check != "magic")
            throw Failure(src.image + ": the image does not decode: " + v.reason);
        if (!v.ok) l.notes.push_back(v.reason);
        use_record(record.data());
        // Summaries answer as the board would with this record loaded from flash.
        HWID_INFO info;
        std::memset(&info, 0, sizeof info);
        std::memcpy(info.hwinfo.bytes, record.data(), kRecordSize);
        info.cryptotype = 2;
        CryptoSetHWIDInfo(&info);
        l.source = (src.backup ? "backup copy " : "record image ") + src.image;
        l.kind = 2;
        l.image = true;
        return l;
    }
    ctx.open_board();
    l.source = ctx.on_sim() ? "simulated board " + ctx.board_dir : "this board";
    load_stored(ctx);
    l.overridden = lay_overrides(ctx);
    l.kind = g_cryptotype;
    return l;
}

// The note on the fields of `asked` that the OEM information file replaces.
void note_overrides(Loaded& l, const std::vector<const FieldInfo*>& asked) {
    std::vector<int> which;
    for (int c : l.overridden) {
        if (std::any_of(asked.begin(), asked.end(), [c](const FieldInfo* f) { return f->cmd == c; }))
            which.push_back(c);
    }
    if (which.empty()) return;
    std::string list;
    for (int c : which) list += (list.empty() ? "" : ", ") + std::to_string(c);
    l.notes.push_back("the OEM information file overrides field" +
                      std::string(which.size() > 1 ? "s " : " ") + list +
                      " (the stored record holds other values)");
}

void output(const Context& ctx, const Loaded& l, const std::vector<Answer>& answers, bool with_summaries) {
    if (ctx.json) {
        Json j;
        j["source"] = l.source;
        j["storage"] = {{"kind", l.kind}, {"name", l.image ? "image file" : storage_kind_name(l.kind)}};
        if (!l.notes.empty()) j["notes"] = l.notes;
        if (!l.image) j["overridden"] = l.overridden;
        j["fields"] = answers_json(answers);
        if (with_summaries) {
            // The working copy, as the fields answer; the record as stored
            // besides it when the OEM information file overrides fields.
            j["record"] = hex(g_dvr_hwinfo.bytes, kRecordSize, '\0');
            if (!l.overridden.empty()) j["stored_record"] = hex(g_hwid.bytes, kRecordSize, '\0');
            j["summaries"] = summaries_json(ctx);
        }
        print_json(j);
        return;
    }
    for (const auto& n : l.notes) (void)std::fprintf(stderr, "varnik: note: %s\n", n.c_str());
    if (ctx.kv) {
        // Lines a shell reads: the storage kind as one more, nothing else.
        if (with_summaries) std::printf("storage_kind=%d\n", l.image ? 0 : l.kind);
        print_answers(ctx, answers);
        return;
    }
    if (with_summaries) {
        std::printf("%s\nstorage kind: %s\n\n", l.source.c_str(),
                    l.image ? "image file"
                            : (std::to_string(l.kind) + " (" + storage_kind_name(l.kind) + ")").c_str());
    }
    print_answers(ctx, answers);
    if (with_summaries) print_summaries(ctx);
}

bool is_zero(const Answer& a) {
    if (a.field->bytes == 0) return a.number == 0;
    for (uint8_t b : a.bytes) {
        if (b != 0) return false;
    }
    return true;
}

void cmd_show(Context& ctx, const ShowArgs& a) {
    Loaded l = load(ctx, a.src);
    note_overrides(l, every_field());
    std::vector<Answer> shown;
    for (auto& ans : ask_all(ctx, every_field())) {
        if (a.all || ans.field->name != nullptr || !is_zero(ans)) shown.push_back(std::move(ans));
    }
    output(ctx, l, shown, true);
}

void cmd_get(Context& ctx, const ShowArgs& a) {
    if (a.bare && (ctx.json || ctx.kv)) throw UsageError("get: give one of -n, --json and --kv");
    std::vector<const FieldInfo*> list;
    for (const auto& k : a.keys) {
        const FieldInfo* f = find_field(k);
        if (f == nullptr) {
            throw UsageError("no field '" + k +
                             "' (give a command code such as 66, or a name such as mac; "
                             "'varnik show --all' lists them)");
        }
        list.push_back(f);
    }
    Loaded l = load(ctx, a.src);
    note_overrides(l, list);  // only for the fields asked
    auto answers = ask_all(ctx, list);
    if (a.bare) {
        for (const auto& n : l.notes) (void)std::fprintf(stderr, "varnik: note: %s\n", n.c_str());
        for (const auto& ans : answers) std::printf("%s\n", bare_value(ans).c_str());
        return;
    }
    output(ctx, l, answers, false);
}

void add_image_source(CLI::App* c, ShowArgs& a) {
    c->add_option("--image", a.src.image, "read the record from an image file instead of the board")
        ->type_name("FILE");
    c->add_flag("--backup", a.src.backup, "the --image file is a backup copy");
}

void add_show_get(Cli& cli) {
    Context& ctx = cli.ctx;
    auto a = std::make_shared<ShowArgs>();
    auto* show = cli.app.add_subcommand(
        "show", "the stored record: named and non-zero fields, the storage kind, the three summaries");
    add_image_source(show, *a);
    show->add_flag("--all", a->all, "every capability field (118 commands), zero or not");
    cli.on(show, [&ctx, a] { cmd_show(ctx, *a); });

    auto* get = cli.app.add_subcommand("get", "single fields by command code (66), field66 or name (mac)");
    get->add_option("FIELD", a->keys, "fields to answer")->required();
    complete_with(get, field_names());
    get->add_flag("-n,--value-only", a->bare, "print the bare values, one a line, for scripts");
    add_image_source(get, *a);
    cli.on(get, [&ctx, a] { cmd_get(ctx, *a); });
    for (CLI::App* c : {show, get}) {
        c->footer(
            "Reads only: the record stored in the slot with the OEM overrides laid over it, as the\n"
            "host's queries answer after start-up. Nothing is written; start-up is 'varnik start-up'.\n"
            "Exit 1 when no record is stored, the stored one does not load, or no flash is found.");
    }
}

const CommandTable show_table(10, add_show_get);

}  // namespace

}  // namespace varnik::tool
