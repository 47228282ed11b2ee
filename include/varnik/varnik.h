/*
 * LibVarnik: the board's hardware identity record.
 *
 * The exported C interface of libvarnik.so. Results are int: 0 (or a byte
 * count) on success and -1 on failure unless a function says otherwise; the
 * reason for a failure is only in the log. Callers own every buffer.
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
    uint8_t storage;       /* 0: 2 kind 1, 3 kind 2, 0xFF kind 3 or -1, else 0 */
    uint8_t field1;        /* 1 */
    uint8_t field2;        /* 2 */
    uint8_t field3;        /* 3 */
    uint8_t mac[6];        /* 4: command 5 */
    uint8_t ident[6];      /* 10: command 34 */
    uint32_t field12_13;   /* 16: (field 12 & 31) << 5 | (field 13 & 31) */
    uint32_t oem_id;       /* 20: field 212 */
    uint32_t field213;     /* 24 */
    uint32_t field214;     /* 28 */
    uint8_t oem_mac[6];    /* 32: command 215 */
    uint8_t field36;       /* 38 */
    uint8_t reserved[9];   /* 39 */
} SYSTEM_BURN_INFO;

/* OEM MAC, extension block and identifier block (64 bytes). */
typedef struct __attribute__((packed)) SYSTEM_EX_BURN_INFO {
    uint8_t oem_mac[6];    /* 0: command 215 */
    uint8_t ext[11];       /* 6: record bytes 25-27, 56-63 */
    uint8_t ident[6];      /* 17: command 34 */
    uint8_t reserved[41];  /* 23 */
} SYSTEM_EX_BURN_INFO;

/* Function capability values (36 bytes). */
typedef struct __attribute__((packed)) SYSTEM_EX_FUNCTION {
    uint8_t function_flag;  /* 0 */
    uint8_t zero1;          /* 1 */
    uint8_t zero2;          /* 2 */
    uint8_t field102;       /* 3 */
    uint8_t field105;       /* 4 */
    uint8_t flag112;        /* 5: answer of command 112 */
    uint8_t zero6;          /* 6 */
    uint8_t field104;       /* 7 */
    uint32_t one;           /* 8: always 1 */
    uint8_t zero12;         /* 12 */
    uint8_t field113;       /* 13 */
    uint8_t field114_low;   /* 14: 1 when field 114 is 0 or 1 */
    uint8_t zero15;         /* 15 */
    uint8_t field115;       /* 16: 0 -> 1, 1 -> 0, 2 and 3 stay */
    uint8_t field116;       /* 17 */
    uint8_t field117;       /* 18 */
    uint8_t field118;       /* 19 */
    uint8_t field119;       /* 20 */
    uint8_t zero21[3];      /* 21 */
    uint32_t field158;      /* 24 */
    uint8_t zero28;         /* 28 */
    uint16_t model;         /* 29: field 33 */
    uint8_t zero31[5];      /* 31 */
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
    uint32_t orig;  /* byte found at the damaged position */
    int32_t off;    /* position of the byte the entry sets */
    uint32_t data;  /* value to set, in OR-copy form */
    int32_t oroff;  /* position of the OR-copy byte that supplied data */
    unsigned char reserved[8];
} KQ_DATA_CTX;

/* A node of the damage list; the head node has the same shape. */
typedef struct KQ_LINK_NODE {
    KQ_DATA_CTX data;
    struct KQ_LINK_NODE *next;
} KQ_LINK_NODE;
typedef KQ_LINK_NODE *LinkList;

/* ---- Shared state ------------------------------------------------------ */

VARNIK_API extern DVR_HWINFO g_hwid;       /* stored copy */
VARNIK_API extern DVR_HWINFO g_dvr_hwinfo; /* working copy, read by queries */
VARNIK_API extern int32_t g_cryptotype;    /* -1 none, 0 a88, 1 a24, 2 flash */
VARNIK_API extern DVR_HWINFO g_kqhwid;     /* exported, never used */
VARNIK_API extern const uint32_t crc32_table[256];

/* Loads the record, lays the OEM overrides over it and runs the health
 * check. Always 0. */
VARNIK_API int dvr_info_init(void);

