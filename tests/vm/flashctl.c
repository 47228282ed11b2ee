/* SPDX-License-Identifier: MIT */
/* flashctl: the board-side helper of the VM tests. It shapes the flash the
 * way a board's kernel would present it and touches it "from outside", with
 * the kernel's own uapi definitions, independently of the library.
 *
 *   flashctl addpart DEV NAME OFFSET LENGTH   named MTD partition (BLKPG add)
 *   flashctl delpart DEV INDEX                remove partition /dev/mtdINDEX
 *   flashctl info DEV                         geometry and bad blocks
 *   flashctl put DEV OFFSET FILE              write FILE's bytes at OFFSET
 *
 * "put" on an MTD device rewrites every erase block it touches (read, erase,
 * write back whole), so it works on NAND, whose pages take one program per
 * erase, and leaves the rest of each block as it was. Bad blocks are refused.
 * On a block device it is a plain write followed by fsync. Numbers may be
 * given in decimal or with a 0x prefix. Exit status 0 on success. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char* what, const char* dev) {
    fprintf(stderr, "flashctl: %s %s: %s\n", what, dev, strerror(errno));
    return 1;
}

static int parse_u64(const char* text, unsigned long long* out) {
    char* end = NULL;
    errno = 0;
    *out = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') {
        fprintf(stderr, "flashctl: not a number: %s\n", text);
        return -1;
    }
    return 0;
}

static int blkpg(const char* dev, int op, struct blkpg_partition* part) {
    int fd = open(dev, O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail("open", dev);
    struct blkpg_ioctl_arg arg = {.op = op, .flags = 0, .datalen = sizeof *part, .data = part};
    int rc = ioctl(fd, BLKPG, &arg);
    if (rc < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return fail(op == BLKPG_ADD_PARTITION ? "add partition on" : "remove partition on", dev);
    }
    close(fd);
    return 0;
}

static int cmd_addpart(char** argv) {
    unsigned long long start, length;
    if (parse_u64(argv[2], &start) || parse_u64(argv[3], &length)) return 2;
    struct blkpg_partition part;
    memset(&part, 0, sizeof part);
    part.start = (long long)start;
    part.length = (long long)length;
    /* mtdchar takes the partition's name from devname. */
    snprintf(part.devname, sizeof part.devname, "%s", argv[1]);
    return blkpg(argv[0], BLKPG_ADD_PARTITION, &part);
}

static int cmd_delpart(char** argv) {
    unsigned long long index;
    if (parse_u64(argv[1], &index)) return 2;
    struct blkpg_partition part;
    memset(&part, 0, sizeof part);
    part.pno = (int)index;
    return blkpg(argv[0], BLKPG_DEL_PARTITION, &part);
}

static int cmd_info(char** argv) {
    int fd = open(argv[0], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open", argv[0]);
    struct mtd_info_user mi;
    if (ioctl(fd, MEMGETINFO, &mi) < 0) {
        close(fd);
        return fail("MEMGETINFO on", argv[0]);
    }
    printf("%s: type %u size 0x%x erasesize 0x%x writesize 0x%x bad:", argv[0], mi.type, mi.size,
           mi.erasesize, mi.writesize);
    for (uint64_t ofs = 0; ofs < mi.size; ofs += mi.erasesize) {
        loff_t at = (loff_t)ofs;
        if (ioctl(fd, MEMGETBADBLOCK, &at) > 0) printf(" 0x%llx", (unsigned long long)ofs);
    }
    printf("\n");
    close(fd);
    return 0;
}

static unsigned char* read_file(const char* path, size_t* len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
    struct stat st;
    unsigned char* buf = NULL;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        *len = (size_t)st.st_size;
        buf = malloc(*len ? *len : 1);
        if (buf != NULL && read(fd, buf, *len) != (ssize_t)*len) {
            free(buf);
            buf = NULL;
        }
    }
    close(fd);
    return buf;
}

static int full_pread(int fd, unsigned char* buf, size_t len, off_t at) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, buf + done, len - done, at + (off_t)done);
        if (n <= 0) return -1;
        done += (size_t)n;
    }
    return 0;
}

static int full_pwrite(int fd, const unsigned char* buf, size_t len, off_t at) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, buf + done, len - done, at + (off_t)done);
        if (n <= 0) return -1;
        done += (size_t)n;
    }
    return 0;
}

static int put_mtd(int fd, const char* dev, const struct mtd_info_user* mi, uint64_t at,
                   const unsigned char* data, size_t len) {
    uint64_t eb = mi->erasesize;
    unsigned char* block = malloc(eb);
    if (block == NULL) return fail("no memory for", dev);
    int rc = 0;
    for (uint64_t start = at / eb * eb; start < at + len && rc == 0; start += eb) {
        loff_t ofs = (loff_t)start;
        if (ioctl(fd, MEMGETBADBLOCK, &ofs) > 0) {
            fprintf(stderr, "flashctl: %s: block 0x%llx is bad\n", dev, (unsigned long long)start);
            rc = 1;
            break;
        }
        if (full_pread(fd, block, eb, (off_t)start) < 0) {
            rc = fail("read", dev);
            break;
        }
        uint64_t from = at > start ? at : start;
        uint64_t to = at + len < start + eb ? at + len : start + eb;
        memcpy(block + (from - start), data + (from - at), to - from);
        struct erase_info_user64 erase = {.start = start, .length = eb};
        if (ioctl(fd, MEMERASE64, &erase) < 0) {
            rc = fail("erase", dev);
            break;
        }
        if (full_pwrite(fd, block, eb, (off_t)start) < 0) rc = fail("write", dev);
    }
    free(block);
    return rc;
}

static int cmd_put(char** argv) {
    unsigned long long at;
    if (parse_u64(argv[1], &at)) return 2;
    size_t len = 0;
    unsigned char* data = read_file(argv[2], &len);
    if (data == NULL) return fail("read", argv[2]);
    int fd = open(argv[0], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        free(data);
        return fail("open", argv[0]);
    }
    struct mtd_info_user mi;
    int rc;
    if (ioctl(fd, MEMGETINFO, &mi) == 0) {
        if (at + len > mi.size) {
            fprintf(stderr, "flashctl: %s: 0x%llx + %zu past the end\n", argv[0], at, len);
            rc = 1;
        } else {
            rc = put_mtd(fd, argv[0], &mi, at, data, len);
        }
    } else {
        rc = full_pwrite(fd, data, len, (off_t)at) < 0 || fsync(fd) < 0 ? fail("write", argv[0]) : 0;
    }
    close(fd);
    free(data);
    return rc;
}

int main(int argc, char** argv) {
    static const struct {
        const char* name;
        int args;
        int (*run)(char**);
    } cmds[] = {
        {"addpart", 4, cmd_addpart},
        {"delpart", 2, cmd_delpart},
        {"info", 1, cmd_info},
        {"put", 3, cmd_put},
    };
    for (size_t i = 0; argc >= 2 && i < sizeof cmds / sizeof cmds[0]; i++) {
        if (strcmp(argv[1], cmds[i].name) == 0 && argc - 2 == cmds[i].args) return cmds[i].run(argv + 2);
    }
    fprintf(stderr,
            "usage: flashctl addpart DEV NAME OFFSET LENGTH | delpart DEV INDEX | info DEV | put DEV OFFSET "
            "FILE\n");
    return 2;
}
