// SPDX-License-Identifier: MIT
#include "fields.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "record/field_table.h"

namespace varnik::tool {

namespace {

// Roles known for a field; every other assigned command is listed as "field N".
struct Known {
    int cmd;
    // Null where the field has no word of its own. It is then addressed by number, and its JSON
    // entry has a null name.
    const char* name;
    const char* role;
};
// Only adds words to fields the library's table lists: an entry whose command is not there never
// shows, and a command without an entry here is still listed. The order does not matter, as
// make_fields sorts.
constexpr Known kKnown[] = {
    {kMacCmd, "mac", "MAC address"},
    {33, "model", "production model"},
    {kIdentCmd, "ident", "identifier block"},
    {kExtCmd, "ext", "extension block"},
    {65, "slave_chips", "slave chip count"},
    {66, "master_video_channels", "master video channels"},
    {67, "slave_video_channels", "slave video channels"},
    {68, "master_audio_channels", "master audio channels"},
    {69, "slave_audio_channels", "slave audio channels"},
    {72, "disks", "disk count"},
    {73, "alarm_inputs", "alarm inputs"},
    {74, "alarm_outputs", "alarm outputs"},
    {84, "master_chip", "master chip"},
    {112, nullptr, "derived flag (fields 112 and 102)"},
    {118, nullptr, "function field"},
    {119, nullptr, "function field"},
    {129, "channels", "channel count"},
    {135, nullptr, "disk count again (same bits as 72)"},
    {158, nullptr, "function field (32-bit)"},
    {212, "oem_id", "OEM identifier"},
    {213, "field213", "override field 213"},
    {214, "field214", "override field 214"},
    {kOemMacCmd, "oem_mac", "OEM MAC address"},
};

// The assigned commands and their answers' shapes come from the library's
// layout table: a new query command is listed here as soon as it is there.
std::vector<FieldInfo> make_fields() {
    std::vector<FieldInfo> v;
    for (const record::Field& lf : record::kFields) {
        // A size of 0 marks a numeric answer. ask, the printers and the JSON reader all choose
        // between number and bytes by it.
        FieldInfo f{lf.command, nullptr, nullptr,
                    lf.kind == record::FieldKind::kBytes ? record::answer_size(lf) : size_t{0}};
        for (const auto& k : kKnown) {
            if (k.cmd == f.cmd) {
                f.name = k.name;
                f.role = k.role;
            }
        }
        v.push_back(f);
    }
    std::sort(v.begin(), v.end(), [](const FieldInfo& x, const FieldInfo& y) { return x.cmd < y.cmd; });
    return v;
}

bool all_digits(const std::string& s) {
    // The empty string is refused, so the bare word "field" is not taken for a field number.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const std::vector<FieldInfo>& all_fields() {
    // Built on first use and not changed afterwards. Answers, requests and lists keep pointers to
    // its elements, so the vector must not grow or be rebuilt while the program runs.
    static const std::vector<FieldInfo> fields = make_fields();
    return fields;
}

const FieldInfo* find_field(const std::string& key) {
    std::string k = key;
    // "field72" and "72" mean the same field. A name such as "field213" also ends up as its
    // number, which finds the same entry.
    if (k.rfind("field", 0) == 0 && all_digits(k.substr(5))) k = k.substr(5);
    for (const auto& f : all_fields()) {
        // The limit of three digits keeps stoi within int however long the input is. "072" finds
        // field 72, while "0072" finds nothing.
        if (all_digits(k) ? (k.size() <= 3 && std::stoi(k) == f.cmd) : (f.name != nullptr && k == f.name)) {
            return &f;
        }
    }
    return nullptr;
}

std::string field_label(const FieldInfo& f) {
    if (f.role == nullptr) return "field " + std::to_string(f.cmd);
    std::string s = f.role;
    if (f.name != nullptr) s += std::string(" (") + f.name + ")";
    return s;
}

namespace {
// Affects every later ask in the process; nothing in this file turns it off again.
bool g_record_only = false;

// The largest answer a query writes (the extension block's 12 bytes).
constexpr size_t kLargestAnswer = [] {
    // Starts at four bytes because ask copies a 32-bit number out of the buffer. Worked out at
    // compile time, since it sizes an array.
    size_t n = sizeof(uint32_t);
    for (const record::Field& f : record::kFields) n = std::max(n, record::answer_size(f));
    return n;
}();
}  // namespace

void answer_from_record_only() { g_record_only = true; }

Answer ask(const FieldInfo& f) {
    // Zeroed so that bytes the query leaves unwritten read as 0 and not as stack contents.
    unsigned char out[kLargestAnswer] = {};
    const record::Field* lf = record::find_field(f.cmd);
    // In record-only mode a custom channel count is read straight from its bits in the working
    // copy, and the library's query is not called for it. All other fields still go through the
    // query.
    if (g_record_only && lf != nullptr && lf->kind == record::FieldKind::kCustomChannel) {
        const uint32_t raw = record::read_run(g_dvr_hwinfo.bytes, lf->run[0]);
        std::memcpy(out, &raw, sizeof raw);
    } else {
        get_dvr_hwinfo(f.cmd, out);
    }
    Answer a{&f, 0, {}};
    if (f.bytes > 0) {
        a.bytes.assign(out, out + f.bytes);
    } else {
        std::memcpy(&a.number, out, sizeof a.number);
    }
    return a;
}

std::vector<const FieldInfo*> every_field() {
    std::vector<const FieldInfo*> v;
    for (const auto& f : all_fields()) v.push_back(&f);
    return v;
}

std::vector<Answer> ask_all(const Context& ctx, const std::vector<const FieldInfo*>& list) {
    std::vector<Answer> answers;
    quietly(ctx, [&] {
        for (const FieldInfo* f : list) answers.push_back(ask(*f));
    });
    return answers;
}

std::vector<Answer> answers_for(const Context& ctx, const Bytes& record) {
    // Has to be created before use_record replaces the working copy. Its destructor puts the
    // caller's copy back, also when a query throws. The record must hold kRecordSize bytes, as
    // only its pointer is passed on.
    WorkingCopyKeeper keep;
    std::vector<Answer> answers;
    quietly(ctx, [&] {
        use_record(record.data());
        for (const auto& f : all_fields()) answers.push_back(ask(f));
    });
    return answers;
}

std::string value_text(const Answer& a) {
    if (a.field->bytes == 0) {
        // Below ten both notations look alike, so hex is added from ten on: 9 gives "9", 10 gives
        // "10 (0xa)".
        if (a.number < 10) return std::to_string(a.number);
        return std::to_string(a.number) + " (" + hex32(a.number) + ")";
    }
    std::string s = hex(a.bytes);
    if (a.field->cmd == kIdentCmd) {
        bool printable =
            std::all_of(a.bytes.begin(), a.bytes.end(), [](uint8_t c) { return c >= ' ' && c <= '~'; });
        // The quoted text is added only when every byte is printable ASCII; a single zero byte
        // leaves the hex form alone.
        if (printable) s += " \"" + std::string(a.bytes.begin(), a.bytes.end()) + "\"";
    }
    return s;
}

Json value_json(const Answer& a) {
    // Numbers stay JSON numbers and byte fields become hex strings, the two forms parse_request
    // takes, so a listing can be read back as input.
    if (a.field->bytes == 0) return a.number;
    return hex(a.bytes);
}

Json answers_json(const std::vector<Answer>& answers) {
    Json list = Json::array();
    for (const auto& a : answers) {
        Json e;
        e["cmd"] = a.field->cmd;
        // A nameless field gets an explicit null, so each entry has the same three keys.
        e["name"] = a.field->name != nullptr ? Json(a.field->name) : Json(nullptr);
        e["value"] = value_json(a);
        list.push_back(e);
    }
    return list;
}

std::vector<std::string> field_names(const std::string& suffix) {
    std::vector<std::string> names;
    for (const FieldInfo& f : all_fields()) {
        if (f.name != nullptr) names.push_back(f.name + suffix);
    }
    return names;
}

std::string bare_value(const Answer& a) {
    return a.field->bytes == 0 ? std::to_string(a.number) : hex(a.bytes);
}

void print_answers(const Context& ctx, const std::vector<Answer>& answers) {
    if (ctx.kv) {
        for (const auto& a : answers) {
            // A nameless field prints as "field118", a form find_field takes back.
            const std::string name =
                a.field->name != nullptr ? a.field->name : "field" + std::to_string(a.field->cmd);
            std::printf("%s=%s\n", name.c_str(), bare_value(a).c_str());
        }
        return;
    }
    std::printf("%4s  %-48s %s\n", "CMD", "FIELD", "VALUE");
    for (const auto& a : answers) {
        std::printf("%4d  %-48s %s\n", a.field->cmd, field_label(*a.field).c_str(), value_text(a).c_str());
    }
}

WorkingCopyKeeper::WorkingCopyKeeper() { std::memcpy(&saved_, &g_dvr_hwinfo, sizeof saved_); }
// Restores through the library's own setter, as use_record does. Keepers may nest, as each puts
// back what it found when it was made.
WorkingCopyKeeper::~WorkingCopyKeeper() { set_crypto_temp_hwid(saved_.bytes, sizeof saved_.bytes); }

void use_record(const uint8_t* record) { set_crypto_temp_hwid(record, static_cast<int>(kRecordSize)); }

// ---------------------------------------------------------------- records from JSON

namespace {

// Which record bit carries each value bit of each field, read from the
// library's layout table (record/field_table.h), so the tool carries no
// second copy of the record layout. An alias writes the bits of the field
// it answers for; a derived flag is set through its own run reading 1 (its
// value bit 0 is the run's first bit). Channel counts (66, 129) are their
// raw bits: the device description file plays no part in a record.
struct FieldBits {
    std::vector<int> bit;  // value bit -> record bit, -1 where none
};

std::map<int, FieldBits> layout_bits() {
    std::map<int, FieldBits> map;
    for (const auto& f : all_fields()) {
        auto& bits = map[f.cmd].bit;
        // One slot for each value bit: 48 for a six-byte field, 32 for a number. Slots left at -1
        // have no place in the record, and set_bits refuses a 1 there.
        bits.assign(f.bytes > 0 ? f.bytes * 8 : 32, -1);
        // Used without a null check: every command in all_fields() was taken from the library's
        // own table.
        const record::Field* lf = record::find_field(f.cmd);
        if (lf->kind == record::FieldKind::kAlias) lf = record::find_field(lf->other);
        if (lf->kind == record::FieldKind::kDerivedFlag) {
            // Only value bit 0 gets a place, so such a flag can be asked to be 0 or 1 and nothing
            // larger.
            bits[0] = lf->run[0].first;
            continue;
        }
        // A split number's second run supplies its high bits; a byte string's
        // second run its later bytes.
        const bool two_runs = lf->kind == record::FieldKind::kSplit ||
                              (lf->kind == record::FieldKind::kBytes && lf->run[1].width != 0);
        // Runs on across both runs, so the second continues where the first ended. With runs of 3
        // bits at 40 and 2 bits at 100, value bits 0 to 2 go to 40 to 42 and bits 3 and 4 to 100
        // and 101.
        size_t j = 0;
        for (int r = 0; r < (two_runs ? 2 : 1); ++r)
            for (unsigned i = 0; i < lf->run[r].width && j < bits.size(); ++i)
                bits[j++] = lf->run[r].first + static_cast<int>(i);
    }
    return map;
}

struct Request {
    // Its size decides which of the two values below counts: bytes when it is above 0, number
    // otherwise. The other one keeps its default.
    const FieldInfo* field;
    uint32_t number = 0;
    Bytes bytes;
};

Request parse_request(const FieldInfo& f, const Json& v, const std::string& what) {
    Request r{&f, 0, {}};
    const std::string label = what + ": field " + std::to_string(f.cmd);
    if (f.bytes > 0) {
        if (!v.is_string())
            throw UsageError(label + " takes hexadecimal bytes, such as \"02:11:22:33:44:55\"");
        r.bytes = parse_hex(v.get<std::string>(), f.bytes, label);
    } else if (v.is_number_unsigned()) {
        // The JSON parser stores whole numbers without a minus sign as unsigned, so negative
        // numbers and fractions fall through to the error at the end.
        uint64_t n = v.get<uint64_t>();
        if (n > UINT32_MAX) throw UsageError(label + ": " + std::to_string(n) + " is out of range");
        r.number = static_cast<uint32_t>(n);
    } else if (v.is_string()) {
        r.number = static_cast<uint32_t>(parse_number(v.get<std::string>(), UINT32_MAX, label));
    } else {
        throw UsageError(label + " takes a number (decimal, or a string such as \"0x10\")");
    }
    return r;
}

bool same(const Request& r, const Answer& a) {
    return r.field->bytes > 0 ? r.bytes == a.bytes : r.number == a.number;
}

}  // namespace

bool looks_like_json(const Bytes& file) {
    for (uint8_t c : file) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        // The first byte that is not white space decides. This is only a guess, as a raw record
        // may begin with the same byte; read_record_input settles that case.
        return c == '{';
    }
    return false;
}

namespace {

// "overridden": the command codes a listing says the OEM file overrode.
std::vector<int> overridden_of(const Json& doc, const std::string& what) {
    std::vector<int> list;
    if (!doc.contains("overridden")) return list;
    const Json& o = doc["overridden"];
    if (!o.is_array()) throw UsageError(what + ": \"overridden\" must be a list of command codes");
    for (const auto& c : o) {
        if (!c.is_number_integer())
            throw UsageError(what + ": \"overridden\" must be a list of command codes");
        // The codes are passed on as given, without a check that such a field exists.
        list.push_back(c.get<int>());
    }
    return list;
}

// "fields": an object {key: value} or a list of {cmd, value}.
std::vector<Request> requests_of(const Json& doc, const std::string& what) {
    std::vector<Request> requests;
    if (!doc.contains("fields")) return requests;
    const Json& fields = doc["fields"];
    auto add = [&](const std::string& key, const Json& value) {
        // Takes all the forms find_field knows, so "disks", "72" and "field72" are equal as keys.
        const FieldInfo* f = find_field(key);
        if (f == nullptr) throw UsageError(what + ": no field '" + key + "'");
        requests.push_back(parse_request(*f, value, what));
    };
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) add(key, value);
    } else if (fields.is_array()) {
        for (const auto& e : fields) {
            if (!e.is_object() || !e.contains("cmd") || !e.contains("value") ||
                !e["cmd"].is_number_integer()) {
                throw UsageError(what + ": each entry of \"fields\" needs \"cmd\" and \"value\"");
            }
            // The number is turned into text to share the lookup above; a negative or unknown code
            // matches no field and is refused there.
            add(std::to_string(e["cmd"].get<int>()), e["value"]);
        }
    } else {
        throw UsageError(what + ": \"fields\" must be an object or a list");
    }
    return requests;
}

