// SPDX-License-Identifier: MIT
// What the fuzz targets share: fixed-size buffers cut from the fuzzer's
// input, a board whose repair alarm lasts microseconds instead of seconds,
// and a simulated board whose files a target fills with the input.
#pragma once

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sandbox/sim_board.h"
#include "varnik/varnik.h"

namespace varnik::fuzz {

// The first n bytes of the input, zero-padded: the library's buffers have
// fixed sizes, and a heap copy of exactly n bytes lets the address sanitizer
// catch a read past them.
inline std::vector<uint8_t> fixed(const uint8_t* data, size_t size, size_t n) {
    std::vector<uint8_t> v(n, 0);
    std::memcpy(v.data(), data, std::min(size, n));
    return v;
}

// The repair's combination search is bounded only by its alarm; one
// "second" of it lasts 5 microseconds here, so the time-out path runs too.
class ShortAlarmBoard : public platform::Board {
public:
    ShortAlarmBoard() { platform::install_board(this); }
    unsigned alarm(unsigned seconds) override {
        itimerval nv{}, ov{};
        nv.it_value.tv_usec = static_cast<suseconds_t>(seconds) * 5;
        ::setitimer(ITIMER_REAL, &nv, &ov);
        return ov.it_value.tv_sec != 0 || ov.it_value.tv_usec != 0 ? 1 : 0;
    }
};

// One simulated NOR board for the whole run (its default files, blank
// flash); a target replaces one file with the input and calls the readers.
// It lives in memory (/dev/shm) when it can: the library syncs what it
// writes, and the simulated flash is a set of files.
inline sandbox::SimBoard& board() {
    static std::string dir;
    static std::unique_ptr<sandbox::SimBoard> b = [] {
        char tmpl[] = "/dev/shm/varnik-fuzz-XXXXXX";
        sandbox::BoardBuilder builder(sandbox::Medium::nor);
        if (::mkdtemp(tmpl) != nullptr) {
            dir = tmpl;
            builder.dir(dir);
            std::atexit([] { std::filesystem::remove_all(dir); });
        }
        auto made = builder.ext_gate().alarm_unit_ms(1).build();
        made->set_journal(false);
        return made;
    }();
    return *b;
}

inline std::string text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Every read of the record image slot also reads all three location files.
inline void read_slots() {
    unsigned char image[1024];
    unsigned char ext[892];
    GetHWIDFromKQmtd(1, image, sizeof image);
    GetHWIDExDateFromFlash(ext, sizeof ext);
}

}  // namespace varnik::fuzz
