// SPDX-License-Identifier: MIT
// The control build of tests/vm/powercycle.c: the library's own objects,
// linked in statically, with the writer's redo copy switched off, as the
// benchmarks switch it off. The power-cycle run must see it lose data where
// the shipped library loses none.
#include "flash/slot_writer.h"

namespace {
struct WithoutRedoCopy {
    WithoutRedoCopy() { varnik::flash::set_write_ahead(false); }
} without_redo_copy;
}  // namespace