// Sets an edit's value bits into the record, by the library's layout.
void set_bits(Bytes& rec, const Request& r, const std::vector<int>& bits, const std::string& what) {
    size_t width = 0;
    while (width < bits.size() && bits[width] >= 0) ++width;
    for (size_t j = 0; j < bits.size(); ++j) {
        // Value bit j of a byte string is bit j % 8 of byte j / 8, lowest bit first, the numbering
        // the layout uses for record bits too.
        bool v = r.field->bytes > 0 ? (r.bytes[j / 8] >> (j % 8)) & 1 : (r.number >> j) & 1;
        if (bits[j] < 0) {
            // A 0 without a place is harmless, a 1 means the value is too large. With 3 bits, 9
            // (binary 1001) fails at bit 3 and the message gives 7 as the most. Lower bits may
            // already be written by then, but rec is the reader's local copy and is dropped with
            // the exception.
            if (v) {
                uint64_t max = width >= 32 ? UINT32_MAX : (uint64_t{1} << width) - 1;
                throw UsageError(what + ": field " + std::to_string(r.field->cmd) + " has " +
                                 std::to_string(width) + " bits; " + std::to_string(r.number) +
                                 " is out of range (at most " + std::to_string(max) + ")");
            }
            continue;
        }
        // Record bit 45 is mask 0x20 in byte 5. Zeros are written as well as ones, or bits of the
        // old value would remain.
        uint8_t mask = static_cast<uint8_t>(1u << (bits[j] % 8));
        if (v)
            rec[static_cast<size_t>(bits[j] / 8)] |= mask;
        else
            rec[static_cast<size_t>(bits[j] / 8)] &= static_cast<uint8_t>(~mask);
    }
}

