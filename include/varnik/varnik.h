/* SPDX-License-Identifier: MIT */
/*
 * LibVarnik: the board's hardware identity record.
 *
 * The exported C interface of libvarnik.so. Results are int: 0 (or a byte
 * count) on success and -1 on failure unless a function says otherwise; the
 * reason for a failure is only in the log. Callers own every buffer, and its
 * size follows the fixed layouts named below. docs/integration.md walks a
 * host through all of this.
 *
 * What a host must know
 * ---------------------
 * Order. Call dvr_info_init() once at start, before the other threads that
 * query the record are started. Until then the working copy is all zero:
 * every query answers 0, SystemGetBurnInfo and SystemGetExBurnInfo answer -1
 * and the storage kind (g_cryptotype, CryptoGetHWIDInfo) is -1. The other
 * calls need no start-up: burns, slot reads and the extended data slot read
 * what they need from flash themselves, and the digest, codec and transport
 * helpers keep no state.
 *
 * Blocking. dvr_info_init can take long or never return (see there). Every
 * call that takes the process lock waits, for as long as it takes, while
 * another thread or process holds it (its start-up or burn). Slot reads wait
 * only while a rewrite of the identity block is in progress; the
 * extended-slot calls also wait for Ver_Mutex (start-up's load and health
 * check, the end of a burn, a host between ver_mutex_lock and
 * ver_mutex_unlock). Queries never wait.
 *
 * The host provides SystemReboot() (declared below); the library calls it to
 * ask for a restart.
 *
 * Signals. A damaged record image is repaired under a 120-second alarm: for
 * the search the library installs its own SIGALRM handler and takes over the
 * process's real-time timer (alarm, ITIMER_REAL); afterwards it puts back the
 * host's SIGALRM disposition and its interval timer, whose value is lowered
 * by the time the repair took. A SIGALRM that reaches the process during the
 * search ends the search as its alarm would. A signal caught by a handler
 * installed without SA_RESTART while a call waits for the process lock fails
 * that call: a burn returns -1 after "Lock error!", dvr_info_init returns 0
 * with nothing loaded. (glibc's signal() sets SA_RESTART only outside strict
 * ISO modes: use sigaction.) The other waits of the library are resumed
 * after a signal.
 *
 * rand. The library never seeds the generator for its own use of it: every
 * record image encode (every burn, the health check's backup copy,
 * CryptoEncryptFlashData, CryptoEncrypt) draws 1024 rand() values for the
 * filler. Each opening of the flash write lock on a board whose lock driver
 * answers (every rewrite of the identity block there, and Flash_UnLock)
 * calls srand(time(NULL)) and draws one rand() value. A host that relies on
 * its own rand() sequence must not share it with the library.
 *
 * Threads and processes. The library creates no thread and keeps no
 * thread-specific state a host must set up; calls may come from several
 * threads and several processes. Locks, outermost first:
 *   - the process lock: an fcntl record lock over the whole of
 *     "/var/lockfile", taken through two open-file-description locks on
 *     "/var/lockfile.hwid" that also keep threads of one process apart and
 *     queue waiters fairly. dvr_info_init, CryptoBurnHWID, CryptoBurnHWIDNat,
 *     CryptoBurnHWIDActivation and CryptoBurnMacActivation take it. A nested
 *     take by the thread that holds it succeeds at once. Another program that
 *     takes a write lock on "/var/lockfile" excludes the library's start-up
 *     and burns.
 *   - Crypto_Mutex (process-local): CryptoBurnHWIDMode (so every burn) and
 *     CryptoReadHWID, from the reload to the end of the update.
 *   - Ver_Mutex (process-local): dvr_info_init, set_crypto_temp_hwid (so the
 *     end of every successful burn), GetHWIDExDateFromFlash,
 *     SetHWIDExDateToFlash, ver_mutex_lock.
 *   - the identity block's guard, byte 0 of "/var/lockfile.hwid" (an
 *     open-file-description lock): held for reading by every slot read and
 *     for writing by every rewrite of the erase block that holds the slots,
 *     in any thread or process; nothing else is taken under it.
 *   - the OEM file's guard, byte 3 of "/var/lockfile.hwid":
 *     CryptoBurnOEMInfo.
 * Both lock files are created with mode 0600 (one that exists keeps its
 * mode) and never followed through a symbolic link; they must be on a local
 * filesystem that supports fcntl locks. Queries take no lock: a query that
 * runs while another thread burns sees the working copy before, during or
 * after its update; a host that needs a consistent view queries between
 * ver_mutex_lock and ver_mutex_unlock (and calls nothing else of the library
 * in between).
 *
 * fork. Every lock descriptor of the library is close-on-exec, and a child
 * of fork closes them: the child holds none of its parent's locks, whatever
 * another thread of the parent was doing, and its own takes wait for the
 * parent's holds like any other process's. Mutexes are another matter: a
 * child forked while another thread is inside a burn (or CryptoReadHWID,
 * dvr_info_init or an extended-slot call) has that thread's Crypto_Mutex or
 * Ver_Mutex locked for ever. Such a child may call the queries and
 * summaries, show_dvr_info, CryptoGetHWIDInfo/CryptoSetHWIDInfo, the slot,
 * flash-lock, OEM file, digest, codec and transport calls; it must not call
 * dvr_info_init, the burns, CryptoReadHWID, the extended-slot calls,
 * set_crypto_temp_hwid or ver_mutex_lock, nor start a repair while the
 * parent was in one. A child
 * forked while no other thread is inside the library may call everything.
 * A child forked during a repair inherits the library's SIGALRM handler,
 * not the host's.
 *
 * Log. Failures: "LibVarnik : FILE -> unit, LINE -> n: message" on standard
 * error, one write per line; further "LibVarnik : ..." notices there too.
 * Progress and check lines (the banner, "Burn hwid ok!!!", bad-block
 * notices, the repair's and the transport decoders' lines) on standard
 * output through stdio, and the repair's timeout line by write(2) on
 * descriptor 1. Keep descriptors 0, 1 and 2 open (to /dev/null if need be).
 *
 * Files. Read: "/proc/cmdline", "/proc/mtd", "/proc/mounts",
 * "/sbin/envext" (area end), "/sbin/envexDate" (only whether it exists: the
 * extended data slot's gate), "/mnt/mtd/Config/DevDesc". Read and written:
 * the flash device ("/dev/mtdN", "/dev/mtd/mtd0", "/dev/mmcblk0p1"), the
 * lock files "/var/lockfile" and "/var/lockfile.hwid", the OEM information
 * file "/mnt/mtd/Config/_infoSpecial", and in the configuration directory
 * ("/mnt/mtd/Config" when it is a directory, else the first jffs2 mount
 * point in "/proc/mounts") the backup copy "__tempinfo" and the redo copy
 * "__hwidredo" of a block rewrite in progress. Files are replaced through a
 * temporary "<name>.<pid>.<...>.tmp" beside them and a rename; start-up
 * removes the ones a crash left. The host process needs the access to all
 * of these that this implies (on a board: root).
 */
