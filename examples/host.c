/* SPDX-License-Identifier: MIT */
/* varnik-example-host: the smallest recorder host on libvarnik.
 *
 * It starts the library as the firmware does at boot (dvr_info_init), then
 * reads a few capability fields of the board's identity record and prints
 * them. When start-up loaded no record, it says why (no identity flash, as on
 * a build host or in a container; a blank slot; a damaged image; a slot
 * rewritten and waiting for the restart) and exits 0.
 *
 *   varnik-example-host
 *
 * Build: see examples/CMakeLists.txt (find_package) or examples/Makefile
 * (pkg-config). Run it as a user that may create /var/lockfile and open the
 * flash devices (on the board: root). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <varnik/varnik.h>

/* Query command codes of the fields printed here. */
enum {
    kCmdMac = 5,
    kCmdModel = 33,
    kCmdMasterVideo = 66,
    kCmdDisks = 72,
    kCmdAlarmInputs = 73,
    kCmdAlarmOutputs = 74,
    kCmdOemMac = 215,
};

/* Storage kinds of HWID_INFO.cryptotype that hold a record. */
enum { kStorageEeprom = 1, kStorageFlash = 2 };

/* Exit status after a restart request: the board must be restarted before
 * the record is used. */
enum { kExitRestartRequested = 3 };

/* The library asks for a restart after start-up rewrote a damaged record
 * image, or burned a migrated MAC; what it wrote is on flash already.
 * Firmware restarts the board here (an orderly shutdown, then reboot(2)). This example is not the firmware,
 * so it only says so and ends: the next start loads the record that was written. It must not call back into
 * the library's start-up or burns. */
int SystemReboot(void) {
    static const char line[] = "varnik-example-host: the library asks for a restart of the board\n";
    fflush(stdout);
    if (write(STDERR_FILENO, line, sizeof line - 1) < 0) {
        /* Nothing more to report with. */
    }
    _exit(kExitRestartRequested);
}

static uint32_t query_u32(int cmd) {
    uint32_t value = 0;
    get_dvr_hwinfo(cmd, &value);
    return value;
}

static void print_mac(const char* label, int cmd) {
    unsigned char mac[6] = {0};
    get_dvr_hwinfo(cmd, mac);
    printf("%-22s %02x:%02x:%02x:%02x:%02x:%02x\n", label, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

/* Why start-up loaded nothing, told from what the flash holds now. The
 * strict read of the record image slot (flag 0) zeroes the buffer, reads the
 * slot and decodes it; it also loads a record that decodes into the stored
 * copy, so the stored copy and the storage kind are put back afterwards and
 * only the next dvr_info_init loads it. The raw read of the extended data
 * slot (kind 2) keeps no state: it succeeds whenever the identity area can be
 * located and read. */
static const char* why_not_loaded(void) {
    unsigned char slot[1024];
    HWID_INFO saved;
    int decodes;

    CryptoGetHWIDInfo(&saved);
    saved.hwinfo = g_hwid;
    decodes = GetHWIDFromKQmtd(0, slot, sizeof slot) == 0;
    CryptoSetHWIDInfo(&saved);
    if (decodes)
        return "the record image slot was rewritten after the load (a repair that awaits the board's "
               "restart, or "
               "another burner)";
    if (slot[0] == 0xD2 && slot[1] == 0xD4)
        return "the record image slot holds a damaged image that was not repaired";
    if (GetHWIDDateFromKQmtdByType(0, 2, slot, 896) == 0)
        return "the record image slot is blank (no image burned)";
    return "this machine has no identity flash";
}

int main(void) {
    HWID_INFO info;

    /* First call: loads the record (and may repair it, see varnik.h). It can
     * wait for another process's burn, for a repair of up to 120 s, or for
     * ever after a MAC migration: call it before the host's own threads and
     * timers start. */
    dvr_info_init();

    CryptoGetHWIDInfo(&info);
    if (info.cryptotype != kStorageFlash && info.cryptotype != kStorageEeprom) {
        printf("no identity record loaded (storage kind %d): %s; every query answers 0\n",
               (int)info.cryptotype, why_not_loaded());
        return EXIT_SUCCESS;
    }

    printf("identity record loaded (storage kind %d)\n", (int)info.cryptotype);
    print_mac("MAC:", kCmdMac);
    print_mac("OEM MAC:", kCmdOemMac);
    printf("%-22s 0x%02x\n", "model:", (unsigned)query_u32(kCmdModel));
    printf("%-22s %u\n", "video channels:", (unsigned)query_u32(kCmdMasterVideo));
    printf("%-22s %u\n", "disks:", (unsigned)query_u32(kCmdDisks));
    printf("%-22s %u in, %u out\n", "alarms:", (unsigned)query_u32(kCmdAlarmInputs),
           (unsigned)query_u32(kCmdAlarmOutputs));
    return EXIT_SUCCESS;
}