// Lays the requests over rec: only values that differ from what the record
// already answers are edits (a listing read back, a derived flag or an
// alias, changes nothing), and each edit must then answer as asked.
void apply_requests(const Context& ctx, Bytes& rec, const std::vector<Request>& requests,
                    const std::string& what) {
    // Taken before the first use_record, so the caller's working copy returns on every way out,
    // including the exceptions below.
    WorkingCopyKeeper keep;
    std::vector<Answer> before;
    quietly(ctx, [&] {
        use_record(rec.data());
        // One answer for each request in the same order; the loop below pairs them by index.
        for (const auto& r : requests) before.push_back(ask(*r.field));
    });
    std::vector<const Request*> edits;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (!same(requests[i], before[i])) edits.push_back(&requests[i]);
    }
    // Nothing differs, so the record stays byte for byte as it was.
    if (edits.empty()) return;
    const auto layout = layout_bits();
    // All edits are written before any is checked. A conflict shows only then: of two edits that
    // want different values in the same bits, the later one wins and the earlier one fails the
    // check.
    for (const Request* r : edits) set_bits(rec, *r, layout.at(r->field->cmd).bit, what);
    std::vector<Answer> after;
    quietly(ctx, [&] {
        // The library has to be given the changed record again, as its working copy still holds
        // the bytes from before the edits.
        use_record(rec.data());
        for (const Request* r : edits) after.push_back(ask(*r->field));
    });
    for (size_t i = 0; i < edits.size(); ++i) {
        if (!same(*edits[i], after[i])) {
            throw UsageError(
                what + ": field " + std::to_string(edits[i]->field->cmd) + " cannot answer " +
                (edits[i]->field->bytes > 0 ? hex(edits[i]->bytes) : std::to_string(edits[i]->number)) +
                " in this record (it answers " + value_text(after[i]) +
                "; it shares bits with, or is derived from, another field given)");
        }
    }
}

}  // namespace

