# The Debian package of tolvasp, built by CPack from the install rules:
# `cpack -G DEB` in a configured build directory (or `make deb`) writes
# tolvasp_<version>_<arch>.deb into that directory. Included at the end of the
# root CMakeLists.txt; the package holds whatever the install rules install.

find_program(TOLVASP_DPKG dpkg)
if(NOT TOLVASP_DPKG)
  message(STATUS "dpkg not found: no Debian package")
  return()
endif()
execute_process(COMMAND ${TOLVASP_DPKG} --print-architecture
                OUTPUT_VARIABLE tolvasp_deb_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE tolvasp_deb_arch_rc)
if(NOT tolvasp_deb_arch_rc EQUAL 0 OR tolvasp_deb_arch STREQUAL "")
  message(FATAL_ERROR "dpkg --print-architecture failed")
endif()

# The homepage is the one the program prints, so the two cannot drift apart.
file(STRINGS ${PROJECT_SOURCE_DIR}/app/tolvasp/cli/cli.h tolvasp_homepage_line
     REGEX "kHomepage\\[\\] = \"[^\"]+\"")
if(NOT tolvasp_homepage_line MATCHES "kHomepage\\[\\] = \"([^\"]+)\"")
  message(FATAL_ERROR "no kHomepage in app/tolvasp/cli/cli.h")
endif()
set(tolvasp_homepage "${CMAKE_MATCH_1}")

set(TOLVASP_DEB_MAINTAINER
    "tolvasp maintainers <maintainers@users.noreply.c-seed-ed375811.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvasp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TOLVASP_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "rename many files at once by a regular expression, safely")
set(CPACK_PACKAGE_DESCRIPTION
    "tolvasp renames many files and directories at once by a regular
expression. It checks every planned rename before it touches anything,
refuses runs with potential errors, orders the moves so that none disturbs
another, and records each completed move so that the last run can be undone.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME tolvasp)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${tolvasp_deb_arch})
set(CPACK_DEBIAN_FILE_NAME
    "tolvasp_${PROJECT_VERSION}_${tolvasp_deb_arch}.deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVASP_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${tolvasp_homepage}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the libraries the installed binary really links to,
# plus those it loads by name when it needs them, which dpkg-shlibdeps cannot
# see: libcurl.so.4 (inputopen/curlapi.h), from 7.85.0 on for the
# CURLOPT_*PROTOCOLS_STR options it is given.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian keeps man pages gzipped; this runs on CPack's staging tree only, so
# `make install` still installs share/man/man1/tolvasp.1 as it is.
set(tolvasp_deb_man_script ${PROJECT_BINARY_DIR}/tolvasp_deb_man.cmake)
file(WRITE ${tolvasp_deb_man_script} [=[
set(man "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/man")
file(GLOB pages "${man}/man[1-9]/*.[1-9]")
foreach(page IN LISTS pages)
  # -n keeps the name and time out of the header: the same input packs the
  # same way.
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed")
  endif()
endforeach()
]=])
set(CPACK_PRE_BUILD_SCRIPTS ${tolvasp_deb_man_script})

include(CPack)
