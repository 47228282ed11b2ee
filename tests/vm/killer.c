/* SPDX-License-Identifier: MIT */
/* killer: runs a program under ptrace and kills it with SIGKILL at the entry
 * of its K-th storage call (counted from 0), before the kernel carries it
 * out: the program stops there as in a power cut, everything before the call
 * done and nothing after (what reached the kernel stays, page cache
 * included: it is the program that dies, not the board).
 *
 *   killer [-p PREFIX]... K PROGRAM [ARG...]     kill before storage call K
 *   killer [-p PREFIX]... none PROGRAM [ARG...]  never kill; list the calls
 *
 * Storage calls are the system calls that can change the flash or a file:
 * write, pwrite64, writev, pwritev, pwritev2, ioctl, fsync and fdatasync on a
 * descriptor other than 0, 1 and 2 (the log), rename, renameat, renameat2,
 * unlink, unlinkat, creat, and open and openat with O_CREAT. The MTD
 * driver's queries (geometry, bad and locked blocks) are not counted: a kill
 * before a call that changes nothing leaves what the kill before the next
 * storage call leaves. With -p only calls on a path that starts with one of
 * the prefixes count (for a rename, either path): the flash devices and the
 * configuration files, say, and not the lock files in a RAM filesystem,
 * which no power cut keeps. Relative paths are resolved against the
 * program's working directory or the call's directory descriptor.
 *
 * On stderr: "KILLER call N: ..." before every storage call runs, "KILLER
 * not counted: ..." before one outside the prefixes, "KILLER killed before
 * call N: ..." for the kill, and "KILLER ended after N calls: exit S" (or
 * "signal S") for a program that was not killed. The exit status
 * is the program's, 137 after the kill, 3 when it could not be traced. The
 * syscall stops are read with PTRACE_GET_SYSCALL_INFO, which gives number
 * and arguments alike on x86-64 and aarch64. A program that starts a thread
 * or a child is refused (killed, status 3): their calls would escape the
 * count. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* How a call's arguments name what it touches. */
enum how {
    kFd,      /* fd, ... */
    kPwrite,  /* fd, buf, count, offset */
    kIoctl,   /* fd, request, arg */
    kOpen,    /* path, flags */
    kOpenAt,  /* dirfd, path, flags */
    kCreat,   /* path */
    kPath,    /* path */
    kPathAt,  /* dirfd, path */
    kPath2,   /* old, new */
    kPath2At, /* olddirfd, old, newdirfd, new */
};

static const struct {
    long nr;
    const char* name;
    enum how how;
} kCalls[] = {
    {SYS_write, "write", kFd},
    {SYS_pwrite64, "pwrite64", kPwrite},
    {SYS_writev, "writev", kFd},
    {SYS_pwritev, "pwritev", kFd},
    {SYS_pwritev2, "pwritev2", kFd},
    {SYS_ioctl, "ioctl", kIoctl},
    {SYS_fsync, "fsync", kFd},
    {SYS_fdatasync, "fdatasync", kFd},
    {SYS_openat, "openat", kOpenAt},
    {SYS_unlinkat, "unlinkat", kPathAt},
    {SYS_renameat2, "renameat2", kPath2At},
#ifdef SYS_renameat
    {SYS_renameat, "renameat", kPath2At},
#endif
/* aarch64 has only the *at forms. */
#ifdef SYS_open
    {SYS_open, "open", kOpen},
    {SYS_creat, "creat", kCreat},
    {SYS_unlink, "unlink", kPath},
    {SYS_rename, "rename", kPath2},
#endif
};

static pid_t g_child;

enum { kMaxPrefixes = 8 };
static const char* g_prefix[kMaxPrefixes];
static int g_prefixes;

static void die(const char* what) {
    fprintf(stderr, "KILLER %s: %s\n", what, strerror(errno));
    if (g_child > 0) kill(g_child, SIGKILL);
    exit(3);
}

