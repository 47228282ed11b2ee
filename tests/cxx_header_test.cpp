// SPDX-License-Identifier: MIT
// The public header in a C++ host: compiled with -Wmissing-declarations and
// -fvisibility=hidden, it defines SystemReboot after the header as a host
// does, and the definition keeps C linkage and default visibility from the
// header's declaration, so the library can find it. Not a GoogleTest
// program: it links only the shared library, as a host would.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "varnik/varnik.h"

namespace {
int g_reboots = 0;
}  // namespace

int SystemReboot(void) {
    ++g_reboots;
    return 0;
}

int main() {
    // Unmangled and exported although the unit hides what it does not mark.
    void* found = dlsym(RTLD_DEFAULT, "SystemReboot");
    int (*fn)(void) = nullptr;
    if (found != nullptr) std::memcpy(&fn, &found, sizeof fn);
    if (fn != &SystemReboot) {
        (void)std::fputs("SystemReboot is not exported with C linkage\n", stderr);
        return 1;
    }

    // The fixed-result entry points take any arguments in C++ too.
    if (test_dvrid(1, "two") != -1 || __dvr_info_init() != -1 || get_hwinfo_function(3) != 0) return 1;

    // Before start-up the storage kind is none and queries answer zero.
    HWID_INFO info;
    std::memset(&info, 0x55, sizeof info);
    if (CryptoGetHWIDInfo(&info) != 0 || info.cryptotype != -1 || info.reserved != 0) return 1;
    unsigned char mac[6];
    std::memset(mac, 0xEE, sizeof mac);
    if (get_dvr_hwinfo(5, mac) != 0) return 1;
    for (unsigned char b : mac)
        if (b != 0) return 1;
    if (g_reboots != 0) return 1;
    std::puts("C++ interface ok");
    return 0;
}
