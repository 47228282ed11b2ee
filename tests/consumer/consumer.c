/* SPDX-License-Identifier: MIT */
/* A C program built against an installed libvarnik through pkg-config
 * (scripts/consumer-test.sh). It calls only functions that touch no board:
 * the MD5 digest and the CRC-32 table, and prints the libvarnik.so it
 * loaded so that the script can tell the installed copy from another. */
#include <stdio.h>
#include <string.h>
#include <varnik/varnik.h>

int main(void) {
    static const unsigned char abc[] = {'a', 'b', 'c'};
    static const unsigned char expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                               0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    unsigned char digest[16];
    kq_md5_calc(digest, abc, sizeof abc);
    if (memcmp(digest, expected, sizeof digest) != 0) {
        fprintf(stderr, "consumer.c: MD5(\"abc\") is wrong\n");
        return 1;
    }
    /* The reflected CRC-32 polynomial's table. */
    if (crc32_table[0] != 0 || crc32_table[1] != 0x77073096u || crc32_table[255] != 0x2D02EF8Du) {
        fprintf(stderr, "consumer.c: crc32_table is wrong\n");
        return 1;
    }
    /* The library file the dynamic linker mapped. */
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    const char* loaded = NULL;
    while (maps != NULL && loaded == NULL && fgets(line, sizeof line, maps) != NULL) {
        const char* path = strchr(line, '/');
        if (path != NULL && strstr(path, "/libvarnik.so") != NULL) loaded = path;
    }
    if (loaded == NULL) {
        fprintf(stderr, "consumer.c: no libvarnik.so in /proc/self/maps\n");
        return 1;
    }
    printf("%s", loaded);
    fclose(maps);
    return 0;
}