/* A NUL-terminated string of the tracee, cut at PATH_MAX. */
static void peek_string(pid_t pid, uint64_t addr, char* out, size_t cap) {
    size_t n = 0;
    while (n + 1 < cap) {
        errno = 0;
        long word = ptrace(PTRACE_PEEKDATA, pid, (void*)(uintptr_t)(addr + n), NULL);
        if (errno != 0) break;
        for (size_t i = 0; i < sizeof word && n + 1 < cap; i++, n++) {
            out[n] = ((const char*)&word)[i];
            if (out[n] == '\0') return;
        }
    }
    out[n] = '\0';
}

static int peek_u64(pid_t pid, uint64_t addr, uint64_t* out) {
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid, (void*)(uintptr_t)addr, NULL);
    if (errno != 0) return -1;
    memcpy(out, &word, sizeof *out);
    return 0;
}

/* What the tracee's descriptor is: its path, or "?". */
static void fd_name(pid_t pid, uint64_t fd, char* out, size_t cap) {
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/fd/%d", (int)pid, (int)fd);
    ssize_t n = readlink(link, out, cap - 1);
    if (n < 0) n = snprintf(out, cap, "?");
    out[n] = '\0';
}

/* PATH of the tracee as an absolute path: relative to its working directory
 * or, for the *at calls, to the directory descriptor DIRFD. */
static void resolve(pid_t pid, uint64_t dirfd, const char* path, char* out, size_t cap) {
    if (path[0] == '/') {
        snprintf(out, cap, "%s", path);
        return;
    }
    char base[PATH_MAX];
    if ((int)dirfd == AT_FDCWD) {
        char link[64];
        snprintf(link, sizeof link, "/proc/%d/cwd", (int)pid);
        ssize_t n = readlink(link, base, sizeof base - 1);
        if (n < 0) n = snprintf(base, sizeof base, "?");
        base[n] = '\0';
    } else {
        fd_name(pid, dirfd, base, sizeof base);
    }
    /* A path too long for PATH_MAX stays cut; it only names the call. */
    if (snprintf(out, cap, "%s/%s", base, path) >= (int)cap) out[cap - 1] = '\0';
}

/* Whether a call on PATH counts (always without -p). */
static int counted(const char* path) {
    if (g_prefixes == 0) return 1;
    for (int i = 0; i < g_prefixes; i++) {
        if (strncmp(path, g_prefix[i], strlen(g_prefix[i])) == 0) return 1;
    }
    return 0;
}

/* The file position of the tracee's descriptor, or -1. */
static long long fd_pos(pid_t pid, uint64_t fd) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fdinfo/%d", (int)pid, (int)fd);
    FILE* f = fopen(path, "re");
    long long pos = -1;
    if (f != NULL) {
        if (fscanf(f, "pos: %lli", &pos) != 1) pos = -1;
        fclose(f);
    }
    return pos;
}

static const char* ioctl_name(uint64_t request) {
    switch ((unsigned long)request) {
        case MEMERASE:
            return "MEMERASE";
        case MEMERASE64:
            return "MEMERASE64";
        case MEMLOCK:
            return "MEMLOCK";
        case MEMUNLOCK:
            return "MEMUNLOCK";
        default:
            return NULL;
    }
}

/* MTD requests that only read the device's state. */
static int mtd_query(uint64_t request) {
    switch ((unsigned long)request) {
        case MEMGETINFO:
        case MEMGETREGIONCOUNT:
        case MEMGETREGIONINFO:
        case MEMGETBADBLOCK:
        case MEMISLOCKED:
        case ECCGETLAYOUT:
        case ECCGETSTATS:
        case OTPGETREGIONCOUNT:
        case OTPGETREGIONINFO:
            return 1;
        default:
            return 0;
    }
}

/* Whether the call at this entry stop is a storage call: 1 when it counts, 2
 * when it lies outside the prefixes, 0 for any other call; for a storage call
 * its description in `out`. */
