// SPDX-License-Identifier: MIT
// Simulated boards: make one, start it, and damage it on purpose.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "commands.h"
#include "flash/medium.h"

namespace varnik::tool {

namespace {

namespace fs = std::filesystem;
using sandbox::BoardBuilder;
using sandbox::Medium;
using sandbox::Partition;

// The largest erase block a partition of a made board may have (64 MiB).
constexpr uint32_t kLargestEraseSize = 64u << 20;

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
struct DamageArgs {
    std::string dir;
    std::vector<std::string> flips, record_bytes;
    bool recrc = false;
    bool erase = false;
    bool backup = false;
};
struct BoardArgs {
    CreateArgs create;
    DamageArgs damage;
    std::string dir;
};

using sandbox::default_partitions;  // the simulated board's own tables; --erase-size changes them

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

// The medium's name as the library's medium rows give it ("NOR", "NAND", "eMMC").
const char* medium_name(Medium m) { return flash::find_medium(static_cast<int32_t>(m))->name; }

void open_dir_board(Context& ctx, const std::string& dir) {
    ctx.board_dir = dir;
    ctx.board.reset();
    ctx.open_board();
}

}  // namespace

namespace {
// A medium's row name in lower case, as --medium takes it ("nor", "nand", "emmc").
std::string medium_word(const flash::FlashMedium& row) {
    std::string n = row.name;
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
}
}  // namespace

namespace {

// The medium --medium names.
Medium medium_of(const CreateArgs& a) {
    std::string names;
    for (const flash::FlashMedium& row : flash::kMedia) {
        const std::string n = medium_word(row);
        names += (names.empty() ? "" : ", ") + n;
        if (n == a.medium) return static_cast<Medium>(row.boot_type);
    }
    throw UsageError("--medium: '" + a.medium + "' is not one of " + names);
}

// The partition table: --partition's, or the medium's default, with
// --erase-size laid over every partition.
std::vector<Partition> partitions_of(const CreateArgs& a, Medium m) {
    std::vector<Partition> parts;
    for (const auto& p : a.partitions) {
        auto f = split(p, ':');
        if (f.size() != 3 || f[0].empty())
            throw UsageError("--partition: '" + p + "' is not NAME:SIZE:ERASE");
        uint64_t size = parse_size(f[1], "--partition " + f[0] + " size");
        uint64_t erase = parse_size(f[2], "--partition " + f[0] + " erase size");
        parts.push_back({f[0], size, static_cast<uint32_t>(erase)});
    }
    if (m == Medium::emmc && (!parts.empty() || a.erase_size || !a.bad_blocks.empty())) {
        throw UsageError("an eMMC board has no MTD partitions, erase size or bad blocks");
    }
    if (parts.empty()) parts = default_partitions(m);
    if (a.erase_size) {
        uint64_t e = parse_size(*a.erase_size, "--erase-size");
        for (auto& p : parts) p.erase_size = static_cast<uint32_t>(e);
    }
    for (const auto& p : parts) {
        if (p.erase_size == 0 || p.erase_size > kLargestEraseSize || p.size == 0 ||
            p.size % p.erase_size != 0) {
            throw UsageError("partition " + p.name +
                             ": the size must be a non-zero multiple of the erase size");
        }
    }
    return parts;
}

using BadBlocks = std::vector<std::pair<std::string, uint32_t>>;

// Marks --bad-block's blocks on the builder; returns them.
BadBlocks add_bad_blocks(const CreateArgs& a, const std::vector<Partition>& parts, BoardBuilder& b) {
    BadBlocks bad;
    for (const auto& s : a.bad_blocks) {
        auto f = split(s, ':');
        if (f.size() != 2) throw UsageError("--bad-block: '" + s + "' is not PARTITION:BLOCK");
        const Partition* part = nullptr;
        for (const auto& p : parts) {
            if (p.name == f[0]) part = &p;
        }
        if (part == nullptr) throw UsageError("--bad-block: no partition '" + f[0] + "'");
        uint64_t blocks = part->size / part->erase_size;
        auto index = static_cast<uint32_t>(parse_number(f[1], blocks - 1, "--bad-block " + f[0] + " block"));
        b.bad_block(f[0], index);
        bad.emplace_back(f[0], index);
    }
    return bad;
}

// The options that only some media take, and the board's files.
void add_options(const CreateArgs& a, Medium m, BoardBuilder& b) {
    if (a.page_size) {
        if (m != Medium::nand) throw UsageError("--page-size applies to NAND boards");
        b.page_size(static_cast<uint32_t>(parse_size(*a.page_size, "--page-size")));
    }
    if (a.emmc_size) {
        if (m != Medium::emmc) throw UsageError("--emmc-size applies to eMMC boards");
        b.emmc_size(parse_size(*a.emmc_size, "--emmc-size"));
    }
    if (a.area_end && a.no_area_end) throw UsageError("--area-end and --no-area-end exclude each other");
    if (a.area_end) b.area_end(*a.area_end);
    if (a.no_area_end) b.no_area_end();
    b.protection(a.protection);
    b.ext_gate(a.ext_gate);
}

void report_created(const Context& ctx, const CreateArgs& a, Medium m, const std::vector<Partition>& parts,
                    const BadBlocks& bad, const std::string& area) {
    if (ctx.json) {
        Json parts_json = Json::array();
        for (const auto& p : parts)
            parts_json.push_back({{"name", p.name}, {"size", p.size}, {"erase_size", p.erase_size}});
        Json bad_json = Json::array();
        for (const auto& [p, i] : bad) bad_json.push_back({{"partition", p}, {"block", i}});
        print_json({{"board", a.dir},
                    {"medium", a.medium},
                    {"partitions", parts_json},
                    {"bad_blocks", bad_json},
                    {"protection", a.protection},
                    {"area_end_file", area.empty() ? Json(nullptr) : Json(area)},
                    {"ext_gate", a.ext_gate}});
        return;
    }
    std::printf("made a %s board in %s\n", medium_name(m), a.dir.c_str());
    for (size_t i = 0; i < parts.size(); ++i) {
        std::printf("  /dev/mtd%zu  %-8s size 0x%llx, erase size 0x%x\n", i, parts[i].name.c_str(),
                    static_cast<unsigned long long>(parts[i].size), parts[i].erase_size);
    }
    if (const char* device = flash::find_medium(static_cast<int32_t>(m))->device)
        std::printf("  %s\n", device);
    for (const auto& [p, i] : bad) std::printf("  bad block: %s block %u\n", p.c_str(), i);
    std::printf("  write protection: %s\n", a.protection ? "on (the lock driver guards the flash)" : "off");
    std::printf("  area-end file /sbin/envext: %s\n", area.empty() ? "none" : area.c_str());
    std::printf("  extended data slot gate /sbin/envexDate: %s\n", a.ext_gate ? "present" : "none");
}

}  // namespace

void cmd_board_create(Context& ctx, const CreateArgs& a) {
    const Medium m = medium_of(a);
    const std::vector<Partition> parts = partitions_of(a, m);
    BoardBuilder b(m);
    b.dir(a.dir);
    for (const auto& p : parts) b.partition(p.name, p.size, p.erase_size);
    const BadBlocks bad = add_bad_blocks(a, parts, b);
    add_options(a, m, b);

    std::error_code ec;
    if (fs::exists(a.dir, ec) && !(fs::is_directory(a.dir, ec) && fs::is_empty(a.dir, ec))) {
        throw Failure(a.dir + " already exists and is not an empty directory; a board is made in a new one");
    }
    auto board = b.build();
    if (!board) throw Failure("the board could not be made in " + a.dir);
    board->uninstall();
    std::string area = board->exists("/sbin/envext") ? board->read_file("/sbin/envext") : "";
    while (!area.empty() && (area.back() == '\n' || area.back() == '\r')) area.pop_back();
    report_created(ctx, a, m, parts, bad, area);
}

void cmd_board_boot(Context& ctx, const std::string& dir) {
    open_dir_board(ctx, dir);
    report_start_up(ctx, dir);
}

namespace {

struct Change {
    unsigned at;
    unsigned mask;
    std::string why;
};

// The slot's bytes --flip and --record-byte change, checked against the
// other options.
std::vector<Change> changes_of(const DamageArgs& a) {
    std::vector<Change> changes;
    for (const auto& s : a.flips) {
        auto f = split(s, ':');
        if (f.size() > 2) throw UsageError("--flip: '" + s + "' is not OFFSET[:MASK]");
        unsigned at = static_cast<unsigned>(parse_number(f[0], kImageSize - 1, "--flip offset"));
        unsigned mask = f.size() == 2 ? static_cast<unsigned>(parse_number(f[1], 0xFF, "--flip mask")) : 0xFF;
        changes.push_back({at, mask, "slot byte " + std::to_string(at)});
    }
    for (const auto& s : a.record_bytes) {
        auto f = split(s, ':');
        if (f.size() > 2) throw UsageError("--record-byte: '" + s + "' is not BYTE[:MASK]");
        unsigned n = static_cast<unsigned>(parse_number(f[0], kRecordSize - 1, "--record-byte"));
        unsigned mask =
            f.size() == 2 ? static_cast<unsigned>(parse_number(f[1], 0xFF, "--record-byte mask")) : 0xFF;
        changes.push_back({data_position(n), mask, "data copy of record byte " + std::to_string(n)});
    }
    for (const auto& c : changes) {
        if (c.mask == 0) throw UsageError("a mask of 0 changes nothing");
    }
    if (changes.empty() && !a.erase && !a.backup) {
        throw UsageError("board damage needs --flip, --record-byte, --erase or --backup");
    }
    if (a.erase && !changes.empty())
        throw UsageError("--erase already wipes the slot; give no flips with it");
    if (a.recrc && changes.empty()) throw UsageError("--recrc goes with --flip or --record-byte");
    return changes;
}

// Erases or changes the record image slot in place, as a faulty cell would.
void damage_slot(Context& ctx, const DamageArgs& a, const std::vector<Change>& changes, Json& done) {
    SlotPlace place;
    Bytes slot = read_slot(ctx, &place);
    Bytes after = slot;
    if (a.erase) {
        std::fill(after.begin(), after.end(), 0xFF);
        done.push_back({{"what", "erased the record image slot (every byte 0xff)"}});
    }
    for (const auto& c : changes) {
        after[c.at] = static_cast<uint8_t>(after[c.at] ^ c.mask);
        done.push_back({{"what", c.why}, {"offset", c.at}, {"from", slot[c.at]}, {"to", after[c.at]}});
    }
    if (a.recrc) {
        uint32_t crc = crc32(after.data(), kImageSize - 4);
        for (int i = 0; i < 4; ++i) after[kImageSize - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
        done.push_back({{"what", "image CRC recomputed, so the inner checks decide"}, {"crc", hex32(crc)}});
    }
    // Flash only clears bits; damage may set them, as a faulty cell would.
    ctx.board->raw_write(place.device, place.offset, after);
    if (!ctx.json) {
        std::printf("record image slot: %s at offset 0x%llx\n", place.device.c_str(),
                    static_cast<unsigned long long>(place.offset));
    }
}

void damage_backup(Context& ctx, Json& done) {
    const std::string backup_file = backup_path();
    if (!ctx.board->exists(backup_file)) throw Failure("the board has no backup copy to spoil");
    std::string b = ctx.board->read_file(backup_file);
    const size_t at = b.size() / 2;
    if (b.empty()) throw Failure("the backup copy is empty");
    b[at] = static_cast<char>(b[at] ^ 0xFF);
    ctx.board->write_file(backup_file, b);
    done.push_back(
        {{"what", "spoiled the backup copy (one byte changed, it no longer decodes)"}, {"offset", at}});
}

}  // namespace

void cmd_board_damage(Context& ctx, const DamageArgs& a) {
    const std::vector<Change> changes = changes_of(a);
    open_dir_board(ctx, a.dir);
    Json done = Json::array();
    if (a.erase || !changes.empty()) damage_slot(ctx, a, changes, done);
    if (a.backup) damage_backup(ctx, done);
    if (ctx.json) {
        print_json({{"board", a.dir}, {"changes", done}});
        return;
    }
    for (const auto& d : done) {
        std::printf("  %s", d["what"].get<std::string>().c_str());
        if (d.contains("from")) {
            std::printf(" (offset %u): 0x%02x -> 0x%02x", d["offset"].get<unsigned>(),
                        d["from"].get<unsigned>(), d["to"].get<unsigned>());
        }
        std::printf("\n");
    }
}

namespace {

void add_board(Cli& cli) {
    Context& ctx = cli.ctx;
    auto a = std::make_shared<BoardArgs>();
    auto* board = cli.app.add_subcommand("board", "simulated boards for training and tests");
    board->require_subcommand(1);
    auto* bc = board->add_subcommand("create", "make a simulated board in a new directory");
    bc->add_option("DIR", a->create.dir, "board directory")->required();
    std::vector<std::string> media;
    for (const flash::FlashMedium& row : flash::kMedia) media.push_back(medium_word(row));
    complete_with(bc->add_option("--medium", a->create.medium, "nor, nand or emmc (default nor)"), media);
    bc->add_option("--partition", a->create.partitions,
                   "NAME:SIZE:ERASE, repeatable (replaces the default table)");
    bc->add_option("--erase-size", a->create.erase_size, "erase-block size of every partition");
    bc->add_option("--page-size", a->create.page_size, "NAND page size");
    bc->add_option("--emmc-size", a->create.emmc_size, "size of the eMMC device");
    bc->add_option("--bad-block", a->create.bad_blocks, "PARTITION:BLOCK, repeatable (NAND)");
    bc->add_flag("--protection", a->create.protection, "turn the flash lock driver's write protection on");
    bc->add_option("--area-end", a->create.area_end,
                   "contents of the area-end file /sbin/envext, e.g. 0x60000");
    bc->add_flag("--no-area-end", a->create.no_area_end,
                 "no area-end file (eMMC boards have one by default)");
    bc->add_flag("--ext-gate", a->create.ext_gate,
                 "create /sbin/envexDate (the extended data slot is offered)");
    cli.on(bc, [&ctx, a] { cmd_board_create(ctx, a->create); });
    auto* bb = board->add_subcommand("boot", "start the board: start-up, banner, summary, reboot request");
    bb->add_option("DIR", a->dir, "board directory")->required();
    cli.on(bb, [&ctx, a] { cmd_board_boot(ctx, a->dir); });
    auto* bd = board->add_subcommand("damage", "damage the record image slot or the backup copy on purpose");
    bd->add_option("DIR", a->damage.dir, "board directory")->required();
    bd->add_option("--flip", a->damage.flips,
                   "OFFSET[:MASK]: XOR slot byte OFFSET (0-1023) with MASK (0xff)");
    bd->add_option("--record-byte", a->damage.record_bytes, "N[:MASK]: XOR the data copy of record byte N");
    bd->add_flag("--recrc", a->damage.recrc,
                 "recompute the image CRC afterwards, so the inner checks decide");
    bd->add_flag("--erase", a->damage.erase, "erase the slot (every byte 0xff)");
    bd->add_flag("--backup", a->damage.backup, "spoil the backup copy (it no longer decodes)");
    cli.on(bd, [&ctx, a] { cmd_board_damage(ctx, a->damage); });
}

const CommandTable board_table(60, add_board);

}  // namespace

}  // namespace varnik::tool
