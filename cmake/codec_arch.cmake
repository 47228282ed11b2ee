# SPDX-License-Identifier: MIT
# Per-architecture CRC-32 and multi-buffer MD5 sources: they carry
# instruction-set flags of their own and are chosen at run time from the CPU,
# never at build time alone. (Advanced SIMD is part of every ARMv8-A core, so
# the NEON MD5 needs no flag.)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/codec/crc32_x86.cpp
    PROPERTIES COMPILE_OPTIONS "-mpclmul;-msse4.1")
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/codec/md5_multi_avx2.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx2")
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/codec/md5_multi_avx512.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/codec/crc32_arm.cpp
    PROPERTIES COMPILE_OPTIONS "-march=armv8-a+crc+crypto")
endif()

# The platform seam's base class carries type information, so that boards
# derived from it in code built with RTTI (the tool) link against it.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/platform/platform.cpp PROPERTIES COMPILE_OPTIONS "-frtti")