/* Copies len (0-128) bytes to the start of the working copy. Always 0. */
VARNIK_API int set_crypto_temp_hwid(const void *rec, int len);
/* Take / release the version mutex: the mutex operation's result. */
VARNIK_API int ver_mutex_lock(void);
VARNIK_API int ver_mutex_unlock(void);
/* Reports the storage kind (reserved set to 0). Always 0. */
VARNIK_API int CryptoGetHWIDInfo(HWID_INFO *info);
/* Sets the storage kind and the stored copy. Always 0. */
VARNIK_API int CryptoSetHWIDInfo(const HWID_INFO *info);

/* Fixed results; any arguments are ignored. */
VARNIK_API int dvr_info_version(VARNIK_ANY_ARGS);     /* 0 */
VARNIK_API int switch_audio_ch4(VARNIK_ANY_ARGS);     /* 0 */
VARNIK_API int VideoSwitchTVMonitor(VARNIK_ANY_ARGS); /* 0 */
VARNIK_API int get_hwinfo_function(VARNIK_ANY_ARGS);  /* 0 */
VARNIK_API int test_dvrid(VARNIK_ANY_ARGS);           /* -1 */
VARNIK_API int __dvr_info_init(VARNIK_ANY_ARGS);      /* -1 */

/* ---- Queries ----------------------------------------------------------- */

/* Writes the field of command cmd to out (4 bytes; 6 for 5, 34, 215; 12 for
 * 35). Always 0; an unknown code is only logged and out is left alone. */
VARNIK_API int get_dvr_hwinfo(int cmd, void *out);
/* 0 for storage kinds 1 and 2, -1 otherwise. */
VARNIK_API int SystemGetBurnInfo(SYSTEM_BURN_INFO *out);
/* Kinds 1, 2: 0 with the extension tag, -1 without; kinds 3, -1: -1; else 0. */
VARNIK_API int SystemGetExBurnInfo(SYSTEM_EX_BURN_INFO *out);
/* Always 0. */
VARNIK_API int SystemGetExFunction(SYSTEM_EX_FUNCTION *out);
/* Prints the information banner. Always 0. */
VARNIK_API int show_dvr_info(void);
/* Updates the OEM information file: 0 on success, -1 on failure. */
VARNIK_API int CryptoBurnOEMInfo(int kind, const void *value, int len);
/* Reads the OEM information file: 0 when read whole, else -1 (buf zeroed). */
VARNIK_API int CryptoGetDevInfo(void *buf);

/* ---- Flash slots ------------------------------------------------------- */

/* Always 7. */
VARNIK_API uint32_t CryptoGetHiChipType(void);
/* Reads slot kind (0 record image, 1 spare, 2 extended): 0 or -1. */
VARNIK_API int GetHWIDDateFromKQmtdByType(int flag, uint32_t kind, unsigned char *buf, int len);
VARNIK_API int GetHWIDFromKQmtd(int flag, unsigned char *buf, uint32_t len);
/* Rewrites a slot (kind 0 takes a 128-byte record): 0 or -1. */
VARNIK_API int SetHWIDDateToKQmtdByType(uint32_t kind, const void *data, uint32_t len);
VARNIK_API int SetHWIDToKQmtd(const void *record, uint32_t len);
/* The driver's lock version, or 0 when it does not answer. */
VARNIK_API uint32_t Flash_GetLockVersionV2(int fd);
/* 1 done, 0 nothing to do, -1 request failed. */
VARNIK_API int Flash_UnLock(int fd, uint64_t start, uint64_t length);
VARNIK_API int Flash_Lock(int fd, uint64_t start, uint64_t length);
/* Extended data slot, len 0-892: 0 or -1. */
VARNIK_API int GetHWIDExDateFromFlash(unsigned char *out, int len);
VARNIK_API int SetHWIDExDateToFlash(const unsigned char *in, int len);

/* ---- Digests ----------------------------------------------------------- */

VARNIK_API void KQ_MD5_Init(KQ_MD5_CTX *ctx);
VARNIK_API void KQ_MD5_Update(KQ_MD5_CTX *ctx, const unsigned char *buf, uint32_t len);
VARNIK_API void KQ_MD5_Final(unsigned char digest[16], KQ_MD5_CTX *ctx);
/* Standard MD5 (calc, calcV3) and the MD5-shaped V4 digest. */
VARNIK_API void kq_md5_calc(unsigned char digest[16], const unsigned char *buf, uint32_t len);
VARNIK_API void kq_md5_calcV3(unsigned char digest[16], const unsigned char *buf, uint32_t len);
VARNIK_API void kq_md5_calcV4(unsigned char digest[16], const unsigned char *buf, uint32_t len);

