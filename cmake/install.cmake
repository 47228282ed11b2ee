# SPDX-License-Identifier: MIT
# What `cmake --install` puts under the prefix, in three components:
#   runtime      the shared library with its soname link
#   development  the header, the .so link, the static library (VARNIK_STATIC),
#                pkg-config and CMake package files, the docs
#   tools        the varnik tool and its manual page (when the tool is built)
include(CMakePackageConfigHelpers)

set(VARNIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/varnik)

# A shared library needs no execute permission (nor do Debian packages want one).
install(TARGETS varnik EXPORT varnikTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT runtime NAMELINK_COMPONENT development)
if(VARNIK_STATIC)
  install(TARGETS varnik_archive EXPORT varnikTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/varnik/varnik.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varnik COMPONENT development)

# ---- find_package(varnik): the imported target varnik::varnik.
install(EXPORT varnikTargets NAMESPACE varnik:: FILE varnikTargets.cmake
  DESTINATION ${VARNIK_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/varnikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/varnikConfig.cmake INSTALL_DESTINATION ${VARNIK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/varnikConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/varnikConfig.cmake ${PROJECT_BINARY_DIR}/varnikConfigVersion.cmake
  DESTINATION ${VARNIK_CMAKE_DIR} COMPONENT development)

# ---- pkg-config. The prefix is filled in at install time, so that the file
# names the prefix actually installed to (cmake --install --prefix, CPack's /usr).
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(VARNIK_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(VARNIK_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
# What a static link needs beyond the archive (pkg-config --static): the C++
# runtime, as a C program's link does not bring it, and the threads.
set(VARNIK_PC_LIBS_PRIVATE "-lstdc++ -lm ${CMAKE_THREAD_LIBS_INIT}")
string(STRIP "${VARNIK_PC_LIBS_PRIVATE}" VARNIK_PC_LIBS_PRIVATE)
set(VARNIK_PC_PREFIX "@VARNIK_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/varnik.pc.in ${PROJECT_BINARY_DIR}/varnik.pc.in @ONLY)
install(CODE "
  set(VARNIK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/varnik.pc.in\" \"${PROJECT_BINARY_DIR}/varnik.pc\" @ONLY)
" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/varnik.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# ---- Documentation, laid out as in the source tree so that its links hold.
file(GLOB VARNIK_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
install(FILES ${VARNIK_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT development)

# ---- The tool's manual page, gzip-compressed (as man-db and Debian want it).
# The tool itself is installed by tools/varnik.
if(VARNIK_TOOL)
  find_program(VARNIK_GZIP gzip)
  if(VARNIK_GZIP)
    # -n: no name or time stamp in the header, the same bytes on every build.
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/varnik.1.gz
      COMMAND ${VARNIK_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/docs/varnik.1 > ${PROJECT_BINARY_DIR}/varnik.1.gz
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/varnik.1
      COMMENT "Compressing the manual page varnik.1")
    add_custom_target(varnik_man ALL DEPENDS ${PROJECT_BINARY_DIR}/varnik.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/varnik.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  else()
    install(FILES ${PROJECT_SOURCE_DIR}/docs/varnik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
  # Bash completion, where bash-completion looks for it.
  install(FILES ${PROJECT_SOURCE_DIR}/tools/varnik/varnik.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME varnik COMPONENT tools)
endif()
