// SPDX-License-Identifier: MIT
// Offline work on record images, backup copies and server transport records.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "codec/image.h"
#include "commands.h"
#include "flash/area_guard.h"
#include "flash/location.h"
#include "flash/slot_reader.h"
#include "flash/slot_writer.h"
#include "platform/platform.h"
#include "provisioning/transport.h"

namespace varnik::tool {

namespace {

struct ImageArgs {
    std::string file;
    bool backup = false;
    bool slot = false;  // read the record image slot of the board instead
    std::string out;
    std::string mac, oem_mac;
    bool force = false;
};

// Work on a file answers for the file: --board still names the board (its
// slot for --slot), but no board file changes what a record answers.
void offline(Context& ctx) {
    ctx.open_board();
    answer_from_record_only();
}

// A file of the wrong size is a wrong input (exit 2), like an unreadable one.
void need_size(const Bytes& b, size_t size, const std::string& label, const char* what) {
    if (b.size() != size) {
        throw UsageError(label + ": " + std::to_string(b.size()) + " bytes; " + what + " is " +
                         std::to_string(size) + " bytes");
    }
}

// The check that refuses an image, as the library's decoder names it
// (codec::image_refusal), in words for a person.
Verdict decoder_verdict(const Bytes& image) {
    Verdict v;
    uint32_t computed = 0, stored = 0;
    const codec::Refusal r = codec::image_refusal(image.data(), &computed, &stored);
    v.check = codec::refusal_name(r);
    switch (r) {
        case codec::Refusal::image_crc: {
            constexpr size_t kCrcReasonSize = 96;  // the sentence with both values as 8 hex digits
            char buf[kCrcReasonSize];
            (void)std::snprintf(buf, sizeof buf, "the image CRC does not match (computed 0x%x, stored 0x%x)",
                                computed, stored);
            v.reason = buf;
            break;
        }
        case codec::Refusal::quarter0_md5:
            v.reason = "quarter 0's MD5 check code does not match its data copy (record bytes 0-31)";
            break;
        case codec::Refusal::quarter1_crc:
            v.reason = "quarter 1's CRC check code does not match its data copy (record bytes 32-63)";
            break;
        case codec::Refusal::quarter2_crc:
            v.reason = "quarter 2's CRC check code does not match its data copy (record bytes 64-95)";
            break;
        case codec::Refusal::quarter3_md5:
            v.reason = "quarter 3's MD5 check code does not match its data copy (record bytes 96-127)";
            break;
        case codec::Refusal::or_copy:
            v.reason = "an OR copy of quarters 0-2 disagrees with its data copy (every check code passed)";
            break;
        case codec::Refusal::quarter3_or_copy:
            v.reason = "quarter 3's OR copy disagrees with its data copy (every check code passed)";
            break;
        case codec::Refusal::none:
            v.check = "refused";
            v.reason = "the decoder refused the image";
            break;
    }
    return v;
}

// The check that refuses a transport record, as the library's decoders name
// it (provisioning::transport::Refusal), in words for a person.
Verdict transport_verdict(const provisioning::transport::Refusal& r) {
    using provisioning::transport::Check;
    Verdict v;
    v.check = provisioning::transport::check_name(r.check);
    const std::string index = std::to_string(r.index);
    switch (r.check) {
        case Check::version_tag:
            v.reason =
                "the version tag is wrong (an identity record starts with KQV101, a MAC record with KQV801)";
            break;
        case Check::bank_code:
            v.reason = "the code of bank " + index + " does not match the bank's bytes";
            break;
        case Check::copies:
            v.reason = "the two copies of image byte " + index + " disagree";
            break;
        case Check::mac_copies:
            v.reason = "the copies of MAC byte " + index + " disagree";
            break;
        case Check::oem_mac_copies:
            v.reason = "the copies of OEM MAC byte " + index + " disagree";
            break;
        case Check::md5_code:
            v.reason = "an MD5 code over the MAC copies does not match";
            break;
        case Check::crc_code:
            v.reason = "a CRC code over the MAC copies does not match";
            break;
        case Check::none:
            v.check = "refused";
            v.reason = "the transport decoder refused the record";
            break;
    }
    return v;
}

Bytes load_image(Context& ctx, const ImageArgs& a, std::string* label) {
    if (a.slot) {
        ctx.open_board();
        *label = "record image slot";
        return read_slot(ctx);
    }
    *label = a.backup ? "backup copy " + a.file : "image " + a.file;
    Bytes file = read_file(a.file);
    need_size(file, kImageSize, a.file, "a record image");
    return a.backup ? from_backup(file) : file;
}

}  // namespace

bool slot_blank(const Bytes& slot) {
    return std::all_of(slot.begin(), slot.end(), [](uint8_t c) { return c == 0xFF; }) ||
           std::all_of(slot.begin(), slot.end(), [](uint8_t c) { return c == 0; });
}

unsigned data_position(unsigned record_byte) {
    unsigned char block[64] = {};
    unsigned char codes[64];
    unsigned positions[64];
    CryptoEncrypt_Special(record_byte / 32, block, codes, positions);
    return positions[record_byte % 32];
}

Verdict check_image(const Context& ctx, const Bytes& image, Bytes* record) {
    Verdict v;
    if (image.size() != kImageSize) {
        v.check = "size";
        v.reason = std::to_string(image.size()) + " bytes; a record image is 1024 bytes";
        return v;
    }
    uint8_t rec[kRecordSize] = {};
    int rc = 0;
    quietly(ctx, [&] { rc = CryptoDecryptFlashData(image.data(), rec); });
    if (rc != 0) {
        v = decoder_verdict(image);
        if (std::all_of(image.begin(), image.end(), [](uint8_t c) { return c == 0xFF; })) {
            v.reason += " (every byte is 0xff: an erased slot holds no record image)";
        } else if (std::all_of(image.begin(), image.end(), [](uint8_t c) { return c == 0; })) {
            v.reason += " (every byte is zero)";
        }
        return v;
    }
    if (record != nullptr) record->assign(rec, rec + kRecordSize);
    if (image[0] != codec::kMagic0 || image[1] != codec::kMagic1) {
        v.check = "magic";
        v.reason = "the image decodes, but its magic bytes are " + hex(image.data(), 2, ' ') +
                   ", not d2 d4: the slot reader refuses it before decoding";
        return v;
    }
    v.ok = true;
    return v;
}

// The slot reader tells nothing of where it read; the simulated board's
// journal of device calls does, so the tool needs no copy of the location rules.
Bytes read_slot(Context& ctx, SlotPlace* place) {
    Bytes buf(kImageSize, 0);
    int rc = 0;
    if (ctx.on_sim()) ctx.board->clear_journal();
    quietly(ctx, [&] { rc = GetHWIDDateFromKQmtdByType(1, 0, buf.data(), static_cast<int>(kImageSize)); });
    if (rc != 0) throw Failure(kNoFlash);
    if (place != nullptr && ctx.on_sim()) {
        bool found = false;
        for (const auto& e : ctx.board->journal()) {
            if (e.kind == sandbox::JournalEntry::Kind::read && e.length == kImageSize && e.result == 1024) {
                place->device = e.device;
                place->offset = e.offset;
                found = true;
            }
        }
        if (!found) throw Failure("the record image slot was not found on the board");
    }
    return buf;
}

bool has_identity_area(Context& ctx) {
    // A look only: the library's state (storage kind, records) stays as it was.
    WorkingCopyKeeper keep;
    HWID_INFO saved;
    std::memset(&saved, 0, sizeof saved);
    std::memcpy(saved.hwinfo.bytes, g_hwid.bytes, kRecordSize);
    saved.cryptotype = g_cryptotype;
    struct Restore {
        HWID_INFO& info;
        ~Restore() { CryptoSetHWIDInfo(&info); }
    } restore{saved};
    try {
        read_slot(ctx);
        return true;
    } catch (const Failure&) {
        return false;
    }
}

void cmd_image_check(Context& ctx, const ImageArgs& a) {
    offline(ctx);
    std::string label;
    Bytes image = load_image(ctx, a, &label);
    Bytes record;
    Verdict v = check_image(ctx, image, &record);
    if (ctx.json) {
        Json j{{"source", label}, {"ok", v.ok}};
        if (!v.ok) j["check"] = v.check, j["reason"] = v.reason;
        if (v.ok) j["mac"] = mac_text(record.data() + record::kMacOffset);
        print_json(j);
    } else if (v.ok) {
        std::printf("%s: ok, the image decodes (MAC %s)\n", label.c_str(),
                    mac_text(record.data() + record::kMacOffset).c_str());
    } else {
        std::printf("%s: refused: %s\n", label.c_str(), v.reason.c_str());
    }
    if (!v.ok) throw Failure("");
}

void cmd_image_decode(Context& ctx, const ImageArgs& a) {
    offline(ctx);
    std::string label;
    Bytes image = load_image(ctx, a, &label);
    Bytes record;
    Verdict v = check_image(ctx, image, &record);
    if (!v.ok && v.check != "magic") throw Failure(label + ": the image does not decode: " + v.reason);
    if (!a.out.empty()) write_file(a.out, record);
    auto answers = answers_for(ctx, record);
    if (ctx.json) {
        Json j{{"source", label}, {"fields", answers_json(answers)}, {"record", hex(record, '\0')}};
        if (!v.ok) j["warning"] = v.reason;
        print_json(j);
        return;
    }
    if (!v.ok) (void)std::fprintf(stderr, "varnik: warning: %s\n", v.reason.c_str());
    if (!ctx.kv) std::printf("%s\n\n", label.c_str());
    print_answers(ctx, answers);
}

void cmd_image_encode(Context& ctx, const ImageArgs& a) {
    offline(ctx);
    if (a.out.empty()) throw UsageError("image encode needs -o FILE for the image");
    Bytes record = record_from_input(ctx, read_file(a.file), a.file);
    Bytes image(kImageSize, 0);
    int rc = 0;
    quietly(ctx, [&] { rc = CryptoEncryptFlashData(record.data(), image.data()); });
    if (rc != 0) throw Failure("the encoder refused the record");
    write_file(a.out, a.backup ? to_backup(image) : image);
    if (ctx.json) {
        print_json({{"image", a.out}, {"backup", a.backup}, {"record", hex(record, '\0')}});
    } else {
        std::printf("wrote %s %s (MAC %s)\n", a.backup ? "backup copy" : "record image", a.out.c_str(),
                    mac_text(record.data() + record::kMacOffset).c_str());
    }
}

void cmd_image_repair(Context& ctx, const ImageArgs& a) {
    offline(ctx);
    std::string label;
    Bytes image = load_image(ctx, a, &label);
    // The record as read: every record byte straight from its data copy, the
    // MAC through the library's own reader (it removes the MAC offsets).
    Bytes as_read(kRecordSize);
    for (unsigned n = 0; n < kRecordSize; ++n) as_read[n] = image[data_position(n)];
    quietly(ctx, [&] { CryptoDirectGetMac(image.data(), as_read.data() + record::kMacOffset); });

    uint8_t record[kRecordSize] = {};
    uint8_t flags[16];
    std::memset(flags, 0xFF, sizeof flags);
    int rc = 0;
    quietly(ctx, [&] { rc = CryptoDirectGetFlashData(image.data(), record, flags); });
    std::vector<unsigned> untrusted;
    for (unsigned n = 0; n < kRecordSize; ++n) {
        if (((flags[n / 8] >> (n % 8)) & 1) == 0) untrusted.push_back(n);
    }
    Json restored = Json::array();
    for (unsigned n = 0; n < kRecordSize; ++n) {
        if (rc == 0 && record[n] != as_read[n])
            restored.push_back({{"byte", n}, {"from", as_read[n]}, {"to", record[n]}});
    }
    const bool repaired = rc == 0;
    std::string verdict = !repaired ? "not repaired: no combination of corrections passes every check"
                          : restored.empty()
                              ? "nothing to restore: the record bytes agree with their check codes"
                              : "repaired";
    if (repaired && !a.out.empty()) {
        Bytes fixed(kImageSize, 0);
        int erc = 0;
        quietly(ctx, [&] { erc = CryptoEncryptFlashData(record, fixed.data()); });
        if (erc != 0) throw Failure("the encoder refused the repaired record");
        write_file(a.out, a.backup ? to_backup(fixed) : fixed);
    }
    if (ctx.json) {
        print_json({{"source", label},
                    {"repaired", repaired},
                    {"result", rc},
                    {"verdict", verdict},
                    {"untrusted", untrusted},
                    {"restored", restored},
                    {"record", hex(record, kRecordSize, '\0')}});
    } else {
        std::printf("%s: %s\n", label.c_str(), verdict.c_str());
        std::printf("untrusted bytes (damage flags):");
        if (untrusted.empty()) std::printf(" none");
        for (unsigned n : untrusted) std::printf(" %u", n);
        std::printf("\n");
        for (const auto& r : restored) {
            std::printf("restored byte %3u: 0x%02x -> 0x%02x\n", r["byte"].get<unsigned>(),
                        r["from"].get<unsigned>(), r["to"].get<unsigned>());
        }
        if (repaired && !a.out.empty()) std::printf("wrote the repaired image to %s\n", a.out.c_str());
    }
    if (!repaired) throw Failure("");
}

// ---------------------------------------------------------------- transport records

void cmd_transport_encode_identity(Context& ctx, const ImageArgs& a) {
    offline(ctx);
    if (a.out.empty()) throw UsageError("transport encode identity needs -o FILE for the server record");
    Bytes file = read_file(a.file);
    Bytes image;
    if (file.size() == kImageSize && !looks_like_json(file)) {
        image = a.backup ? from_backup(file) : file;
    } else {
        Bytes record = record_from_input(ctx, file, a.file);
        image.assign(kImageSize, 0);
        quietly(ctx, [&] { CryptoEncryptFlashData(record.data(), image.data()); });
    }
    Verdict v = check_image(ctx, image);
    if (!v.ok) throw Failure(a.file + ": the image does not decode, a board would refuse it: " + v.reason);
    Bytes transport(kIdentityTransportSize, 0);
    quietly(ctx, [&] { KqFlashDateEncToServerDate(image.data(), transport.data()); });
    write_file(a.out, transport);
    if (ctx.json)
        print_json({{"transport", a.out}, {"kind", "identity"}});
    else
        std::printf("wrote server identity record %s (2176 bytes)\n", a.out.c_str());
}

void cmd_transport_encode_mac(Context& ctx, const std::string& mac, const std::string& oem_mac,
                              const std::string& out, bool force) {
    offline(ctx);
    auto m = parse_mac(mac, "--mac");
    auto o = parse_mac(oem_mac, "--oem-mac");
    check_mac(m.data(), "--mac", force);
    check_mac(o.data(), "--oem-mac", force);
    if (out.empty()) throw UsageError("transport encode mac needs -o FILE for the server record");
    Bytes transport(kMacTransportSize, 0);
    quietly(ctx, [&] { KqMacFlashDateEncToServerDate(m.data(), o.data(), transport.data()); });
    write_file(out, transport);
    if (ctx.json)
        print_json({{"transport", out},
                    {"kind", "mac"},
                    {"mac", mac_text(m.data())},
                    {"oem_mac", mac_text(o.data())}});
    else
        std::printf("wrote server MAC record %s (MAC %s, OEM MAC %s)\n", out.c_str(),
                    mac_text(m.data()).c_str(), mac_text(o.data()).c_str());
}

Verdict decode_identity_transport(const Context& ctx, const Bytes& t, Bytes* image) {
    Verdict v;
    if (t.size() != kIdentityTransportSize) {
        v.check = "size";
        v.reason = std::to_string(t.size()) + " bytes; a server identity record is 2176 bytes";
        return v;
    }
    image->assign(kImageSize, 0);
    int rc = 0;
    quietly(ctx, [&] { rc = KqServerDateDecToFlashDate(t.data(), image->data()); });
    if (rc != 0) {
        Bytes scratch(kImageSize);
        return transport_verdict(provisioning::transport::decode_identity(t.data(), scratch.data()));
    }
    v.ok = true;
    return v;
}

Verdict decode_mac_transport(const Context& ctx, const Bytes& t, uint8_t mac[6], uint8_t oem[6]) {
    Verdict v;
    if (t.size() != kMacTransportSize) {
        v.check = "size";
        v.reason = std::to_string(t.size()) + " bytes; a server MAC record is 128 bytes";
        return v;
    }
    int rc = 0;
    quietly(ctx, [&] { rc = KqMacServerDateDecToFlashDate(t.data(), mac, oem); });
    if (rc != 0) {
        uint8_t scratch_mac[6], scratch_oem[6];
        return transport_verdict(provisioning::transport::decode_mac(t.data(), scratch_mac, scratch_oem));
    }
    v.ok = true;
    return v;
}

void cmd_transport_decode_identity(Context& ctx, const ImageArgs& a) {
    offline(ctx);
    Bytes image;
    Bytes t = read_file(a.file);
    need_size(t, kIdentityTransportSize, a.file, "a server identity record");
    Verdict v = decode_identity_transport(ctx, t, &image);
    if (!v.ok) throw Failure(a.file + ": refused: " + v.reason);
    Bytes record;
    Verdict iv = check_image(ctx, image, &record);
    if (!a.out.empty()) write_file(a.out, image);
    if (!iv.ok && iv.check != "magic") {
        throw Failure(a.file + ": the record passes its checks, but the image it carries does not decode: " +
                      iv.reason);
    }
    auto answers = answers_for(ctx, record);
    if (ctx.json) {
        print_json({{"source", a.file},
                    {"kind", "identity"},
                    {"fields", answers_json(answers)},
                    {"record", hex(record, '\0')}});
        return;
    }
    std::printf("server identity record %s: ok, carries a record image that decodes\n\n", a.file.c_str());
    print_answers(ctx, answers);
}

void cmd_transport_decode_mac(Context& ctx, const std::string& file) {
    offline(ctx);
    uint8_t mac[6] = {}, oem[6] = {};
    Bytes t = read_file(file);
    need_size(t, kMacTransportSize, file, "a server MAC record");
    Verdict v = decode_mac_transport(ctx, t, mac, oem);
    if (!v.ok) throw Failure(file + ": refused: " + v.reason);
    if (ctx.json) {
        print_json({{"source", file}, {"kind", "mac"}, {"mac", mac_text(mac)}, {"oem_mac", mac_text(oem)}});
    } else {
        std::printf("server MAC record %s: ok\n  MAC      %s\n  OEM MAC  %s\n", file.c_str(),
                    mac_text(mac).c_str(), mac_text(oem).c_str());
    }
}

namespace {

void need_file(const ImageArgs& a) {
    if (a.file.empty() && !a.slot) throw UsageError("give an image FILE (or --slot for the board's slot)");
    if (!a.file.empty() && a.slot) throw UsageError("give FILE or --slot, not both");
}

void add_image_source(CLI::App* c, ImageArgs& a) {
    c->add_option("FILE", a.file, "record image file (1024 bytes)");
    c->add_flag("--backup", a.backup, "the file is a backup copy (every byte shifted)");
    c->add_flag("--slot", a.slot, "read the record image slot of the board instead of FILE");
}

void add_images(Cli& cli) {
    Context& ctx = cli.ctx;
    auto a = std::make_shared<ImageArgs>();
    auto* image = cli.app.add_subcommand("image", "offline work on record images and backup copies");
    image->require_subcommand(1);
    auto* i_chk = image->add_subcommand("check", "say whether an image decodes, and which check fails");
    add_image_source(i_chk, *a);
    cli.on(i_chk, [&ctx, a] {
        need_file(*a);
        cmd_image_check(ctx, *a);
    });
    auto* i_dec = image->add_subcommand("decode", "print the record an image carries");
    add_image_source(i_dec, *a);
    i_dec->add_option("-o,--output", a->out, "also write the record (128 bytes) to this file");
    cli.on(i_dec, [&ctx, a] {
        need_file(*a);
        cmd_image_decode(ctx, *a);
    });
    auto* i_enc = image->add_subcommand("encode", "turn a record (128 bytes or JSON) into an image");
    i_enc->add_option("RECORD", a->file, "record file")->required();
    i_enc->add_option("-o,--output", a->out, "image file to write")->required();
    i_enc->add_flag("--backup", a->backup, "write it as a backup copy");
    cli.on(i_enc, [&ctx, a] { cmd_image_encode(ctx, *a); });
    auto* i_rep =
        image->add_subcommand("repair", "rebuild the record of a damaged image, say what was restored");
    add_image_source(i_rep, *a);
    i_rep->add_option("-o,--output", a->out, "write the repaired image (same form as the input) here");
    cli.on(i_rep, [&ctx, a] {
        need_file(*a);
        cmd_image_repair(ctx, *a);
    });

    auto* tr = cli.app.add_subcommand("transport", "server transport records: identity and MAC");
    tr->require_subcommand(1);
    auto* t_enc = tr->add_subcommand("encode", "make a server record");
    t_enc->require_subcommand(1);
    auto* te_id = t_enc->add_subcommand("identity", "from a record image, or a record (128 bytes or JSON)");
    te_id->add_option("INPUT", a->file, "image or record file")->required();
    te_id->add_option("-o,--output", a->out, "server record to write (2176 bytes)")->required();
    te_id->add_flag("--backup", a->backup, "INPUT is a backup copy");
    cli.on(te_id, [&ctx, a] { cmd_transport_encode_identity(ctx, *a); });
    auto* te_mac = t_enc->add_subcommand("mac", "from a MAC and an OEM MAC address");
    te_mac->add_option("--mac", a->mac, "MAC address")->required();
    te_mac->add_option("--oem-mac", a->oem_mac, "OEM MAC address")->required();
    te_mac->add_option("-o,--output", a->out, "server record to write (128 bytes)")->required();
    te_mac->add_flag("--force", a->force, "take MAC addresses that a boot loader would refuse");
    cli.on(te_mac, [&ctx, a] { cmd_transport_encode_mac(ctx, a->mac, a->oem_mac, a->out, a->force); });
    auto* t_dec = tr->add_subcommand("decode", "check a server record and print what it carries");
    t_dec->require_subcommand(1);
    auto* td_id = t_dec->add_subcommand("identity", "a server identity record (2176 bytes)");
    td_id->add_option("FILE", a->file, "server record")->required();
    td_id->add_option("-o,--output", a->out, "also write the record image it carries");
    cli.on(td_id, [&ctx, a] { cmd_transport_decode_identity(ctx, *a); });
    auto* td_mac = t_dec->add_subcommand("mac", "a server MAC record (128 bytes)");
    td_mac->add_option("FILE", a->file, "server record")->required();
    cli.on(td_mac, [&ctx, a] { cmd_transport_decode_mac(ctx, a->file); });
}

const CommandTable image_table(40, add_images);

// ---- where and dump: a technician's read-only look at the identity area

// Where the identity area lies, located as the slot reader locates it.
struct AreaPlace {
    std::string medium;
    std::string device;
    uint32_t area_end = 0;
    uint32_t erase_size = 0;
    int64_t block_start = 0;
    int64_t image = 0, spare = 0, extended = 0;  // slot offsets, negative: before the device
    uint32_t lock_version = 0;                   // 0: the driver reports no protection
};

AreaPlace locate_identity_area(Context& ctx) {
    using namespace varnik::flash;
    ctx.open_board();
    AreaPlace p;
    bool found = false;
    quietly(ctx, [&] {
        // As a slot read: no rewrite of the block runs meanwhile.
        AreaGuard guard(AreaGuard::Access::read);
        UbootInfo info{};
        if (locate_area(&info) != Located::ok) return;
        const FlashMedium* medium = find_medium(static_cast<int32_t>(info.eBootType));
        if (medium == nullptr) return;
        char path[kDevicePathSize];
        device_path(info, path);
        std::string device = path;
        int fd = platform::board().dev_open(path, O_RDONLY);
        if (fd < 0) {
            device = "/dev/mtd/mtd0";  // the reader's second try
            fd = platform::board().dev_open(device.c_str(), O_RDONLY);
        }
        if (fd < 0) return;
        const bool located = !medium->good_block_search || find_good_block(fd, &info) == 0;
        // The driver's version query only asks; no lock or unlock is sent.
        if (located) p.lock_version = Flash_GetLockVersionV2(fd);
        platform::board().dev_close(fd);
        if (!located || info.areaEnd < kImageSlotSize) return;
        p.medium = medium->name;
        p.device = device;
        p.area_end = info.areaEnd;
        p.erase_size = info.eraseSize != 0 ? info.eraseSize : medium->fixed_block;
        p.block_start = block_geometry(info.areaEnd, p.erase_size, kImageSlotSize).start;
        p.image = static_cast<int64_t>(info.areaEnd) - slot_distance(kSlotImage);
        p.spare = static_cast<int64_t>(info.areaEnd) - slot_distance(kSlotSpare);
        p.extended = static_cast<int64_t>(info.areaEnd) - slot_distance(kSlotExtended);
        found = true;
    });
    if (!found) throw Failure(kNoFlash);
    return p;
}

std::string offset_text(int64_t v) {
    return v < 0 ? std::string("none (before the device start)") : hex32(static_cast<uint32_t>(v));
}
Json offset_json(int64_t v) { return v < 0 ? Json(nullptr) : Json(v); }

void cmd_where(Context& ctx) {
    const AreaPlace p = locate_identity_area(ctx);
    const int64_t block_end = p.block_start + p.erase_size;
    if (ctx.json) {
        print_json({{"medium", p.medium},
                    {"device", p.device},
                    {"area_end", p.area_end},
                    {"erase_size", p.erase_size},
                    {"block", {{"start", p.block_start}, {"end", block_end}}},
                    {"slots",
                     {{"image", offset_json(p.image)},
                      {"spare", offset_json(p.spare)},
                      {"extended", offset_json(p.extended)}}},
                    {"lock", {{"protection", p.lock_version != 0}, {"version", p.lock_version}}}});
        return;
    }
    std::printf("medium         %s\n", p.medium.c_str());
    std::printf("device         %s\n", p.device.c_str());
    std::printf("erase size     %s\n", hex32(p.erase_size).c_str());
    std::printf("block          %s - %s (the erase block a burn rewrites)\n",
                hex32(static_cast<uint32_t>(p.block_start)).c_str(),
                hex32(static_cast<uint32_t>(block_end)).c_str());
    std::printf("area end       %s\n", hex32(p.area_end).c_str());
    std::printf("record image   %s (1024 bytes)\n", offset_text(p.image).c_str());
    std::printf("spare slot     %s (1024 bytes)\n", offset_text(p.spare).c_str());
    std::printf("extended slot  %s (896 bytes)\n", offset_text(p.extended).c_str());
    if (p.lock_version != 0) {
        std::printf("lock           write protection by the lock driver (version %s)\n",
                    hex32(p.lock_version).c_str());
    } else {
        std::printf(
            "lock           no write protection reported (the driver does not answer the version query)\n");
    }
}

void cmd_dump(Context& ctx, const std::string& file, bool force) {
    ctx.open_board();
    if (!force && file_exists(file)) throw Failure(file + " exists; --force overwrites it");
    const Bytes slot = read_slot(ctx);  // Failure: no flash with the identity area
    // O_EXCL without --force: a file made meanwhile is not overwritten either.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL), 0644);
    if (fd < 0) {
        throw Failure(file + ": cannot be written (" + std::strerror(errno) + ")" +
                      (errno == EEXIST ? "; --force overwrites it" : ""));
    }
    const ssize_t n = ::write(fd, slot.data(), slot.size());
    if (::close(fd) != 0 || n != static_cast<ssize_t>(slot.size())) {
        ::unlink(file.c_str());
        throw Failure(file + ": short write");
    }
    if (ctx.json) {
        print_json({{"file", file}, {"length", slot.size()}, {"blank", slot_blank(slot)}});
    } else {
        std::printf("%s: the record image slot, %zu bytes%s\n", file.c_str(), slot.size(),
                    slot_blank(slot) ? " (blank)" : "");
    }
}

void add_where_dump(Cli& cli) {
    Context& ctx = cli.ctx;
    auto* where = cli.app.add_subcommand(
        "where",
        "where the identity area lies: device, erase block, slot offsets, medium, lock driver. Reads only");
    cli.on(where, [&ctx] { cmd_where(ctx); });
    struct DumpArgs {
        std::string file;
        bool force = false;
    };
    auto d = std::make_shared<DumpArgs>();
    auto* dump =
        cli.app.add_subcommand("dump", "write the raw record image slot (1024 bytes) to FILE. Reads only");
    dump->add_option("FILE", d->file, "file to write")->required();
    dump->add_flag("--force", d->force, "overwrite FILE if it exists");
    cli.on(dump, [&ctx, d] { cmd_dump(ctx, d->file, d->force); });
}

const CommandTable where_table(16, add_where_dump);

}  // namespace

}  // namespace varnik::tool
