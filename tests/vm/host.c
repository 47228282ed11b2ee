/* SPDX-License-Identifier: MIT */
/* vmhost: a recorder host process as the firmware runs one, for the VM tests.
 * It links the shipped libvarnik.so, uses the board's real paths and devices,
 * and provides the host firmware's SystemReboot.
 *
 *   vmhost STEP...      steps run in order in one process
 *
 *   init                dvr_info_init(), then the storage kind
 *   show                storage kind, stored and working copy, MAC query
 *   sample[=MAC]        the sample record (with another MAC), no library call
 *   burn-server         the sample record as a server identity record, burned
 *   burn-mac=MAC        single-field burn of the MAC (burn mode 2)
 *   ex-write=TEXT       TEXT into the extended data slot
 *   ex-read=LEN         LEN bytes of the extended data slot
 *   decode=FILE         decodes a 1024-byte record image read from outside
 *
 * Every step prints one "VMHOST <step> ..." line; byte strings are lower-case
 * hex, MACs 12 hex digits. The exit status is 0 unless a step could not run
 * (a bad argument or an unreadable file); library results are printed, not
 * judged: the scenario script judges them. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "varnik/varnik.h"

#define REBOOT_FILE "/tmp/vmhost-reboot"

enum { kRecord = 128, kImage = 1024, kTransport = 2176, kExPayload = 892 };

/* The host firmware's reboot: the library calls it after it has rewritten a
 * damaged slot. Record the request and end the process, as the restart
 * would; the scenario starts a fresh host as the next boot. */
int SystemReboot(void) {
    FILE* f = fopen(REBOOT_FILE, "ae");
    if (f != NULL) {
        fprintf(f, "reboot requested by %d\n", (int)getpid());
        fclose(f);
    }
    printf("VMHOST reboot requested\n");
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

static void print_hex(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; i++) printf("%02x", p[i]);
}

static int parse_mac(const char* text, unsigned char mac[6]) {
    if (text == NULL || strlen(text) != 12) return -1;
    for (int i = 0; i < 6; i++) {
        unsigned v;
        char byte[3] = {text[2 * i], text[2 * i + 1], '\0'};
        if (sscanf(byte, "%2x", &v) != 1) return -1;
        mac[i] = (unsigned char)v;
    }
    return 0;
}

/* A record with every byte set (a distinctive pattern) and a unicast MAC that
 * is neither all zero, all 0xFF nor of the block that start-up migrates. */
static void sample_record(unsigned char rec[kRecord]) {
    static const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    for (int i = 0; i < kRecord; i++) rec[i] = (unsigned char)(i * 37 + 11);
    memcpy(rec + 4, mac, sizeof mac);
}

static int step_init(void) {
    int rc = dvr_info_init();
    printf("VMHOST init rc=%d kind=%d\n", rc, (int)g_cryptotype);
    return 0;
}

static int step_show(void) {
    unsigned char mac[6] = {0};
    int rc = get_dvr_hwinfo(5, mac);
    printf("VMHOST show kind=%d mac-rc=%d mac=", (int)g_cryptotype, rc);
    print_hex(mac, sizeof mac);
    printf(" stored=");
    print_hex(g_hwid.bytes, kRecord);
    printf(" working=");
    print_hex(g_dvr_hwinfo.bytes, kRecord);
    printf("\n");
    return 0;
}

static int step_sample(const char* arg) {
    unsigned char rec[kRecord];
    sample_record(rec);
    if (arg != NULL && parse_mac(arg, rec + 4) != 0) return -1;
    printf("VMHOST sample ");
    print_hex(rec, kRecord);
    printf("\n");
    return 0;
}

static int step_burn_server(void) {
    unsigned char rec[kRecord], image[kImage], transport[kTransport];
    sample_record(rec);
    int enc = CryptoEncryptFlashData(rec, image);
    int conv = enc == 0 ? KqFlashDateEncToServerDate(image, transport) : -1;
    int rc = conv == 0 ? CryptoBurnHWIDActivation(transport, kTransport) : -1;
    printf("VMHOST burn-server encode=%d convert=%d rc=%d\n", enc, conv, rc);
    return 0;
}

static int step_burn_mac(const char* arg) {
    unsigned char mac[6], answer[6] = {0};
    if (parse_mac(arg, mac) != 0) return -1;
    int rc = CryptoBurnHWID(2, mac, sizeof mac);
    get_dvr_hwinfo(5, answer);
    printf("VMHOST burn-mac rc=%d mac=", rc);
    print_hex(answer, sizeof answer);
    printf("\n");
    return 0;
}

static int step_ex_write(const char* arg) {
    if (arg == NULL) return -1;
    int rc = SetHWIDExDateToFlash((const unsigned char*)arg, (int)strlen(arg));
    printf("VMHOST ex-write rc=%d\n", rc);
    return 0;
}

static int step_ex_read(const char* arg) {
    int len = arg != NULL ? atoi(arg) : -1;
    if (len < 0 || len > kExPayload) return -1;
    unsigned char buf[kExPayload];
    memset(buf, 0xEE, sizeof buf);
    int rc = GetHWIDExDateFromFlash(buf, len);
    printf("VMHOST ex-read rc=%d data=", rc);
    if (rc == 0) print_hex(buf, (size_t)len);
    printf("\n");
    return 0;
}

static int step_decode(const char* path) {
    unsigned char image[kImage], rec[kRecord] = {0};
    FILE* f = path != NULL ? fopen(path, "rbe") : NULL;
    if (f == NULL) return -1;
    size_t n = fread(image, 1, sizeof image, f);
    fclose(f);
    if (n != sizeof image) return -1;
    int rc = CryptoDecryptFlashData(image, rec);
    printf("VMHOST decode rc=%d record=", rc);
    print_hex(rec, kRecord);
    printf("\n");
    return 0;
}

int main(int argc, char** argv) {
    /* Line-buffered, so the library's stdout lines and ours keep their order
     * in the scenario's log even when the process ends in SystemReboot. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (int i = 1; i < argc; i++) {
        char* name = argv[i];
        char* arg = strchr(name, '=');
        if (arg != NULL) *arg++ = '\0';
        int rc;
        if (strcmp(name, "init") == 0) {
            rc = step_init();
        } else if (strcmp(name, "show") == 0) {
            rc = step_show();
        } else if (strcmp(name, "sample") == 0) {
            rc = step_sample(arg);
        } else if (strcmp(name, "burn-server") == 0) {
            rc = step_burn_server();
        } else if (strcmp(name, "burn-mac") == 0) {
            rc = step_burn_mac(arg);
        } else if (strcmp(name, "ex-write") == 0) {
            rc = step_ex_write(arg);
        } else if (strcmp(name, "ex-read") == 0) {
            rc = step_ex_read(arg);
        } else if (strcmp(name, "decode") == 0) {
            rc = step_decode(arg);
        } else {
            rc = -1;
        }
        if (rc != 0) {
            fprintf(stderr, "vmhost: cannot run step %s%s%s\n", name, arg ? "=" : "", arg ? arg : "");
            return 2;
        }
    }
    return 0;
}
