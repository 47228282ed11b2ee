// SPDX-License-Identifier: MIT
// MD5 of 64-byte messages in the 256-bit AVX2 registers: eight lanes to a
// register, and two registers' worth (16 messages) a pass, so that one
// register's steps fill the wait for the other's (each MD5 step depends on
// the one before). This file is built with -mavx2; md5_multi_path() picks it
// only after the CPU said it can. It includes nothing with inline functions
// of its own beyond the lane template, so no AVX2 code can stand in for a
// portable caller's.
#if defined(__x86_64__)

#include "codec/md5_lanes.h"
#include "codec/md5_multi.h"

namespace varnik::codec {

using Lanes16 = uint32_t __attribute__((vector_size(64)));

void md5_blocks64_avx2(const unsigned char* const* blocks, size_t count, unsigned char (*digests)[16]) {
    md5_blocks64_in_lanes<Lanes16, 16>(blocks, count, digests);
}

}  // namespace varnik::codec

#endif  // __x86_64__
