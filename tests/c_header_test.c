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
    puts("C interface ok");
    return 0;
}
