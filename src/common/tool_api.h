// SPDX-License-Identifier: MIT
// VARNIK_TOOL_API marks the internal functions and classes that the varnik
// tool (and the simulated board its --board option installs) calls in the
// shared library. They are exported under the version node VARNIK_PRIVATE
// (src/tool_exports.txt lists them), which is no part of the library's
// interface: they change with any release, and only a program built from the
// same source and released with the library (varnik-tools depends on the
// exact libvarnik1 version) may use them. Everything else stays hidden.
#pragma once

#define VARNIK_TOOL_API __attribute__((visibility("default")))
