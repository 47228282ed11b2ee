// SPDX-License-Identifier: MIT
// Shared state: the stored and working copies of the record, the storage
// kind, and the two mutexes. Lock order: process lock, Crypto_Mutex, Ver_Mutex.
#pragma once

#include <pthread.h>

#include "varnik/varnik.h"

// Both mutexes are process-wide and of the default (non-recursive) kind.
extern pthread_mutex_t Ver_Mutex;
extern pthread_mutex_t Crypto_Mutex;

namespace varnik::record {

// Storage kinds.
inline constexpr int kKindNone = -1;
inline constexpr int kKindA88 = 0;
inline constexpr int kKindA24 = 1;
inline constexpr int kKindFlash = 2;

// Log name of a storage kind; kinds outside 0-2 are "none".
const char* storage_kind_name(int kind);

}  // namespace varnik::record
