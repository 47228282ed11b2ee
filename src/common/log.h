// SPDX-License-Identifier: MIT
// Log lines of the library. error() writes the common
// "LibVarnik : FILE -> unit, LINE -> n: message" form on standard error;
// the message carries its own line feed, as the quoted texts do.
#pragma once

namespace varnik::log {

// The unit the library's own messages name: "FILE -> crypto".
inline constexpr const char* kCryptoUnit = "crypto";
// The unit of start-up's and the queries' messages.
inline constexpr const char* kVersionUnit = "ver";

void error(const char* unit, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace varnik::log
