// SPDX-License-Identifier: MIT
// The flash write lock: the board kernel's driver keeps flash closed against
// erasing and writing; a region is opened with a password handshake and an
// unlock request, and closed again with a lock request. The exported calls
// are Flash_GetLockVersionV2, Flash_UnLock and Flash_Lock (varnik.h); the
// state they share is file-static, and these accessors let tests see it.
#pragma once

#include <cstdint>

namespace varnik::flash {

// Whether the last version query was answered.
int32_t lock_supported();
// The password drawn by the last unlock with a valid descriptor.
uint64_t lock_password();

}  // namespace varnik::flash
