/* SPDX-License-Identifier: MIT */
/* pcycle: the board's side of the power-cycle runs (tests/vm/powercycle.sh).
 * It links the shipped libvarnik.so and uses the board's real paths.
 *
 *   pcycle BOOT DEV S B E [check]
 *
 * At every boot it starts the record as the firmware does (dvr_info_init,
 * which completes a rewrite that the last power cut left), prints what the
 * board holds, and then writes until the power goes: server-record burns,
 * MAC burns and extended-slot writes in turn, each announced before the call
 * and answered after it. With "check" it stops after the state line.
 *
 * DEV is the device of the identity area, [S, S+B) the erase block that holds
 * its end E; every byte of that block outside the area's 2048 bytes carries
 * the pattern below, written before the first boot, and must keep it.
 *
 * Lines on the console (each drained to the serial line before the next
 * step, so that what the host reads after a cut is all that happened):
 *
 *   PCYCLE start boot=K
 *   PCYCLE state boot=K init=RC rec=S:M|none|bad ex=N|none|bad other=ok|bad:COUNT
 *   PCYCLE begin seq=N op=server|mac|ex
 *   PCYCLE end seq=N op=... rc=RC
 *   PCYCLE reboot requested      (then exit status 3: the next boot is a fresh process)
 *
 * Values. Writes are numbered: seq = BOOT * 10000 + I. A server-record burn
 * of seq N stores the record with s = N and MAC 02:76:N (s in bytes 16-19,
 * every other byte fixed); a MAC burn of seq N changes the MAC alone
 * (rec=S:N); an extended-slot write of seq N stores a text that names N and
 * whose length depends on N. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "varnik/varnik.h"

enum { kRecord = 128, kImage = 1024, kTransport = 2176, kExPayload = 892, kArea = 2048 };

/* The other data of the identity block: this text repeated from the start of
 * each of its two parts (before the area, after it). */
static const char kPattern[] = "other data of the identity block, a boot environment say\n";

static void say(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if ((size_t)n >= sizeof line) n = sizeof line - 1;
    for (ssize_t done = 0; done < n;) {
        ssize_t w = write(1, line + done, (size_t)(n - done));
        if (w <= 0) break;
        done += w;
    }
    tcdrain(1);
}

int SystemReboot(void) {
    say("PCYCLE reboot requested\n");
    _exit(3);
}

