// SPDX-License-Identifier: MIT
// MD5 of 64-byte messages in the 128-bit Advanced SIMD (NEON) registers:
// four lanes to a register, two registers' worth (8 messages) a pass, which
// keeps an in-order core's two pipelines busy. Every ARMv8-A core has them;
// md5_multi_path() still asks the kernel (HWCAP_ASIMD) before it picks this
// path.
#if defined(__aarch64__)

#include "codec/md5_lanes.h"
#include "codec/md5_multi.h"

namespace varnik::codec {

using Lanes8 = uint32_t __attribute__((vector_size(32)));

void md5_blocks64_neon(const unsigned char* const* blocks, size_t count, unsigned char (*digests)[16]) {
    md5_blocks64_in_lanes<Lanes8, 8>(blocks, count, digests);
}

}  // namespace varnik::codec

#endif  // __aarch64__
