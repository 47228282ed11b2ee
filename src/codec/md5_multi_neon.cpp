// MD5 of four 64-byte messages at once in the 128-bit Advanced SIMD
// registers, which every ARMv8-A core has; md5_multi_path() still asks the
// kernel (HWCAP_ASIMD) before it picks this path.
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
