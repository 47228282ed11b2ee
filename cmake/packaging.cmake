# SPDX-License-Identifier: MIT
# Debian packages with CPack (scripts/package.sh builds them for amd64 and arm64):
#   libvarnik1          the shared library (component runtime), Multi-Arch: same
#   libvarnik-dev       header, .so link, pkg-config and CMake package files, docs
#                       (development), Multi-Arch: same
#   varnik-tools        the varnik tool, its manual page and guide (tools)
#   libvarnik1-dbgsym, varnik-tools-dbgsym  the split debugging information,
#                       under /usr/lib/debug/.build-id/
# Each carries /usr/share/doc/<package>/copyright and changelog.Debian.gz; these
# are installed only by component installs (CPack's), not by a plain
# `cmake --install`. Configure with -DCMAKE_INSTALL_PREFIX=/usr for packages.
#
# CPack 3.25 writes no Multi-Arch field and adds ldconfig calls in postinst and
# postrm beside the ldconfig trigger: scripts/package.sh finishes the control
# part of each package (VARNIK_DEB_MULTIARCH_SAME names the packages it marks).
set(VARNIK_DEB_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(VARNIK_DEB_MAINTAINER "LibVarnik maintainers <maintainers@varnik.invalid>")
set(VARNIK_DEB_VERSION ${PROJECT_VERSION}-${VARNIK_DEB_RELEASE})

set(VARNIK_DEB_PACKAGES runtime development)
if(VARNIK_TOOL)
  list(APPEND VARNIK_DEB_PACKAGES tools)
endif()
set(VARNIK_DEB_NAME_runtime libvarnik1)
set(VARNIK_DEB_NAME_development libvarnik-dev)
set(VARNIK_DEB_NAME_tools varnik-tools)
set(VARNIK_DEB_MULTIARCH_SAME libvarnik1 libvarnik-dev libvarnik1-dbgsym)
file(WRITE ${PROJECT_BINARY_DIR}/debian/multiarch-same "${VARNIK_DEB_MULTIARCH_SAME}\n")

# ---- copyright (machine-readable, from LICENSE) and changelog.Debian.gz.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^MIT License\n+Copyright \\(c\\) [^\n]*\n+" "" license "${license}")
string(STRIP "${license}" license)
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n" "\n " license "${license}")
set(deb_dir ${PROJECT_BINARY_DIR}/debian)
set(copyright_head
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: LibVarnik

Files: *
Copyright: 2026 The LibVarnik authors
License: Expat
")
set(copyright_expat "
License: Expat
 ${license}
")
file(WRITE ${deb_dir}/copyright "${copyright_head}${copyright_expat}")
# The tool compiles in CLI11 and nlohmann json (header-only): their notices
# and licences beside the project's.
file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright-tools copyright_tools)
file(WRITE ${deb_dir}/tools/copyright "${copyright_head}${copyright_tools}${copyright_expat}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/packaging/copyright-tools ${PROJECT_SOURCE_DIR}/packaging/libvarnik1.symbols
  ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides)
# The date follows SOURCE_DATE_EPOCH when it is set (reproducible packages).
string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${deb_dir}/changelog.Debian
"varnik (${VARNIK_DEB_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${VARNIK_DEB_MAINTAINER}  ${deb_date}
")
find_program(VARNIK_GZIP gzip)
if(VARNIK_GZIP)
  execute_process(COMMAND ${VARNIK_GZIP} -9 -n -f ${deb_dir}/changelog.Debian RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${deb_dir}/changelog.Debian")
  endif()
  foreach(component ${VARNIK_DEB_PACKAGES})
    set(copyright ${deb_dir}/copyright)
    if(component STREQUAL tools)
      set(copyright ${deb_dir}/tools/copyright)
    endif()
    install(FILES ${copyright} ${deb_dir}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VARNIK_DEB_NAME_${component}}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${VARNIK_DEB_NAME_${component}}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()
# The guide the manual page names, in the tool's own package: libvarnik-dev
# keeps its copy under doc/varnik/docs/ (one path cannot be in two packages).
if(VARNIK_TOOL)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/tool.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/varnik-tools COMPONENT tools)
endif()

# ---- CPack.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(VARNIK_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VARNIK_DEB_ARCH amd64)
else()
  set(VARNIK_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnik)
set(CPACK_PACKAGE_VENDOR "The LibVarnik authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VARNIK_DEB_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Not stripped at install: CPack splits the debugging information into the
# -dbgsym packages (by build ID) and strips the binaries itself, with the
# target's objcopy and readelf (the host's do not know aarch64 code).
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_COMPONENTS_ALL ${VARNIK_DEB_PACKAGES})
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARNIK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VARNIK_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VARNIK_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Dependencies of the shared objects from dpkg-shlibdeps; the runtime
# package's own shlibs file (libvarnik 1 libvarnik1 (>= version)). A cross
# build has no target libraries installed as packages for dpkg-shlibdeps to
# find: scripts/package.sh works them out from the cross runtime and passes
# them in VARNIK_DEB_DEPENDS_<component> with VARNIK_DEB_SHLIBDEPS=OFF.
option(VARNIK_DEB_SHLIBDEPS "Package dependencies from dpkg-shlibdeps" ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ${VARNIK_DEB_SHLIBDEPS})
foreach(component runtime tools)
  set(VARNIK_DEB_DEPENDS_${component} "" CACHE STRING "Dependencies of ${VARNIK_DEB_NAME_${component}}")
  string(TOUPPER ${component} upper)
  if(VARNIK_DEB_DEPENDS_${component})
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${VARNIK_DEB_DEPENDS_${component}}")
  endif()
endforeach()
# dpkg-shlibdeps finds the tool's libvarnik.so.1 in the build (the package's
# own library, with no package information yet: the dependency is set here).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# The tool calls the library's private node (VARNIK_PRIVATE): it needs the
# very build it was released with.
if(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS)
  string(PREPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libvarnik1 (= ${VARNIK_DEB_VERSION}), ")
else()
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libvarnik1 (= ${VARNIK_DEB_VERSION})")
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# CPack indents the lines of a description and turns an empty one into " .".
set(summary "recorder board hardware identity record")
set(about "LibVarnik owns an embedded network video recorder board's 128-byte
hardware identity record on NOR, NAND or eMMC flash: capability queries, the
start-up load, OEM overrides, the backup copy, repair of a damaged record
image, burns through the flash write lock, the extended data slot and burns
from server-issued transport records.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvarnik1)
# The dynamic linker's cache is rebuilt through dpkg's ldconfig trigger.
file(WRITE ${deb_dir}/triggers "activate-noawait ldconfig\n")
# The symbols file, kept by hand: each name with the first version that has it
# (tests/check_exports.cmake and scripts/package.sh hold it to the library).
configure_file(${PROJECT_SOURCE_DIR}/packaging/libvarnik1.symbols ${deb_dir}/symbols COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${deb_dir}/triggers ${deb_dir}/symbols)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${summary} - shared library
${about}

This package contains the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvarnik-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvarnik1 (= ${VARNIK_DEB_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "${summary} - development files
${about}

This package contains the C header, the pkg-config and CMake package files
(find_package(varnik), target varnik::varnik) and the documentation.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME varnik-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "${summary} - command-line tool
${about}

This package contains varnik, which shows, burns, checks and repairs the
record on the board itself or on a simulated board. The tool carries its own
copy of the library: its simulated boards are installed through an internal
interface that libvarnik1 does not export.")

include(CPack)
