// SPDX-License-Identifier: MIT
// The capability fields as the tool lists them: the assigned query commands,
// the names people use for the fields whose role is known, their values as
// the library's queries answer them, and records made from JSON.
#pragma once

#include <string>
#include <vector>

#include "common.h"
#include "record/field_table.h"

namespace varnik::tool {

struct FieldInfo {
    int cmd;
    const char* name;  // for get and JSON; nullptr where the role is not known
    const char* role;  // words for the table; nullptr where the role is not known
    size_t bytes;      // 0: a number; 6 or 12: a byte string
};

// The query commands the tool's own code names; their bits are the layout
// table's (record/field_table.h).
inline constexpr int kMacCmd = record::kCmdMac;
inline constexpr int kIdentCmd = record::kCmdIdent;
inline constexpr int kExtCmd = record::kCmdExtension;
inline constexpr int kOemMacCmd = record::kCmdOemMac;

// What a report on a newly written whole record shows: MAC, model, identifier
// block, slave chips, master video channels, disks, master chip and OEM MAC.
inline const std::vector<int> kHeadlineFields = {kMacCmd, 33, kIdentCmd, record::kCmdSlaveChips,
                                                 66,      72, 84,        kOemMacCmd};

// The 118 assigned commands, in command order.
const std::vector<FieldInfo>& all_fields();
// By command code ("66"), "field66" or name ("mac"); nullptr when unknown.
const FieldInfo* find_field(const std::string& key);
std::string field_label(const FieldInfo& f);
// The names of the fields that have one, in command order, each followed by
// suffix (the shell completes them).
std::vector<std::string> field_names(const std::string& suffix = "");

struct Answer {
    const FieldInfo* field;
    uint32_t number = 0;
    Bytes bytes;
};

// Queries of the working copy (the caller guards the library's output).
Answer ask(const FieldInfo& f);
// Offline work (a file, not this board) answers from the record alone: the
// channel counts the running machine's device description file may lower
// (66, 129) are then read from their own bits, and no board file is opened.
void answer_from_record_only();
std::vector<Answer> ask_all(const Context& ctx, const std::vector<const FieldInfo*>& list);
std::vector<const FieldInfo*> every_field();
// Every field as a record answers it; the working copy is left as it was.
std::vector<Answer> answers_for(const Context& ctx, const Bytes& record);

std::string value_text(const Answer& a);
Json value_json(const Answer& a);
Json answers_json(const std::vector<Answer>& answers);
// The value alone, as a script takes it: decimal numbers, hex bytes.
std::string bare_value(const Answer& a);
// The table of answers, or with ctx.kv one NAME=VALUE line each (the name,
// or fieldN where the field has none; the value as bare_value gives it).
void print_answers(const Context& ctx, const std::vector<Answer>& answers);

// The working copy, saved and put back around work that borrows it.
class WorkingCopyKeeper {
public:
    WorkingCopyKeeper();
    ~WorkingCopyKeeper();

private:
    DVR_HWINFO saved_;
};

// Sets the working copy to a record (queries then answer for it).
void use_record(const uint8_t* record);

// A record from a file: 128 raw bytes, or JSON {"record": "<hex>",
// "fields": {...}} where fields are named as in `get` and valued as `show
// --json` prints them (the output of `show --json` reads back unchanged).
Bytes record_from_input(const Context& ctx, const Bytes& file, const std::string& what);

// The same, with what the file itself says: whether it gives a whole record
// (128 raw bytes, or JSON with "record"), the fields it names, and the
// fields it lists under "overridden" (show --json: the OEM file's values,
// not the record's). With start, the named fields are laid over start and
// the file's own "record" is not used.
struct RecordInput {
    Bytes record;
    bool whole = false;
    std::vector<const FieldInfo*> named;
    std::vector<int> overridden;
};
RecordInput read_record_input(const Context& ctx, const Bytes& file, const std::string& what,
                              const Bytes* start);
bool looks_like_json(const Bytes& file);

}  // namespace varnik::tool