#ifndef VARNIK_VARNIK_H
#define VARNIK_VARNIK_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VARNIK_API __attribute__((visibility("default")))
#else
#define VARNIK_API
#endif

#ifdef __cplusplus
extern "C" {
#define VARNIK_ANY_ARGS ...
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 202311L
#define VARNIK_ANY_ARGS ...
#else
#define VARNIK_ANY_ARGS
#endif

/* ---- Records and structures ------------------------------------------ */

/* The 128-byte bit-packed capability record. Record bit n is bit (n mod 8)
 * of byte (n div 8); multi-byte fields are little-endian. */
typedef struct DVR_HWINFO {
    unsigned char bytes[128];
} DVR_HWINFO;

/* Exchanged by CryptoGetHWIDInfo and CryptoSetHWIDInfo. */
typedef struct __attribute__((packed)) HWID_INFO {
    DVR_HWINFO hwinfo;  /* offset 0 */
    uint64_t reserved;  /* offset 128: set to 0 by CryptoGetHWIDInfo */
    int32_t cryptotype; /* offset 136: storage kind */
} HWID_INFO;

/* What was burned, filled by SystemGetBurnInfo (48 bytes). */
typedef struct __attribute__((packed)) SYSTEM_BURN_INFO {
    uint8_t storage;     /* 0: 2 kind 1, 3 kind 2, 0xFF kind 3 or -1, else 0 */
    uint8_t field1;      /* 1 */
    uint8_t field2;      /* 2 */
    uint8_t field3;      /* 3 */
    uint8_t mac[6];      /* 4: command 5 */
    uint8_t ident[6];    /* 10: command 34 */
    uint32_t field12_13; /* 16: (field 12 & 31) << 5 | (field 13 & 31) */
    uint32_t oem_id;     /* 20: field 212 */
    uint32_t field213;   /* 24 */
    uint32_t field214;   /* 28 */
    uint8_t oem_mac[6];  /* 32: command 215 */
    uint8_t field36;     /* 38 */
    uint8_t reserved[9]; /* 39 */
} SYSTEM_BURN_INFO;

/* OEM MAC, extension block and identifier block (64 bytes). */
typedef struct __attribute__((packed)) SYSTEM_EX_BURN_INFO {
    uint8_t oem_mac[6];   /* 0: command 215 */
    uint8_t ext[11];      /* 6: record bytes 25-27, 56-63 */
    uint8_t ident[6];     /* 17: command 34 */
    uint8_t reserved[41]; /* 23 */
} SYSTEM_EX_BURN_INFO;

/* Function capability values (36 bytes). */
typedef struct __attribute__((packed)) SYSTEM_EX_FUNCTION {
    uint8_t function_flag; /* 0 */
    uint8_t zero1;         /* 1 */
    uint8_t zero2;         /* 2 */
    uint8_t field102;      /* 3 */
    uint8_t field105;      /* 4 */
    uint8_t flag112;       /* 5: answer of command 112 */
    uint8_t zero6;         /* 6 */
    uint8_t field104;      /* 7 */
    uint32_t one;          /* 8: always 1 */
    uint8_t zero12;        /* 12 */
    uint8_t field113;      /* 13 */
    uint8_t field114_low;  /* 14: 1 when field 114 is 0 or 1 */
    uint8_t zero15;        /* 15 */
    uint8_t field115;      /* 16: 0 -> 1, 1 -> 0, 2 and 3 stay */
    uint8_t field116;      /* 17 */
    uint8_t field117;      /* 18 */
    uint8_t field118;      /* 19 */
    uint8_t field119;      /* 20 */
    uint8_t zero21[3];     /* 21 */
    uint32_t field158;     /* 24 */
    uint8_t zero28;        /* 28 */
    uint16_t model;        /* 29: field 33 */
    uint8_t zero31[5];     /* 31 */
} SYSTEM_EX_FUNCTION;

/* MD5 context; the bit count comes before the state. */
typedef struct KQ_MD5_CTX {
    uint32_t count[2];        /* bits taken in, low word first */
    uint32_t state[4];        /* A, B, C, D */
    unsigned char buffer[64]; /* input not yet compressed */
    unsigned char digest[16]; /* written by KQ_MD5_Final */
} KQ_MD5_CTX;

/* One entry of the repair's damage list (24 bytes). */
typedef struct KQ_DATA_CTX {
    uint32_t orig; /* byte found at the damaged position */
    int32_t off;   /* position of the byte the entry sets */
    uint32_t data; /* value to set, in OR-copy form */
    int32_t oroff; /* position of the OR-copy byte that supplied data */
    unsigned char reserved[8];
} KQ_DATA_CTX;

/* A node of the damage list; the head node has the same shape. */
typedef struct KQ_LINK_NODE {
    KQ_DATA_CTX data;
    struct KQ_LINK_NODE* next;
} KQ_LINK_NODE;
typedef KQ_LINK_NODE* LinkList;

/* ---- Shared state ------------------------------------------------------ */

VARNIK_API extern DVR_HWINFO g_hwid;       /* stored copy */
VARNIK_API extern DVR_HWINFO g_dvr_hwinfo; /* working copy, read by queries */
VARNIK_API extern int32_t g_cryptotype;    /* -1 none, 0 a88, 1 a24, 2 flash */
VARNIK_API extern DVR_HWINFO g_kqhwid;     /* exported, never used */
VARNIK_API extern const uint32_t crc32_table[256];

/* ---- Start-up ----------------------------------------------------------- */

/* The host's start-up call, once, before the queries. Always 0; whether a
 * record was loaded shows in the storage kind afterwards (2: loaded from the
 * flash slot; CryptoGetHWIDInfo or g_cryptotype).
 *
 * Under the process lock: completes a rewrite of the identity block that a
 * power cut interrupted, loads the stored record into the working copy, lays
 * the non-zero overrides of the OEM information file over it, and runs the
 * health check (CryptoCheckHWID), which keeps the backup copy "__tempinfo"
 * in line with the stored record.
 *
 * It blocks:
 *   - while another thread or process holds the process lock (its burn or
 *     start-up), without limit;
 *   - when the slot holds a record image that does not decode: the health
 *     check writes back the backup copy's record or, without a usable backup,
 *     the record the repair rebuilds from the damaged image (the repair's
 *     search is bounded by 120 s, see Signals above), then calls
 *     SystemReboot() and waits 15 s before it returns, with the record not
 *     loaded (storage kind -1): it is loaded at the next start;
 *   - for ever after a MAC migration: on a board whose field 1 is 15 or 16,
 *     a MAC that starts 02:4b:10 with a fourth octet of at most 5 becomes
 *     02:4b:11 with the fourth octet raised by 16 and is burned (with the
 *     overrides laid over the record); then "Burn hwid ok!!!",
 *     SystemReboot(), and the call sleeps until the board restarts (without
 *     a SystemReboot it sleeps all the same). A failed migration burn
 *     prints "Burn hwid eer!!!" and start-up goes on.
 * Returns 0 at once, with nothing loaded, when "/var/lockfile" cannot be
 * created ("Can't build") or the wait for the lock fails ("Lock error!").
 * May be called again; each call repeats the whole sequence. Overrides
 * burned with CryptoBurnOEMInfo take effect at the next call. */
VARNIK_API int dvr_info_init(void);

/* Provided by the host, not by the library: the library calls it to ask for
 * a restart of the board (after the health check rewrote a damaged slot, and
 * after a MAC migration), passes nothing and ignores the result. It may
 * return (start-up then waits, see dvr_info_init) or never return. It runs
 * on the thread that called dvr_info_init; after the health check's rewrite
 * that thread holds the process lock and Ver_Mutex, so SystemReboot must not
 * call dvr_info_init, a burn, set_crypto_temp_hwid or ver_mutex_lock (the
 * queries are safe).
 *
 * A host linked against libvarnik.so defines it in its executable; the
 * linker exports it because the library refers to it. A host that loads the
 * library with dlopen must export it from its executable itself: link with
 * -rdynamic (-Wl,--export-dynamic) or -Wl,--export-dynamic-symbol=SystemReboot.
 * The library refers to it weakly and still loads without it; a restart
 * request then only logs "LibVarnik : SystemReboot not provided by the host,
 * no reboot". */
VARNIK_API int SystemReboot(void);

/* Copies len (0-128) bytes to the start of the working copy, under
 * Ver_Mutex. Always 0. */
VARNIK_API int set_crypto_temp_hwid(const void* rec, int len);
/* Take / release the version mutex (not recursive): the mutex operation's
 * result. While a thread holds it, that thread must not call dvr_info_init,
 * a burn or set_crypto_temp_hwid (they take it too). */
VARNIK_API int ver_mutex_lock(void);
VARNIK_API int ver_mutex_unlock(void);
/* Reports the storage kind (reserved set to 0; the record part is not
 * touched). Always 0. */
VARNIK_API int CryptoGetHWIDInfo(HWID_INFO* info);
/* Sets the storage kind and the stored copy, without a lock; the working
 * copy is not changed. Always 0. */
VARNIK_API int CryptoSetHWIDInfo(const HWID_INFO* info);

/* Fixed results; they accept any arguments and ignore them. In C before C23
 * they are declared without a prototype, so the warning about that is
 * silenced for these six lines only; C23 and C++ declare them (...). */
#if !defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstrict-prototypes"
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wdeprecated-non-prototype"
#endif
#endif
VARNIK_API int dvr_info_version(VARNIK_ANY_ARGS);     /* 0 */
VARNIK_API int switch_audio_ch4(VARNIK_ANY_ARGS);     /* 0 */
VARNIK_API int VideoSwitchTVMonitor(VARNIK_ANY_ARGS); /* 0 */
VARNIK_API int get_hwinfo_function(VARNIK_ANY_ARGS);  /* 0 */
VARNIK_API int test_dvrid(VARNIK_ANY_ARGS);           /* -1 */
VARNIK_API int __dvr_info_init(VARNIK_ANY_ARGS);      /* -1 */
#if !defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

/* ---- Queries ----------------------------------------------------------- */
/* Queries and summaries read the working copy only: no lock, no flash, never
 * blocking (commands 66 and 129 may read "/mnt/mtd/Config/DevDesc"). Before
 * dvr_info_init they answer from an all-zero record. */

/* Writes the field of command cmd to out (4 bytes; 6 for 5, 34, 215; 12 for
 * 35). Always 0; an unknown code is only logged and out is left alone. */
VARNIK_API int get_dvr_hwinfo(int cmd, void* out);
/* 0 for storage kinds 1 and 2, -1 otherwise. */
VARNIK_API int SystemGetBurnInfo(SYSTEM_BURN_INFO* out);
/* Kinds 1, 2: 0 with the extension tag, -1 without; kinds 3, -1: -1; else 0. */
VARNIK_API int SystemGetExBurnInfo(SYSTEM_EX_BURN_INFO* out);
/* Always 0. */
VARNIK_API int SystemGetExFunction(SYSTEM_EX_FUNCTION* out);
/* Prints the information banner on standard output. Always 0. */
VARNIK_API int show_dvr_info(void);
/* OEM information file "/mnt/mtd/Config/_infoSpecial": the overrides of
 * fields 212-214 that dvr_info_init lays over the working copy. The file is
 * not the record: a change shows at the next dvr_info_init, and burns never
 * carry it. */
/* Updates the file: value holds 4 bytes, most significant first; kind 2 sets
 * field 213 (bytes 0-1), 3 field 214, 4 fields 212 and 213 (and clears 214).
 * Read-modify-write under the OEM file's guard (threads and processes), the
 * file replaced atomically; a file left with all three zero is removed.
 * 0 on success, -1 on failure. */
VARNIK_API int CryptoBurnOEMInfo(int kind, const void* value, int len);
/* Reads the file into 128 bytes: 0 when read whole, else -1 (buf zeroed). */
VARNIK_API int CryptoGetDevInfo(void* buf);

/* ---- Flash slots ------------------------------------------------------- */
/* Low-level access to the identity area. Reads hold the identity block's
 * guard for reading and wait only while a rewrite is in progress; writes
 * rewrite the whole erase block (write-ahead through the redo copy) under
 * the guard for writing, but take neither the process lock nor a mutex:
 * records are burned through the burn calls below, not SetHWIDToKQmtd. A
 * write on a board with the flash lock driver reseeds rand (see above).
 * flag 1 ("tolerant") lets a blank or undecodable image count as flash
 * storage. A slot read sets the stored copy and the storage kind when the
 * image decodes (slot kind 0). */

/* Always 7. */
VARNIK_API uint32_t CryptoGetHiChipType(void);
/* Reads slot kind (0 record image, 1 spare, 2 extended): 0 or -1. */
VARNIK_API int GetHWIDDateFromKQmtdByType(int flag, uint32_t kind, unsigned char* buf, int len);
VARNIK_API int GetHWIDFromKQmtd(int flag, unsigned char* buf, uint32_t len);
/* Rewrites a slot (kind 0 takes a 128-byte record): 0 or -1. */
VARNIK_API int SetHWIDDateToKQmtdByType(uint32_t kind, const void* data, uint32_t len);
VARNIK_API int SetHWIDToKQmtd(const void* record, uint32_t len);
/* The driver's lock version, or 0 when it does not answer. */
VARNIK_API uint32_t Flash_GetLockVersionV2(int fd);
/* 1 done, 0 nothing to do, -1 request failed. */
VARNIK_API int Flash_UnLock(int fd, uint64_t start, uint64_t length);
VARNIK_API int Flash_Lock(int fd, uint64_t start, uint64_t length);
/* Extended data slot: up to 892 bytes of the host's own data beside the
 * record, guarded by a CRC-32; only on boards with "/sbin/envexDate" (else
 * -1). len 0-892: 0 or -1 (a read also -1 for a slot never written or
 * damaged). No start-up needed, no mutex and no process lock: a read waits
 * only for a rewrite in progress, a write is a rewrite of the identity block
 * and waits for the reads and rewrites in progress. */
VARNIK_API int GetHWIDExDateFromFlash(unsigned char* out, int len);
VARNIK_API int SetHWIDExDateToFlash(const unsigned char* in, int len);

/* ---- Digests ----------------------------------------------------------- */
/* Stateless, no lock, no log: callable from any thread at any time. */

VARNIK_API void KQ_MD5_Init(KQ_MD5_CTX* ctx);
VARNIK_API void KQ_MD5_Update(KQ_MD5_CTX* ctx, const unsigned char* buf, uint32_t len);
VARNIK_API void KQ_MD5_Final(unsigned char digest[16], KQ_MD5_CTX* ctx);
/* Standard MD5 (calc, calcV3) and the MD5-shaped V4 digest. */
VARNIK_API void kq_md5_calc(unsigned char digest[16], const unsigned char* buf, uint32_t len);
VARNIK_API void kq_md5_calcV3(unsigned char digest[16], const unsigned char* buf, uint32_t len);
VARNIK_API void kq_md5_calcV4(unsigned char digest[16], const unsigned char* buf, uint32_t len);

/* ---- Record image codec ------------------------------------------------ */
/* No shared state and no lock. The decoders print check lines on standard
 * output; every encode draws 1024 rand() values for the filler. */

/* Record to 1024-byte image: 0, or -1 with image untouched. */
VARNIK_API int CryptoEncryptFlashData(const unsigned char record[128], unsigned char image[1024]);
/* Four 64-byte quarter blocks to image: 0, or -1 when len < 256. */
VARNIK_API int CryptoEncrypt(const unsigned char* input, unsigned char image[1024], unsigned int len);
VARNIK_API void CryptoEncrypt_Special(unsigned int quarter, const unsigned char block[64],
                                      unsigned char codes[64], unsigned int positions[64]);
VARNIK_API void CryptoEncrypt_MD5(unsigned int quarter, const unsigned char block[64],
                                  unsigned char codes[64], unsigned int positions[64]);
VARNIK_API void CryptoEncrypt_CRC(unsigned int quarter, const unsigned char block[64],
                                  unsigned char codes[64], unsigned int positions[64]);
VARNIK_API void CryptoEncrypt_OR(unsigned int quarter, const unsigned char block[64], unsigned char codes[64],
                                 unsigned int positions[64]);
/* Image to record: 0 decoded, -1 refused (record untouched). */
VARNIK_API int CryptoDecryptFlashData(const unsigned char image[1024], unsigned char record[128]);
/* Full block check of an image in decoding order: 0 or -1. */
VARNIK_API int CryptoDecrypt(const unsigned char image[1024], unsigned int or_sel);
VARNIK_API int CryptoDecrypt_CRCALL(const unsigned char image[1024]);
VARNIK_API int CryptoDecrypt_MD5(const unsigned char image[1024], unsigned int quarter);
VARNIK_API int CryptoDecrypt_CRC(const unsigned char image[1024], int quarter);
VARNIK_API int CryptoDecrypt_OR(const unsigned char image[1024]);

/* ---- Repair and health check ------------------------------------------- */
/* Steps of the start-up health check, exported for tools and tests; a host
 * needs none of them, dvr_info_init runs them. The repair keeps file-static
 * state: one CryptoDirectGetFlashData at a time per process. Its search runs
 * under a 120-second alarm with the library's SIGALRM handler installed (the
 * host's handler and interval timer are put back on return, see Signals
 * above) and prints progress on standard output. */

/* Rebuilds a record from a damaged image: 0 repaired (or nothing to
 * restore), -1 not repaired. record is written whatever the result. */
VARNIK_API int CryptoDirectGetFlashData(const unsigned char image[1024], unsigned char record[128],
                                        unsigned char flags[16]);
/* The MAC from the data copy / from quarter 0's OR copy, unchecked. */
VARNIK_API void CryptoDirectGetMac(const unsigned char image[1024], unsigned char mac[6]);
VARNIK_API void CryptoDirectGetMac2(const unsigned char image[1024], unsigned char mac[6]);
/* 0 when quarter 3's MD5 code passed, -1 when it failed. */
VARNIK_API int CryptoDecryptGetDataFlag(const unsigned char image[1024]);
VARNIK_API void CryptoDecrypt_OR_Check(int quarter, const unsigned char image[1024]);
VARNIK_API void kqrepaeir_zum3(const unsigned char image[1024]);
VARNIK_API void kqcombine_increase(const int* arr, int start, int* result, int remaining, int size,
                                   int count);
/* A new 1024-byte buffer (release with free), or NULL. */
VARNIK_API unsigned char* CreateGeneralData(void);
VARNIK_API LinkList CreateEmptyLinklist(void);
VARNIK_API void DestroyLinklist(LinkList list);
VARNIK_API void ClearLinklist(LinkList list);
VARNIK_API int LengthLinklist(LinkList list);
VARNIK_API int GetLinklist(LinkList list, int index, KQ_DATA_CTX* out);
VARNIK_API int InsertLinklist(LinkList list, int pos, const KQ_DATA_CTX* entry);
/* The start-up health check: the result of its last storage or codec step.
 * Takes no lock itself: dvr_info_init runs it under the process lock and
 * Ver_Mutex. It may rewrite the slot, call SystemReboot() and wait 15 s, and
 * repair for up to 120 s. A host should not call it on its own. */
VARNIK_API int CryptoCheckHWID(void);

/* ---- Burns -------------------------------------------------------------- */
/* A burn reloads the stored record from the slot (no dvr_info_init needed;
 * on a blank or damaged slot only a tolerant burn goes on), replaces what the
 * mode names, encodes and writes it, reads it back, and only then updates
 * the stored and the working copy. The OEM overrides are not laid over a
 * burned record until the next dvr_info_init. Modes (first argument): 0 the
 * record keeping the stored MAC, 1 the whole record (128 bytes), 2 MAC
 * (6 bytes), 3/4/5 field 212/213/214 (2/2/4 bytes, most significant first),
 * 6 all three (8), 7 identifier block (6), 8 OEM MAC (6), 9 extension and
 * identifier block (18), 10 OEM MAC, extension and identifier block (24),
 * 11/12/13 fields 118/119/both, 14 clear extension and identifier block,
 * 15 field 158 (4); 16 is refused, any other mode writes the record back
 * unchanged. Inputs of modes 3-15 are at most 64 bytes.
 *
 * Blocking: CryptoBurnHWID, CryptoBurnHWIDNat and the server-record burns
 * wait for the process lock (another process's or thread's burn or start-up,
 * without limit), then for Crypto_Mutex, then for the erase, program and
 * read-back of one erase block. A signal handled without SA_RESTART during
 * the wait for the process lock fails the burn: "Lock error!", -1. */

/* Burn engine without the process lock (Crypto_Mutex only): 0 or -1.
 * flag 1 tolerates a blank or damaged slot. Hosts call CryptoBurnHWID. */
VARNIK_API int CryptoBurnHWIDMode(int mode, const void* data, int len, int flag);
/* The burn engine under the process lock: 0 or -1. The two differ only in
 * the line numbers of their lock messages. */
VARNIK_API int CryptoBurnHWID(int mode, const void* data, int len);
VARNIK_API int CryptoBurnHWIDNat(int mode, const void* data, int len);
/* Reads the stored record back from the slot under Crypto_Mutex (so it
 * waits for a burn of this process in progress): kind 0 the record
 * (len >= 128), kind 1 the MAC (len >= 6). 0 or -1. */
VARNIK_API int CryptoReadHWID(int kind, void* out, int len, int flag);
/* Reloads the stored copy from the slot: 0, or -1 when the read failed. */
VARNIK_API int CryptoCreateMode(int flag);
VARNIK_API int CryptoCreate(void);
VARNIK_API int CryptoDestory(void); /* 0, no effect */
/* 32 with quarter's bytes for flash storage, else 0 and nothing copied. */
VARNIK_API int CryptoRead(int quarter, void* out, int len);
VARNIK_API int CryptoWrite(void);                            /* 0, no effect */
VARNIK_API int CryptoReadAllFormAT24C(unsigned char* image); /* 0, reads nothing */
/* Server-record burns. The transport record is checked and decoded first,
 * before the process lock is taken: a record that fails its checks returns
 * -1 with a line on standard output and touches nothing. Then the burn runs
 * under the process lock, as CryptoBurnHWID does.
 * Identity record (2176 bytes): burned whole with the tolerant reload, so a
 * blank board takes it. MAC record (128 bytes): the MAC, then the OEM MAC,
 * each burned (and persisted) on its own onto the stored record; a failure
 * of the second leaves the first burned. 0 or -1. */
VARNIK_API int CryptoBurnHWIDActivation(const unsigned char* data, int len);
VARNIK_API int CryptoBurnMacActivation(const unsigned char* data, int len);

/* ---- Server transport records ------------------------------------------ */
/* Conversions only: no state, no lock, no flash; the decoders print a line
 * on standard output when they refuse a record. */

/* 0 accepted, -1 refused. */
VARNIK_API int KqServerDateDecToFlashDate(const unsigned char transport[2176], unsigned char image[1024]);
/* Always 0. */
VARNIK_API int KqFlashDateEncToServerDate(const unsigned char image[1024], unsigned char transport[2176]);
/* 0 accepted, -1 refused. */
VARNIK_API int KqMacServerDateDecToFlashDate(const unsigned char transport[128], unsigned char mac[6],
                                             unsigned char oemMac[6]);
/* Always 0. */
VARNIK_API int KqMacFlashDateEncToServerDate(const unsigned char mac[6], const unsigned char oemMac[6],
                                             unsigned char transport[128]);

#undef VARNIK_ANY_ARGS
#ifdef __cplusplus
}
#endif

#endif /* VARNIK_VARNIK_H */