static int storage_call(pid_t pid, const struct __ptrace_syscall_info* si, char* out, size_t cap) {
    const uint64_t* a = si->entry.args;
    for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; i++) {
        if ((uint64_t)kCalls[i].nr != si->entry.nr) continue;
        const char* name = kCalls[i].name;
        char p1[PATH_MAX], p2[PATH_MAX];
        switch (kCalls[i].how) {
            case kFd:
            case kPwrite:
            case kIoctl:
                if ((int)a[0] >= 0 && (int)a[0] <= 2) return 0;
                if (kCalls[i].how == kIoctl && mtd_query(a[1])) return 0;
                fd_name(pid, a[0], p1, sizeof p1);
                if (kCalls[i].how == kIoctl) {
                    const char* req = ioctl_name(a[1]);
                    uint64_t start = 0, length = 0;
                    int region = 0;
                    if (a[1] == MEMERASE64) {
                        region = peek_u64(pid, a[2], &start) == 0 && peek_u64(pid, a[2] + 8, &length) == 0;
                    } else if (a[1] == MEMERASE || a[1] == MEMLOCK || a[1] == MEMUNLOCK) {
                        /* struct erase_info_user: two u32, start first. */
                        uint64_t both = 0;
                        region = peek_u64(pid, a[2], &both) == 0;
                        start = both & 0xffffffffu;
                        length = both >> 32;
                    }
                    if (region) {
                        snprintf(out, cap, "%s(%s, %s 0x%llx+0x%llx)", name, p1, req,
                                 (unsigned long long)start, (unsigned long long)length);
                    } else if (req != NULL) {
                        snprintf(out, cap, "%s(%s, %s)", name, p1, req);
                    } else {
                        snprintf(out, cap, "%s(%s, 0x%llx)", name, p1, (unsigned long long)a[1]);
                    }
                } else if (kCalls[i].how == kPwrite) {
                    snprintf(out, cap, "%s(%s at 0x%llx, %llu bytes)", name, p1, (unsigned long long)a[3],
                             (unsigned long long)a[2]);
                } else if (si->entry.nr == SYS_write) {
                    snprintf(out, cap, "%s(%s at 0x%llx, %llu bytes)", name, p1, fd_pos(pid, a[0]),
                             (unsigned long long)a[2]);
                } else {
                    snprintf(out, cap, "%s(%s)", name, p1);
                }
                return counted(p1) ? 1 : 2;
            case kOpen:
            case kOpenAt: {
                const int at = kCalls[i].how == kOpenAt;
                if ((a[at + 1] & O_CREAT) == 0) return 0;
                peek_string(pid, a[at], p2, sizeof p2);
                resolve(pid, at ? a[0] : (uint64_t)AT_FDCWD, p2, p1, sizeof p1);
                snprintf(out, cap, "%s(%s, O_CREAT%s)", name, p1, (a[at + 1] & O_EXCL) ? "|O_EXCL" : "");
                return counted(p1) ? 1 : 2;
            }
            case kCreat:
            case kPath:
            case kPathAt: {
                const int at = kCalls[i].how == kPathAt;
                peek_string(pid, a[at], p2, sizeof p2);
                resolve(pid, at ? a[0] : (uint64_t)AT_FDCWD, p2, p1, sizeof p1);
                snprintf(out, cap, "%s(%s)", name, p1);
                return counted(p1) ? 1 : 2;
            }
            case kPath2:
            case kPath2At: {
                const int at = kCalls[i].how == kPath2At;
                char from[PATH_MAX], to[PATH_MAX];
                peek_string(pid, a[at ? 1 : 0], p1, sizeof p1);
                peek_string(pid, a[at ? 3 : 1], p2, sizeof p2);
                resolve(pid, at ? a[0] : (uint64_t)AT_FDCWD, p1, from, sizeof from);
                resolve(pid, at ? a[2] : (uint64_t)AT_FDCWD, p2, to, sizeof to);
                snprintf(out, cap, "%s(%s -> %s)", name, from, to);
                return counted(from) || counted(to) ? 1 : 2;
            }
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    int first = 1;
    while (first + 1 < argc && strcmp(argv[first], "-p") == 0 && g_prefixes < kMaxPrefixes) {
        g_prefix[g_prefixes++] = argv[first + 1];
        first += 2;
    }
    if (argc - first < 2 || strcmp(argv[first], "-p") == 0) {
        fprintf(stderr, "usage: killer [-p PREFIX]... K|none PROGRAM [ARG...]\n");
        return 2;
    }
    long long kill_at = -1;
    if (strcmp(argv[first], "none") != 0) {
        char* end = NULL;
        kill_at = strtoll(argv[first], &end, 10);
        if (end == argv[first] || *end != '\0' || kill_at < 0) {
            fprintf(stderr, "killer: not a call number: %s\n", argv[first]);
            return 2;
        }
    }
    char** program = argv + first + 1;
    /* The program's output and ours share the log: ours in order with its. */
    setvbuf(stderr, NULL, _IONBF, 0);

    g_child = fork();
    if (g_child < 0) die("fork");
    if (g_child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) _exit(126);
        raise(SIGSTOP);
        execv(program[0], program);
        fprintf(stderr, "KILLER exec %s: %s\n", program[0], strerror(errno));
        _exit(127);
    }
    int status;
    if (waitpid(g_child, &status, 0) != g_child || !WIFSTOPPED(status)) die("first stop");
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC |
                         PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK;
    if (ptrace(PTRACE_SETOPTIONS, g_child, NULL, (void*)options) != 0) die("PTRACE_SETOPTIONS");
    if (ptrace(PTRACE_SYSCALL, g_child, NULL, NULL) != 0) die("PTRACE_SYSCALL");

    long long calls = 0;
    int killed = 0;
    for (;;) {
        pid_t who = waitpid(-1, &status, __WALL);
        if (who < 0) die("waitpid");
        if (who != g_child) {
            /* A thread or child's first stop after we refused it. */
            kill(who, SIGKILL);
            continue;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status)) continue;
        int sig = WSTOPSIG(status);
        int event = status >> 16;
        if (sig == (SIGTRAP | 0x80)) {
            struct __ptrace_syscall_info si;
            memset(&si, 0, sizeof si);
            if (ptrace(PTRACE_GET_SYSCALL_INFO, g_child, (void*)sizeof si, &si) <= 0) {
                die("PTRACE_GET_SYSCALL_INFO");
            }
            char what[2 * PATH_MAX + 128];
            const int storage =
                si.op == PTRACE_SYSCALL_INFO_ENTRY ? storage_call(g_child, &si, what, sizeof what) : 0;
            if (storage == 2) {
                fprintf(stderr, "KILLER not counted: %s\n", what);
            } else if (storage == 1) {
                if (calls == kill_at) {
                    fprintf(stderr, "KILLER killed before call %lld: %s\n", calls, what);
                    kill(g_child, SIGKILL);
                    killed = 1;
                } else {
                    fprintf(stderr, "KILLER call %lld: %s\n", calls, what);
                    calls++;
                }
            }
            sig = 0;
        } else if (sig == SIGTRAP && event == PTRACE_EVENT_EXEC) {
            sig = 0;
        } else if (sig == SIGTRAP && (event == PTRACE_EVENT_CLONE || event == PTRACE_EVENT_FORK ||
                                      event == PTRACE_EVENT_VFORK)) {
            unsigned long other = 0;
            ptrace(PTRACE_GETEVENTMSG, g_child, NULL, &other);
            if (other != 0) kill((pid_t)other, SIGKILL);
            errno = ENOTSUP;
            die("the program started a thread or a child");
        }
        if (!killed && ptrace(PTRACE_SYSCALL, g_child, NULL, (void*)(uintptr_t)sig) != 0 && errno != ESRCH) {
            die("PTRACE_SYSCALL");
        }
    }
    if (killed) return 128 + SIGKILL;
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "KILLER ended after %lld calls: signal %d\n", calls, WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    fprintf(stderr, "KILLER ended after %lld calls: exit %d\n", calls, WEXITSTATUS(status));
    return WEXITSTATUS(status);
}
