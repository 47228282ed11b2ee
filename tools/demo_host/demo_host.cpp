// SPDX-License-Identifier: MIT
// demo_host: what a recorder's host process sees of libvarnik. It hands the
// library a sample capability record (as start-up would after loading it
// from flash), prints the banner, asks a few capability queries and prints
// the three summaries. It touches no flash and writes no file.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "varnik/varnik.h"

namespace {

// Record bit n is bit n % 8 of byte n / 8; a field's low bit comes first.
void put_bits(DVR_HWINFO& rec, int first, int width, uint32_t value) {
    for (int i = 0; i < width; ++i) {
        const int bit = first + i;
        const auto mask = static_cast<unsigned char>(1u << (bit % 8));
        if ((value >> i) & 1u) {
            rec.bytes[bit / 8] |= mask;
        } else {
            rec.bytes[bit / 8] &= static_cast<unsigned char>(~mask);
        }
    }
}

// NOLINTBEGIN(readability-magic-numbers): the sample board's record, each field at its bits as commented
DVR_HWINFO sample_record() {
    DVR_HWINFO rec;
    std::memset(&rec, 0, sizeof rec);
    put_bits(rec, 0, 7, 16);  // field 1
    put_bits(rec, 7, 4, 3);   // field 2
    put_bits(rec, 11, 5, 5);  // field 3
    const unsigned char mac[6] = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A};
    std::memcpy(rec.bytes + 4, mac, sizeof mac);
    put_bits(rec, 92, 4, 1);      // field 36
    put_bits(rec, 102, 5, 3);     // field 12
    put_bits(rec, 107, 5, 5);     // field 13
    put_bits(rec, 136, 8, 0x42);  // production model
    const unsigned char ident[6] = {'D', 'E', 'M', 'O', '0', '1'};
    std::memcpy(rec.bytes + 18, ident, sizeof ident);
    put_bits(rec, 256, 4, 1);   // one slave chip: no custom channel count is looked up
    put_bits(rec, 260, 6, 16);  // master video channels
    put_bits(rec, 266, 6, 8);   // slave video channels
    put_bits(rec, 272, 6, 4);   // master audio channels
    put_bits(rec, 278, 6, 2);   // slave audio channels
    put_bits(rec, 292, 6, 2);   // disks
    put_bits(rec, 298, 6, 16);  // alarm inputs
    put_bits(rec, 304, 4, 4);   // alarm outputs
    put_bits(rec, 352, 3, 3);   // master chip
    put_bits(rec, 420, 2, 1);   // raw bits of the derived flag 112
    put_bits(rec, 436, 6, 4);   // field 117
    const unsigned char oem_mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    std::memcpy(rec.bytes + 78, oem_mac, sizeof oem_mac);
    put_bits(rec, 672, 32, 0x00010203);  // field 158
    put_bits(rec, 960, 16, 0x1234);      // OEM identifier
    return rec;
}
// NOLINTEND(readability-magic-numbers)

uint32_t query(int cmd) {
    uint32_t v = 0;
    get_dvr_hwinfo(cmd, &v);
    return v;
}

void print_hex(const char* label, const unsigned char* p, size_t n) {
    std::printf("  %-22s", label);
    for (size_t i = 0; i < n; ++i) std::printf(i == 0 ? "%02x" : ":%02x", p[i]);
    std::printf("\n");
}

// NOLINTBEGIN(readability-magic-numbers): the query commands asked, each printed in its label
void print_queries() {
    std::printf("\nQueries\n");
    unsigned char bytes[12];
    get_dvr_hwinfo(5, bytes);
    print_hex("MAC (5):", bytes, 6);
    get_dvr_hwinfo(215, bytes);
    print_hex("OEM MAC (215):", bytes, 6);
    get_dvr_hwinfo(35, bytes);
    print_hex("extension (35):", bytes, 12);
    std::printf("  %-22s0x%02x\n", "model (33):", query(33));
    std::printf("  %-22s%u\n", "master video (66):", query(66));
    std::printf("  %-22s%u (135: %u)\n", "disks (72):", query(72), query(135));
    std::printf("  %-22s%u\n", "derived flag (112):", query(112));
    std::printf("  %-22s0x%04x\n", "OEM identifier (212):", query(212));
}
// NOLINTEND(readability-magic-numbers)

void print_burn_info() {
    std::printf("\nSystemGetBurnInfo\n");
    SYSTEM_BURN_INFO burn;
    const int burn_result = SystemGetBurnInfo(&burn);
    std::printf("  %-22s%d\n", "result:", burn_result);
    std::printf("  %-22s%u\n", "storage code:", burn.storage);
    std::printf("  %-22s%u, %u, %u\n", "fields 1, 2, 3:", burn.field1, burn.field2, burn.field3);
    print_hex("MAC:", burn.mac, sizeof burn.mac);
    print_hex("identifier block:", burn.ident, sizeof burn.ident);
    std::printf("  %-22s0x%03x\n", "fields 12/13 packed:", static_cast<unsigned>(burn.field12_13));
    std::printf("  %-22s0x%04x, 0x%04x, 0x%08x\n",
                "fields 212, 213, 214:", static_cast<unsigned>(burn.oem_id),
                static_cast<unsigned>(burn.field213), static_cast<unsigned>(burn.field214));
    print_hex("OEM MAC:", burn.oem_mac, sizeof burn.oem_mac);
    std::printf("  %-22s%u\n", "field 36:", burn.field36);

    std::printf("\nSystemGetExBurnInfo\n");
    SYSTEM_EX_BURN_INFO ex;
    const int ex_result = SystemGetExBurnInfo(&ex);
    std::printf("  %-22s%d%s\n", "result:", ex_result, ex_result != 0 ? " (no extension block burned)" : "");
    print_hex("OEM MAC:", ex.oem_mac, sizeof ex.oem_mac);
    print_hex("extension:", ex.ext, sizeof ex.ext);
    print_hex("identifier block:", ex.ident, sizeof ex.ident);
}

void print_ex_function() {
    std::printf("\nSystemGetExFunction\n");
    SYSTEM_EX_FUNCTION fn;
    const int fn_result = SystemGetExFunction(&fn);
    std::printf("  %-22s%d\n", "result:", fn_result);
    std::printf("  %-22s%u\n", "function flag:", fn.function_flag);
    std::printf("  %-22s%u\n", "field 102:", fn.field102);
    std::printf("  %-22s%u\n", "flag 112:", fn.flag112);
    std::printf("  %-22s%u\n", "constant:", static_cast<unsigned>(fn.one));
    std::printf("  %-22s%u\n", "field 115 mapped:", fn.field115);
    std::printf("  %-22s%u\n", "field 117:", fn.field117);
    std::printf("  %-22s0x%08x\n", "field 158:", static_cast<unsigned>(fn.field158));
    std::printf("  %-22s0x%04x\n", "production model:", static_cast<unsigned>(fn.model));
}

}  // namespace

int main() {
    const DVR_HWINFO rec = sample_record();
    set_crypto_temp_hwid(rec.bytes, sizeof rec.bytes);  // the working copy, read by queries
    HWID_INFO info;
    std::memset(&info, 0, sizeof info);
    info.hwinfo = rec;
    info.cryptotype = 2;  // stored in the flash slot
    CryptoSetHWIDInfo(&info);

    show_dvr_info();
    print_queries();
    print_burn_info();
    print_ex_function();
    return 0;
}