static uint32_t be32(const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static void put_be32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

static void record_of(uint32_t s, uint32_t m, unsigned char rec[kRecord]) {
    for (int i = 0; i < kRecord; i++) rec[i] = (unsigned char)(i * 37 + 11);
    rec[4] = 0x02;
    rec[5] = 0x76;
    put_be32(rec + 6, m);
    put_be32(rec + 16, s);
}

static void mac_of(uint32_t m, unsigned char mac[6]) {
    mac[0] = 0x02;
    mac[1] = 0x76;
    put_be32(mac + 2, m);
}

/* The extended slot's text for seq N: a header naming N, then a filler
 * whose length and letters depend on N. */
static int ex_of(uint32_t n, unsigned char out[kExPayload]) {
    int len = snprintf((char*)out, kExPayload, "pcycle extended slot seq=%u ", n);
    int fill = (int)(n * 37 % 600);
    for (int i = 0; i < fill; i++) out[len + i] = (unsigned char)('a' + (n + (unsigned)i) % 26);
    return len + fill;
}

/* "S:M" when the record is one of ours, "bad" when it loads but is not. */
static void describe_record(char* out, size_t size) {
    if (g_cryptotype != 2) {
        snprintf(out, size, "none");
        return;
    }
    const unsigned char* rec = g_hwid.bytes;
    uint32_t s = be32(rec + 16), m = be32(rec + 6);
    unsigned char want[kRecord];
    record_of(s, m, want);
    if (memcmp(rec, want, kRecord) != 0) {
        snprintf(out, size, "bad");
        return;
    }
    snprintf(out, size, "%u:%u", s, m);
}

static void describe_ex(char* out, size_t size) {
    unsigned char got[kExPayload];
    if (GetHWIDExDateFromFlash(got, kExPayload) != 0) {
        snprintf(out, size, "none");
        return;
    }
    unsigned n;
    if (sscanf((const char*)got, "pcycle extended slot seq=%u ", &n) == 1) {
        unsigned char want[kExPayload] = {0};
        ex_of(n, want);
        if (memcmp(got, want, kExPayload) == 0) {
            snprintf(out, size, "%u", n);
            return;
        }
    }
    /* The blank slot of a board whose extended slot was never written. */
    static const unsigned char zero[kExPayload];
    snprintf(out, size, memcmp(got, zero, kExPayload) == 0 ? "zero" : "bad");
}

/* Bytes of the block outside the area that differ from the pattern, read
 * from the medium (around the page cache on a block device); -1 when the
 * block cannot be read. */
static long other_bytes_changed(const char* dev, long s, long b, long e) {
    struct stat st;
    int flags = O_RDONLY | O_CLOEXEC;
    if (stat(dev, &st) == 0 && S_ISBLK(st.st_mode)) flags |= O_DIRECT;
    int fd = open(dev, flags);
    if (fd < 0) return -1;
    unsigned char* block = NULL;
    if (posix_memalign((void**)&block, 4096, (size_t)b) != 0) {
        close(fd);
        return -1;
    }
    long done = 0;
    while (done < b) {
        ssize_t n = pread(fd, block + done, (size_t)(b - done), s + done);
        if (n <= 0) break;
        done += n;
    }
    close(fd);
    long changed = -1;
    if (done == b) {
        changed = 0;
        const long plen = (long)sizeof kPattern - 1;
        for (long at = 0; at < b; at++) {
            long in_area_from = e - kArea - s;
            if (at >= in_area_from && at < e - s) continue;
            long k = at < in_area_from ? at : at - (e - s);
            if (block[at] != (unsigned char)kPattern[k % plen]) changed++;
        }
    }
    free(block);
    return changed;
}

static int burn_server(uint32_t n) {
    unsigned char rec[kRecord], image[kImage], transport[kTransport];
    record_of(n, n, rec);
    if (CryptoEncryptFlashData(rec, image) != 0) return -2;
    if (KqFlashDateEncToServerDate(image, transport) != 0) return -2;
    return CryptoBurnHWIDActivation(transport, kTransport);
}

static int burn_mac(uint32_t n) {
    unsigned char mac[6];
    mac_of(n, mac);
    return CryptoBurnHWID(2, mac, sizeof mac);
}

static int write_ex(uint32_t n) {
    unsigned char data[kExPayload] = {0};
    int len = ex_of(n, data);
    return SetHWIDExDateToFlash(data, len);
}

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: pcycle BOOT DEV S B E [check]\n");
        return 2;
    }
    const uint32_t boot = (uint32_t)strtoul(argv[1], NULL, 0);
    const char* dev = argv[2];
    const long s = strtol(argv[3], NULL, 0), b = strtol(argv[4], NULL, 0), e = strtol(argv[5], NULL, 0);
    const int check_only = argc > 6 && strcmp(argv[6], "check") == 0;

    say("PCYCLE start boot=%u\n", boot);
    int rc = dvr_info_init();
    char rec[64], ex[64];
    describe_record(rec, sizeof rec);
    describe_ex(ex, sizeof ex);
    long other = other_bytes_changed(dev, s, b, e);
    char other_text[32];
    if (other == 0)
        snprintf(other_text, sizeof other_text, "ok");
    else
        snprintf(other_text, sizeof other_text, "bad:%ld", other);
    say("PCYCLE state boot=%u init=%d rec=%s ex=%s other=%s\n", boot, rc, rec, ex, other_text);
    if (check_only) return 0;

    static const char* const names[] = {"server", "mac", "ex"};
    for (uint32_t i = 0; i < 10000; i++) {
        const uint32_t seq = boot * 10000 + i;
        const int op = (int)((boot + i) % 3);
        say("PCYCLE begin seq=%u op=%s\n", seq, names[op]);
        switch (op) {
            case 0:
                rc = burn_server(seq);
                break;
            case 1:
                rc = burn_mac(seq);
                break;
            default:
                rc = write_ex(seq);
                break;
        }
        say("PCYCLE end seq=%u op=%s rc=%d\n", seq, names[op], rc);
    }
    return 0;
}
