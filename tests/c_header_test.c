/* SPDX-License-Identifier: MIT */
/* The public header compiles as C (C99 and C11, strict prototypes) in a host
 * that defines SystemReboot, and the shared library links and answers. */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier): the feature macro RTLD_DEFAULT needs */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "varnik/varnik.h"

static int g_reboots = 0;

/* The host's reboot, defined after the header's declaration as a host
 * writes it; a missing prototype would fail -Wmissing-prototypes. */
int SystemReboot(void) {
    ++g_reboots;
    return 0;
}

/* The library finds the host's SystemReboot through the dynamic symbol
 * table: the executable exports it because the library refers to it. */
static int reboot_is_exported(void) {
    void* found = dlsym(RTLD_DEFAULT, "SystemReboot");
    int (*fn)(void) = NULL;
    if (found == NULL) return 0;
    memcpy(&fn, &found, sizeof fn);
    return fn == SystemReboot;
}

int main(void) {
    unsigned char rec[6] = {1, 2, 3, 4, 5, 6};
    HWID_INFO info;
    memset(&info, 0x55, sizeof info);
    if (set_crypto_temp_hwid(rec, 6) != 0 || memcmp(g_dvr_hwinfo.bytes, rec, 6) != 0) return 1;
    if (CryptoGetHWIDInfo(&info) != 0 || info.reserved != 0 || info.cryptotype != -1) return 1;
    /* The fixed-result entry points take any arguments. */
    if (test_dvrid(1, 2) != -1 || dvr_info_version() != 0 || switch_audio_ch4(4) != 0) return 1;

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

    if (!reboot_is_exported()) {
        (void)fputs("SystemReboot is not in the dynamic symbol table\n", stderr);
        return 1;
    }
    if (g_reboots != 0) return 1;
    puts("C interface ok");
    return 0;
}