/* ---- Record image codec ------------------------------------------------ */

/* Record to 1024-byte image: 0, or -1 with image untouched. */
VARNIK_API int CryptoEncryptFlashData(const unsigned char record[128], unsigned char image[1024]);
/* Four 64-byte quarter blocks to image: 0, or -1 when len < 256. */
VARNIK_API int CryptoEncrypt(const unsigned char *input, unsigned char image[1024], unsigned int len);
VARNIK_API void CryptoEncrypt_Special(unsigned int quarter, const unsigned char block[64],
                                      unsigned char codes[64], unsigned int positions[64]);
VARNIK_API void CryptoEncrypt_MD5(unsigned int quarter, const unsigned char block[64],
                                  unsigned char codes[64], unsigned int positions[64]);
VARNIK_API void CryptoEncrypt_CRC(unsigned int quarter, const unsigned char block[64],
                                  unsigned char codes[64], unsigned int positions[64]);
VARNIK_API void CryptoEncrypt_OR(unsigned int quarter, const unsigned char block[64],
                                 unsigned char codes[64], unsigned int positions[64]);
/* Image to record: 0 decoded, -1 refused (record untouched). */
VARNIK_API int CryptoDecryptFlashData(const unsigned char image[1024], unsigned char record[128]);
/* Full block check of an image in decoding order: 0 or -1. */
VARNIK_API int CryptoDecrypt(const unsigned char image[1024], unsigned int or_sel);
VARNIK_API int CryptoDecrypt_CRCALL(const unsigned char image[1024]);
VARNIK_API int CryptoDecrypt_MD5(const unsigned char image[1024], unsigned int quarter);
VARNIK_API int CryptoDecrypt_CRC(const unsigned char image[1024], int quarter);
VARNIK_API int CryptoDecrypt_OR(const unsigned char image[1024]);

/* ---- Repair and health check ------------------------------------------- */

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
VARNIK_API void kqcombine_increase(const int *arr, int start, int *result, int remaining, int size,
                                   int count);
/* A new 1024-byte buffer (release with free), or NULL. */
VARNIK_API unsigned char *CreateGeneralData(void);
VARNIK_API LinkList CreateEmptyLinklist(void);
VARNIK_API void DestroyLinklist(LinkList list);
VARNIK_API void ClearLinklist(LinkList list);
VARNIK_API int LengthLinklist(LinkList list);
VARNIK_API int GetLinklist(LinkList list, int index, KQ_DATA_CTX *out);
VARNIK_API int InsertLinklist(LinkList list, int pos, const KQ_DATA_CTX *entry);
/* The start-up health check: the result of its last storage or codec step. */
VARNIK_API int CryptoCheckHWID(void);

/* ---- Burns -------------------------------------------------------------- */

/* Burn engine: 0 or -1. flag 1 tolerates a blank or damaged slot. */
VARNIK_API int CryptoBurnHWIDMode(int mode, const void *data, int len, int flag);
/* The burn engine under the process lock: 0 or -1. */
VARNIK_API int CryptoBurnHWID(int mode, const void *data, int len);
VARNIK_API int CryptoBurnHWIDNat(int mode, const void *data, int len);
/* Kind 0: the record (len >= 128); kind 1: the MAC (len >= 6). 0 or -1. */
VARNIK_API int CryptoReadHWID(int kind, void *out, int len, int flag);
/* Reloads the stored copy from the slot: 0, or -1 when the read failed. */
VARNIK_API int CryptoCreateMode(int flag);
VARNIK_API int CryptoCreate(void);
VARNIK_API int CryptoDestory(void); /* 0, no effect */
/* 32 with quarter's bytes for flash storage, else 0 and nothing copied. */
VARNIK_API int CryptoRead(int quarter, void *out, int len);
VARNIK_API int CryptoWrite(void);                             /* 0, no effect */
VARNIK_API int CryptoReadAllFormAT24C(unsigned char *image);  /* 0, reads nothing */
/* Burn an identity (2176 bytes) / MAC (128 bytes) transport record: 0 or -1. */
VARNIK_API int CryptoBurnHWIDActivation(const unsigned char *data, int len);
VARNIK_API int CryptoBurnMacActivation(const unsigned char *data, int len);

/* ---- Server transport records ------------------------------------------ */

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
