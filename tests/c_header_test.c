/* The public header compiles as C and the shared library links and answers. */
#include <stdio.h>
#include <string.h>

#include "varnik/varnik.h"

int main(void) {
    unsigned char rec[6] = {1, 2, 3, 4, 5, 6};
    HWID_INFO info;
    memset(&info, 0x55, sizeof info);
    if (set_crypto_temp_hwid(rec, 6) != 0 || memcmp(g_dvr_hwinfo.bytes, rec, 6) != 0) return 1;
    if (CryptoGetHWIDInfo(&info) != 0 || info.reserved != 0 || info.cryptotype != -1) return 1;
    if (test_dvrid(1, 2) != -1 || dvr_info_version() != 0) return 1;

    /* Queries through the C interface: field 1 is byte 0 bits 0-6, the MAC
     * bytes 4-9; an unassigned code leaves out alone. */
    {
        uint32_t value = 0xFFFFFFFFu;
        unsigned char mac[6];
        const unsigned char expected_mac[6] = {5, 6, 0, 0, 0, 0};
        SYSTEM_EX_FUNCTION fn;
        if (get_dvr_hwinfo(1, &value) != 0 || value != 1) return 1;
        if (get_dvr_hwinfo(5, mac) != 0 || memcmp(mac, expected_mac, 6) != 0) return 1;
        value = 0x12345678u;
        if (get_dvr_hwinfo(15, &value) != 0 || value != 0x12345678u) return 1;
        memset(&fn, 0xAA, sizeof fn);
        if (sizeof fn != 36 || SystemGetExFunction(&fn) != 0) return 1;
        if (fn.one != 1 || fn.function_flag != 0 || fn.field115 != 1 || fn.model != 0) return 1;
    }
    puts("C interface ok");
    return 0;
}
