// varnik: the command-line tool for the board's hardware identity record.
// Runs on the board itself, or on a simulated board with --board DIR.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "commands.h"

using namespace varnik::tool;

namespace {

constexpr const char* kFooter = R"(Examples:
  varnik show                              every field of this board's record
  varnik get mac model 66                  single fields, by name or command code
  varnik burn mac 02:11:22:33:44:55        burn a new MAC address
  varnik image check __tempinfo --backup   is a backup copy intact?
  varnik board create /tmp/b --medium nand --bad-block priv:0
  varnik board boot /tmp/b                 start it up
  varnik --board /tmp/b show               its record
Exit status: 0 done, 1 the operation failed, 2 a wrong command line or value.)";

struct Args {
    Source src;
    std::vector<std::string> keys;
    BurnRecordArgs record;
    std::string value, ident, oem_mac_opt, mac_opt, out, file;
    bool text = false, ident_text = false;
    std::optional<std::string> oem_mac, length;
    Overrides overrides;
    FunctionFields function;
    ImageArgs image;
    ExtWriteArgs ext;
    CreateArgs create;
    DamageArgs damage;
    std::string dir;
};

void add_image_source(CLI::App* c, Args& a, bool with_slot) {
    c->add_option("FILE", a.image.file, "record image file (1024 bytes)");
    c->add_flag("--backup", a.image.backup, "the file is a backup copy (every byte shifted)");
    if (with_slot)
        c->add_flag("--slot", a.image.slot, "read the record image slot of the board instead of FILE");
}

void need_file(const ImageArgs& a) {
    if (a.file.empty() && !a.slot) throw UsageError("give an image FILE (or --slot for the board's slot)");
    if (!a.file.empty() && a.slot) throw UsageError("give FILE or --slot, not both");
}

}  // namespace

