// SPDX-License-Identifier: MIT
// show_dvr_info: the information banner on standard output.
#include <cstdint>
#include <cstdio>

#include "varnik/varnik.h"

#ifndef VARNIK_BUILDER
#error "VARNIK_BUILDER names the builder in the banner; the build defines it"
#endif
// The build's date and time come from the build (reproducible builds set
// them from SOURCE_DATE_EPOCH), never from the compiler's clock.
#if !defined(VARNIK_BUILD_DATE) || !defined(VARNIK_BUILD_TIME)
#error "VARNIK_BUILD_DATE and VARNIK_BUILD_TIME date the banner; the build defines them"
#endif

namespace varnik::record {

namespace {

constexpr const char* kLibraryVersion = "1.0.1";
constexpr const char* kLibraryRevision = "698";
constexpr const char* kStars = "**********************************************************************";

uint32_t query(int cmd) {
    uint32_t v = 0;
    get_dvr_hwinfo(cmd, &v);
    return v;
}

}  // namespace

}  // namespace varnik::record

extern "C" int show_dvr_info(void) {
    using varnik::record::query;
    // All queries come first, so that a custom channel line printed by the
    // lookup behind command 66 stands before the banner, not inside it.
    const uint32_t alarm_in = query(73);
    const uint32_t alarm_out = query(74);
    const uint32_t master_chip = query(84);
    const uint32_t slaves = query(65);
    const uint32_t master_video = query(66);
    const uint32_t master_audio = query(68);
    const uint32_t slave_video = query(67);
    const uint32_t slave_audio = query(69);
    const uint32_t disks = query(72);
    const uint32_t model = query(33);

    std::printf("%s\n", varnik::record::kStars);
    std::printf("|                      SYSTEM INFO                                       \n");
    std::printf("|  libvarnik version:\t\t%s svn %s-%s Complie time %s %s\n", varnik::record::kLibraryVersion,
                varnik::record::kLibraryRevision, VARNIK_BUILDER, VARNIK_BUILD_DATE, VARNIK_BUILD_TIME);
    std::printf("|          slave_num:\t\t%d\n", static_cast<int>(slaves));
    std::printf("| mast video channel:\t\t%d\n", static_cast<int>(master_video));
    std::printf("| mast audio channel:\t\t%d\n", static_cast<int>(master_audio));
    std::printf("|slave video channel:\t\t%d\n", static_cast<int>(slave_video));
    std::printf("|slave audio channel:\t\t%d\n", static_cast<int>(slave_audio));
    std::printf("|         alarm mode:\t\tCom in-%d out-%d\n", static_cast<int>(alarm_in),
                static_cast<int>(alarm_out));
    std::printf("|        master chip:\t\t0x%04x\n", static_cast<unsigned>(master_chip));
    std::printf("|   production model:\t\t0x%04x\n", static_cast<unsigned>(model));
    std::printf("|        disk number:\t\t0x%04x\n", static_cast<unsigned>(disks));
    std::printf("%s\n", varnik::record::kStars);
    return 0;
}
