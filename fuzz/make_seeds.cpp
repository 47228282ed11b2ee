// SPDX-License-Identifier: MIT
// Writes the seed corpora: make_seeds DIR fills DIR/<target>/ with a few
// well-formed inputs per target (the fuzzer mutates from there).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "maintenance/health_check.h"
#include "redo_block.h"
#include "seed_images.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Set once in main before the first seed call; both overloads build their paths from it.
fs::path g_root;

// Creates the target's directory on demand and replaces a seed of the same name. The stream is a
// temporary, so the file is closed when the statement ends.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::create_directories(g_root / target);
    std::ofstream(g_root / target / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Stores the characters without a terminating NUL, so a text seed is exactly as long as its
// string.
void seed(const std::string& target, const std::string& name, const std::string& text) {
    seed(target, name, Bytes(text.begin(), text.end()));
}

// Takes its argument by value, so the caller's image stays unshifted; the cast wraps each sum
// modulo 256.
Bytes shifted(Bytes image) {
    for (auto& b : image) b = static_cast<uint8_t>(b + varnik::maintenance::kBackupShift);
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    using namespace varnik::fuzz;
    const Bytes good = good_image();
    const Bytes damaged = damaged_image();

    seed("image_decoder_fuzz", "good", good);
    seed("image_decoder_fuzz", "erased", Bytes(1024, 0xFF));
    // The repair's inputs: a mode byte (even: XOR over a good image, odd:
    // the image itself), then the bytes.
    auto damage = [](std::initializer_list<std::pair<size_t, size_t>> bytes) {
        // Byte 0 stays 0, the even mode, so the mask for image position p sits at index p + 1.
        Bytes mask(1025, 0);
        for (auto [q, i] : bytes) mask[1 + varnik::codec::stored_data_pos(q, i)] ^= 0x5A;
        return mask;
    };
    seed("repair_fuzz", "undamaged", Bytes{0});
    seed("repair_fuzz", "quarter1", damage({{1, 1}, {1, 15}, {1, 30}}));
    seed("repair_fuzz", "quarter3", damage({{3, 20}}));
    seed("repair_fuzz", "quarter3-or", damage({{3, 2}}));
    // The braces make one byte of value 1, the odd mode; parentheses would make one zero byte.
    Bytes raw{1};
    raw.insert(raw.end(), damaged.begin(), damaged.end());
    seed("repair_fuzz", "raw-damaged", raw);

    Bytes transport(2176);
    KqFlashDateEncToServerDate(good.data(), transport.data());
    seed("transport_identity_fuzz", "good", transport);
    Bytes mac_record(128);
    const uint8_t mac[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55},
                  oem[6] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    KqMacFlashDateEncToServerDate(mac, oem, mac_record.data());
    seed("transport_mac_fuzz", "good", mac_record);

    // The length picks the slot: 1026 blank, 1024 good record, 1025 damaged image.
    Bytes backup = shifted(good);
    // The target takes size % 3: 1024 gives 1, the good record. Each byte appended below moves on
    // one slot: 1025 gives 2 (damaged), 1026 gives 0 (blank).
    seed("backup_fuzz", "good-record-slot", backup);
    backup.push_back(0);
    seed("backup_fuzz", "damaged-slot", backup);
    backup.push_back(0);
    seed("backup_fuzz", "blank-slot", backup);

    seed("cmdline_fuzz", "nor",
         "mem=96M console=ttyAMA0,115200 root=/dev/mtdblock2 mtdparts=sfc:256K(boot)\n");
    seed("cmdline_fuzz", "nand", "mem=96M ubi.mtd=3 mtdparts=hinand:1M(boot),1M(priv)\n");
    seed("cmdline_fuzz", "emmc", "root=/dev/mmcblk0p3 blkdevparts=mmcblk0:1M(boot),-(rootfs)\n");
    seed("proc_mtd_fuzz", "nor",
         "dev:    size   erasesize  name\nmtd0: 00040000 00010000 \"boot\"\nmtd1: 00300000 00010000 "
         "\"kernel\"\nmtd2: 00900000 00010000 \"rootfs\"\nmtd3: 003c0000 00010000 \"config\"\n");
    seed("proc_mtd_fuzz", "uboot",
         "dev:    size   erasesize  name\nmtd0: 00020000 00010000 \"boot\"\nmtd1: 00100000 00020000 "
         "\"priv\"\nmtd2: 00040000 00010000 \"uboot\"\n");
    seed("mounts_fuzz", "config",
         "rootfs / rootfs rw 0 0\n/dev/mtdblock4 /mnt/mtd/Config jffs2 rw,relatime 0 0\n");
    seed("mounts_fuzz", "other", "proc /proc proc rw 0 0\n/dev/mtdblock3 /mnt/cfg jffs2 rw 0 0\n");
    // With its newline this text is 8 bytes long, so it also reaches the extended-slot write that
    // runs when size % 8 is 0; the next two, of 7 and 6 bytes, only read.
    seed("envext_fuzz", "aligned", "0x60000\n");
    seed("envext_fuzz", "odd", "0x60001");
    seed("envext_fuzz", "no-prefix", "60000\n");

    Bytes info(128, 0);
    // In little-endian order these are 0x1234 at offset 120 and 0x5678 at 124. The 128-byte length
    // also makes the target run start-up, which the 100-byte seed does not.
    info[120] = 0x34, info[121] = 0x12, info[124] = 0x78, info[125] = 0x56;
    seed("oem_info_fuzz", "fields", info);
    seed("oem_info_fuzz", "short", Bytes(100, 0));
    // The first byte serves twice: it is file content, and the target also takes its raw channel
    // count from it, here 16.
    const Bytes devdesc = {16, 0, 0, 0, 8, 0, 0, 0};
    seed("devdesc_fuzz", "custom", devdesc);
    Bytes devdesc40(40, 0);
    devdesc40[0] = 16, devdesc40[4] = 20;
    seed("devdesc_fuzz", "too-many", devdesc40);

    // The write-ahead copy at start-up: genuine copies of rewriting the redo
    // target's block, the block holding the old area.
    namespace redo = varnik::fuzz::redo;
    const Bytes block = redo::intact_block();
    Bytes field = block;
    {
        // One flipped record bit is enough for a different image. The fixed srand value keeps the
        // encoder's rand() filler, and so the seed, the same on every run.
        auto record = seed_record();
        record[40] ^= 0x01;
        std::srand(2);
        CryptoEncryptFlashData(record.data(), field.data() + redo::kImageAt);
    }
    seed("redo_fuzz", "field-change", redo::copy_v2(block, field));
    Bytes ext = block;
    // Changes only the first 64 payload bytes, from block offset 0xF880; the record image at
    // 0xFC00 stays as it was.
    for (uint32_t i = 0; i < 64; ++i) ext[redo::kExtAt + i] = static_cast<uint8_t>(0xA0 + i);
    seed("redo_fuzz", "extended-change", redo::copy_v2(block, ext));
    // The rest of the copy's block is not what the board holds.
    Bytes planted = field;
    // This range lies before the area at 0xF800 and holds no erased bytes, so a replay must leave
    // the board's own data there.
    for (uint32_t i = 0x1000; i < 0x1100; ++i) planted[i] ^= 0x3C;
    seed("redo_fuzz", "planted", redo::copy_v2(block, planted));
    // The arguments are swapped: the new block is what the board already holds.
    seed("redo_fuzz", "landed", redo::copy_v2(field, block));
    seed("redo_fuzz", "version1", redo::copy_v1(block, field));
    Bytes truncated = redo::copy_v2(block, field);
    // Cuts the payload short while the header stays whole, so the target's sealed pass can
    // recompute the checks over what is left.
    truncated.resize(truncated.size() / 2);
    seed("redo_fuzz", "truncated", truncated);
    return 0;
}
