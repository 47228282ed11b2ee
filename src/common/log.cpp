// SPDX-License-Identifier: MIT
#include "common/log.h"

#include <cstdarg>
#include <cstdio>

namespace varnik::log {

void error(const char* unit, int line, const char* fmt, ...) {
    // One buffered write per line so that lines of several threads do not mix.
    char text[512];
    int n = std::snprintf(text, sizeof text, "LibVarnik : FILE -> %s, LINE -> %d: ", unit, line);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof text) {
        va_list ap;
        va_start(ap, fmt);
        (void)std::vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
        va_end(ap);
    }
    (void)std::fputs(text, stderr);  // a log line: nowhere to tell of its failure
}

}  // namespace varnik::log
