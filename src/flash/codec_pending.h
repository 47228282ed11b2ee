// TEMPORARY until the codec branch is merged: its CRC-32 declaration.
#pragma once
#include <cstdint>
uint32_t kqcrc32(uint32_t seed, const unsigned char* buf, uint32_t len);