RecordInput read_record_input(const Context& ctx, const Bytes& file, const std::string& what,
                              const Bytes* start) {
    RecordInput in;
    Json doc;
    bool is_json = looks_like_json(file);
    if (is_json) {
        // With exceptions turned off, a syntax error gives a discarded value, which leaves room
        // for the size test below.
        doc = Json::parse(file.begin(), file.end(), nullptr, false);
        if (doc.is_discarded()) {
            // A raw record may happen to begin with '{'. If the text does not parse and the size
            // is exactly that of a record, it is taken as raw bytes; a valid JSON object of that
            // size is still read as JSON.
            if (file.size() == kRecordSize)
                is_json = false;
            else
                throw UsageError(what + ": not valid JSON");
        }
    }
    if (!is_json) {
        if (file.size() != kRecordSize) {
            throw UsageError(what + ": a record is 128 bytes or a JSON object; this file has " +
                             std::to_string(file.size()) + " bytes");
        }
        // A raw file replaces the record completely, so start plays no part here.
        in.record = file;
        in.whole = true;
        return in;
    }
    if (!doc.is_object()) throw UsageError(what + ": the JSON record must be an object");
    // The base when neither "record" nor start is given: fields not named then stay all zero bits.
    Bytes rec(kRecordSize, 0);
    if (doc.contains("record")) {
        if (!doc["record"].is_string()) throw UsageError(what + ": \"record\" must be a hex string");
        Bytes given = parse_hex(doc["record"].get<std::string>(), kRecordSize, what + ": \"record\"");
        // Set even when start is given. The hex is then still checked for form and length, but its
        // bytes are not used, because start takes precedence as the base for the edits.
        in.whole = true;
        if (start == nullptr) rec = given;
    }
    if (start != nullptr) rec = *start;
    in.overridden = overridden_of(doc, what);
    // All requests are parsed before the record is touched, so a bad field name or value fails
    // before any edit is made.
    const std::vector<Request> requests = requests_of(doc, what);
    // Lists every field the input mentions, also those whose value turns out to change nothing.
    for (const auto& r : requests) in.named.push_back(r.field);
    if (!requests.empty()) apply_requests(ctx, rec, requests, what);
    in.record = rec;
    return in;
}

Bytes record_from_input(const Context& ctx, const Bytes& file, const std::string& what) {
    // Without a start record the edits lie over the file's own "record" or over zeros. Which
    // fields were named or overridden is dropped.
    return read_record_input(ctx, file, what, nullptr).record;
}

}  // namespace varnik::tool
