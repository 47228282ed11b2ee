// The subcommands. Each one throws UsageError (exit 2) for what it cannot
// use, before it touches the board, and Failure (exit 1) when the operation
// itself does not succeed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "fields.h"

namespace varnik::tool {

// ---- show and get
struct Source {
    std::string image;  // an image or backup file in place of the board
    bool backup = false;
};
void cmd_show(Context& ctx, const Source& src);
void cmd_get(Context& ctx, const Source& src, const std::vector<std::string>& keys);

// What the board answers after start-up: the working copy, the storage kind,
// and what start-up did on the way.
struct StartupOutcome {
    bool returned = true;  // false: start-up restarted the board (MAC migration)
    uint64_t reboots = 0;  // reboot requests seen (simulated board only)
};
StartupOutcome run_startup(Context& ctx);
Json summaries_json(const Context& ctx);
void print_summaries(const Context& ctx);

// ---- burns and server records
struct BurnRecordArgs {
    std::string file;
    bool keep_mac = false;
};
void cmd_burn_record(Context& ctx, const BurnRecordArgs& a);
void cmd_burn_mac(Context& ctx, const std::string& mac, bool oem);
void cmd_burn_ident(Context& ctx, const std::string& value, bool text);
void cmd_burn_ext(Context& ctx, const std::string& ext, const std::string& ident, bool ident_text,
                  const std::optional<std::string>& oem_mac);
struct Overrides {
    std::optional<std::string> oem_id, field213, field214;
};
void cmd_burn_overrides(Context& ctx, const Overrides& o);
struct FunctionFields {
    std::optional<std::string> field118, field119, field158;
};
void cmd_burn_function(Context& ctx, const FunctionFields& f);
void cmd_burn_clear_ext(Context& ctx);
void cmd_activate(Context& ctx, const std::string& file);

// ---- OEM information file and extended data slot
void cmd_oem_show(Context& ctx);
void cmd_oem_set(Context& ctx, const Overrides& o);
void cmd_ext_read(Context& ctx, const std::optional<std::string>& length, const std::string& out);
struct ExtWriteArgs {
    std::string file, hex, text;
};
void cmd_ext_write(Context& ctx, const ExtWriteArgs& a);

// ---- offline images and transport records
struct ImageArgs {
    std::string file;
    bool backup = false;
    bool slot = false;  // read the record image slot of the board instead
    std::string out;
};
void cmd_image_check(Context& ctx, const ImageArgs& a);
void cmd_image_decode(Context& ctx, const ImageArgs& a);
void cmd_image_encode(Context& ctx, const ImageArgs& a);
void cmd_image_repair(Context& ctx, const ImageArgs& a);
void cmd_transport_encode_identity(Context& ctx, const ImageArgs& a);
void cmd_transport_encode_mac(Context& ctx, const std::string& mac, const std::string& oem_mac,
                              const std::string& out);
void cmd_transport_decode_identity(Context& ctx, const ImageArgs& a);
void cmd_transport_decode_mac(Context& ctx, const std::string& file);

// The decoder's verdict on an image, in plain words.
struct Verdict {
    bool ok = false;
    std::string check;   // short name of the failed check ("image_crc", ...)
    std::string reason;  // plain words
};
Verdict check_image(const Context& ctx, const Bytes& image, Bytes* record = nullptr);
Verdict decode_identity_transport(const Context& ctx, const Bytes& t, Bytes* image);
Verdict decode_mac_transport(const Context& ctx, const Bytes& t, uint8_t mac[6], uint8_t oem[6]);
// Reads the board's record image slot raw: the bytes, and where they lie.
struct SlotPlace {
    std::string device;
    uint64_t offset = 0;
};
Bytes read_slot(Context& ctx, SlotPlace* place = nullptr);
// Image position of record byte n's data copy (as stored).
unsigned data_position(unsigned record_byte);

// ---- simulated boards
struct CreateArgs {
    std::string dir;
    std::string medium = "nor";
    std::vector<std::string> partitions;
    std::optional<std::string> erase_size, page_size, emmc_size;
    std::vector<std::string> bad_blocks;
    bool protection = false;
    std::optional<std::string> area_end;
    bool no_area_end = false;
    bool ext_gate = false;
};
void cmd_board_create(Context& ctx, const CreateArgs& a);
void cmd_board_boot(Context& ctx, const std::string& dir);
struct DamageArgs {
    std::string dir;
    std::vector<std::string> flips, record_bytes;
    bool recrc = false;
    bool erase = false;
    bool backup = false;
};
void cmd_board_damage(Context& ctx, const DamageArgs& a);

}  // namespace varnik::tool