int main(int argc, char** argv) {
    // The encoder's filler comes from rand(); without a seed every run of
    // the tool would write the same filler.
    std::srand(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(::getpid()));
    Context ctx;
    Args a;
    std::function<void()> action;
    CLI::App app{"varnik: show, burn, check and repair the board's hardware identity record.", "varnik"};
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", "varnik 1.0.1");
    app.add_option("--board", ctx.board_dir, "work on the simulated board in DIR instead of this board")
        ->type_name("DIR");
    app.add_flag("--json", ctx.json, "print JSON for scripts instead of tables");
    app.add_flag("-v,--verbose", ctx.verbose, "show the library's own log lines (on standard error)");

    // ---- show / get
    auto* show =
        app.add_subcommand("show", "every capability field, the storage kind and the three summaries");
    show->add_option("--image", a.src.image, "read the record from an image file instead of the board")
        ->type_name("FILE");
    show->add_flag("--backup", a.src.backup, "the --image file is a backup copy");
    show->callback([&] { action = [&] { cmd_show(ctx, a.src); }; });
    auto* get = app.add_subcommand("get", "single fields by command code (66), field66 or name (mac)");
    get->add_option("FIELD", a.keys, "fields to answer")->required();
    get->add_option("--image", a.src.image, "read the record from an image file instead of the board")
        ->type_name("FILE");
    get->add_flag("--backup", a.src.backup, "the --image file is a backup copy");
    get->callback([&] { action = [&] { cmd_get(ctx, a.src, a.keys); }; });

    // ---- burn
    auto* burn = app.add_subcommand("burn", "burn the record or single fields into the record image slot");
    burn->require_subcommand(1);
    auto* b_rec = burn->add_subcommand("record", "the whole record from FILE (128 bytes or JSON)");
    b_rec->add_option("FILE", a.record.file, "record file")->required();
    b_rec->add_flag("--keep-mac", a.record.keep_mac, "keep the MAC address stored on the board");
    b_rec->callback([&] { action = [&] { cmd_burn_record(ctx, a.record); }; });
    auto* b_mac = burn->add_subcommand("mac", "the MAC address, e.g. 02:11:22:33:44:55");
    b_mac->add_option("MAC", a.value, "six octets")->required();
    b_mac->callback([&] { action = [&] { cmd_burn_mac(ctx, a.value, false); }; });
    auto* b_oem = burn->add_subcommand("oem-mac", "the OEM MAC address");
    b_oem->add_option("MAC", a.value, "six octets")->required();
    b_oem->callback([&] { action = [&] { cmd_burn_mac(ctx, a.value, true); }; });
    auto* b_id = burn->add_subcommand("ident", "the identifier block (6 bytes)");
    b_id->add_option("BYTES", a.value, "six bytes in hex (44:45:4d:4f:30:31), or text with --text")
        ->required();
    b_id->add_flag("--text", a.text, "BYTES is 6 characters of text");
    b_id->callback([&] { action = [&] { cmd_burn_ident(ctx, a.value, a.text); }; });
    auto* b_ext = burn->add_subcommand("ext", "the extension block with the identifier block (and OEM MAC)");
    b_ext->add_option("BYTES", a.value, "11 bytes in hex: record bytes 25-27 and 56-63")->required();
    b_ext->add_option("--ident", a.ident, "the identifier block burned with it")->required();
    b_ext->add_flag("--ident-text", a.ident_text, "--ident is 6 characters of text");
    b_ext->add_option("--oem-mac", a.oem_mac, "also burn this OEM MAC address");
    b_ext->callback([&] { action = [&] { cmd_burn_ext(ctx, a.value, a.ident, a.ident_text, a.oem_mac); }; });
    auto* b_ov = burn->add_subcommand("overrides", "the OEM identifier and fields 213, 214 in the record");
    b_ov->add_option("--oem-id", a.overrides.oem_id, "field 212, 16 bits");
    b_ov->add_option("--field213", a.overrides.field213, "16 bits");
    b_ov->add_option("--field214", a.overrides.field214, "32 bits");
    b_ov->callback([&] { action = [&] { cmd_burn_overrides(ctx, a.overrides); }; });
    auto* b_fn = burn->add_subcommand("function", "the function fields 118, 119 and 158");
    b_fn->add_option("--field118", a.function.field118, "5 bits");
    b_fn->add_option("--field119", a.function.field119, "4 bits");
    b_fn->add_option("--field158", a.function.field158, "32 bits");
    b_fn->callback([&] { action = [&] { cmd_burn_function(ctx, a.function); }; });
    auto* b_clr = burn->add_subcommand("clear-ext", "zero the extension and identifier blocks");
    b_clr->callback([&] { action = [&] { cmd_burn_clear_ext(ctx); }; });

    auto* act =
        app.add_subcommand("activate", "burn a server record: identity (2176 bytes) or MAC (128 bytes)");
    act->add_option("FILE", a.file, "server transport record")->required();
    act->callback([&] { action = [&] { cmd_activate(ctx, a.file); }; });

    // ---- image
    auto* image = app.add_subcommand("image", "offline work on record images and backup copies");
    image->require_subcommand(1);
    auto* i_chk = image->add_subcommand("check", "say whether an image decodes, and which check fails");
    add_image_source(i_chk, a, true);
    i_chk->callback([&] {
        action = [&] {
            need_file(a.image);
            cmd_image_check(ctx, a.image);
        };
    });
    auto* i_dec = image->add_subcommand("decode", "print the record an image carries");
    add_image_source(i_dec, a, true);
    i_dec->add_option("-o,--output", a.image.out, "also write the record (128 bytes) to this file");
    i_dec->callback([&] {
        action = [&] {
            need_file(a.image);
            cmd_image_decode(ctx, a.image);
        };
    });
    auto* i_enc = image->add_subcommand("encode", "turn a record (128 bytes or JSON) into an image");
    i_enc->add_option("RECORD", a.image.file, "record file")->required();
    i_enc->add_option("-o,--output", a.image.out, "image file to write")->required();
    i_enc->add_flag("--backup", a.image.backup, "write it as a backup copy");
    i_enc->callback([&] { action = [&] { cmd_image_encode(ctx, a.image); }; });
    auto* i_rep =
        image->add_subcommand("repair", "rebuild the record of a damaged image, say what was restored");
    add_image_source(i_rep, a, true);
    i_rep->add_option("-o,--output", a.image.out, "write the repaired image (same form as the input) here");
    i_rep->callback([&] {
        action = [&] {
            need_file(a.image);
            cmd_image_repair(ctx, a.image);
        };
    });

    // ---- transport
    auto* tr = app.add_subcommand("transport", "server transport records: identity and MAC");
    tr->require_subcommand(1);
    auto* t_enc = tr->add_subcommand("encode", "make a server record");
    t_enc->require_subcommand(1);
    auto* te_id = t_enc->add_subcommand("identity", "from a record image, or a record (128 bytes or JSON)");
    te_id->add_option("INPUT", a.image.file, "image or record file")->required();
    te_id->add_option("-o,--output", a.image.out, "server record to write (2176 bytes)")->required();
    te_id->add_flag("--backup", a.image.backup, "INPUT is a backup copy");
    te_id->callback([&] { action = [&] { cmd_transport_encode_identity(ctx, a.image); }; });
    auto* te_mac = t_enc->add_subcommand("mac", "from a MAC and an OEM MAC address");
    te_mac->add_option("--mac", a.mac_opt, "MAC address")->required();
    te_mac->add_option("--oem-mac", a.oem_mac_opt, "OEM MAC address")->required();
    te_mac->add_option("-o,--output", a.out, "server record to write (128 bytes)")->required();
    te_mac->callback(
        [&] { action = [&] { cmd_transport_encode_mac(ctx, a.mac_opt, a.oem_mac_opt, a.out); }; });
    auto* t_dec = tr->add_subcommand("decode", "check a server record and print what it carries");
    t_dec->require_subcommand(1);
    auto* td_id = t_dec->add_subcommand("identity", "a server identity record (2176 bytes)");
    td_id->add_option("FILE", a.image.file, "server record")->required();
    td_id->add_option("-o,--output", a.image.out, "also write the record image it carries");
    td_id->callback([&] { action = [&] { cmd_transport_decode_identity(ctx, a.image); }; });
    auto* td_mac = t_dec->add_subcommand("mac", "a server MAC record (128 bytes)");
    td_mac->add_option("FILE", a.file, "server record")->required();
    td_mac->callback([&] { action = [&] { cmd_transport_decode_mac(ctx, a.file); }; });

    // ---- oem / ext
    auto* oem = app.add_subcommand("oem", "the OEM information file (overrides of fields 212-214)");
    oem->require_subcommand(1);
    oem->add_subcommand("show", "the override values")->callback([&] {
        action = [&] { cmd_oem_show(ctx); };
    });
    auto* o_set = oem->add_subcommand("set", "change override values (0 removes one)");
    o_set->add_option("--oem-id", a.overrides.oem_id, "field 212, 16 bits");
    o_set->add_option("--field213", a.overrides.field213, "16 bits");
    o_set->add_option("--field214", a.overrides.field214, "32 bits");
    o_set->callback([&] { action = [&] { cmd_oem_set(ctx, a.overrides); }; });
    auto* ext = app.add_subcommand("ext", "the extended data slot (up to 892 bytes of board data)");
    ext->require_subcommand(1);
    auto* e_rd = ext->add_subcommand("read", "print the slot's bytes");
    e_rd->add_option("--length", a.length, "bytes to read (0-892, default 892)");
    e_rd->add_option("-o,--output", a.out, "write the bytes to this file");
    e_rd->callback([&] { action = [&] { cmd_ext_read(ctx, a.length, a.out); }; });
    auto* e_wr = ext->add_subcommand("write", "store bytes from FILE, --hex or --text");
    e_wr->add_option("FILE", a.ext.file, "file of at most 892 bytes");
    e_wr->add_option("--hex", a.ext.hex, "bytes in hex");
    e_wr->add_option("--text", a.ext.text, "text");
    e_wr->callback([&] { action = [&] { cmd_ext_write(ctx, a.ext); }; });

    // ---- board
    auto* board = app.add_subcommand("board", "simulated boards for training and tests");
    board->require_subcommand(1);
    auto* bc = board->add_subcommand("create", "make a simulated board in a new directory");
    bc->add_option("DIR", a.create.dir, "board directory")->required();
    bc->add_option("--medium", a.create.medium, "nor, nand or emmc (default nor)");
    bc->add_option("--partition", a.create.partitions,
                   "NAME:SIZE:ERASE, repeatable (replaces the default table)");
    bc->add_option("--erase-size", a.create.erase_size, "erase-block size of every partition");
    bc->add_option("--page-size", a.create.page_size, "NAND page size");
    bc->add_option("--emmc-size", a.create.emmc_size, "size of the eMMC device");
    bc->add_option("--bad-block", a.create.bad_blocks, "PARTITION:BLOCK, repeatable (NAND)");
    bc->add_flag("--protection", a.create.protection, "turn the flash lock driver's write protection on");
    bc->add_option("--area-end", a.create.area_end,
                   "contents of the area-end file /sbin/envext, e.g. 0x60000");
    bc->add_flag("--no-area-end", a.create.no_area_end, "no area-end file (eMMC boards have one by default)");
    bc->add_flag("--ext-gate", a.create.ext_gate,
                 "create /sbin/envexDate (the extended data slot is offered)");
    bc->callback([&] { action = [&] { cmd_board_create(ctx, a.create); }; });
    auto* bb = board->add_subcommand("boot", "start the board: start-up, banner, summary, reboot request");
    bb->add_option("DIR", a.dir, "board directory")->required();
    bb->callback([&] { action = [&] { cmd_board_boot(ctx, a.dir); }; });
    auto* bd = board->add_subcommand("damage", "damage the record image slot or the backup copy on purpose");
    bd->add_option("DIR", a.damage.dir, "board directory")->required();
    bd->add_option("--flip", a.damage.flips, "OFFSET[:MASK]: XOR slot byte OFFSET (0-1023) with MASK (0xff)");
    bd->add_option("--record-byte", a.damage.record_bytes, "N[:MASK]: XOR the data copy of record byte N");
    bd->add_flag("--recrc", a.damage.recrc, "recompute the image CRC afterwards, so the inner checks decide");
    bd->add_flag("--erase", a.damage.erase, "erase the slot (every byte 0xff)");
    bd->add_flag("--backup", a.damage.backup, "spoil the backup copy (it no longer decodes)");
    bd->callback([&] { action = [&] { cmd_board_damage(ctx, a.damage); }; });

    burn->footer(
        "A burn changes the record as stored: the library reloads the slot first, so no start-up is\n"
        "needed before it; on a board whose slot holds no loadable record a burn fails (a blank\n"
        "board gets its first record from 'varnik activate').");
    // Set last: subcommands made after a footer inherit it.
    app.footer(kFooter);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    try {
        if (action) action();
        std::fflush(stdout);
        return kExitOk;
    } catch (const UsageError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "varnik: %s\n", e.what());
        return kExitUsage;
    } catch (const Failure& e) {
        std::fflush(stdout);
        if (e.what()[0] != '\0') std::fprintf(stderr, "varnik: %s\n", e.what());
        return kExitFailed;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "varnik: %s\n", e.what());
        return kExitFailed;
    }
}
