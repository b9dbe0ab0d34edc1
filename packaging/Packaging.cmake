# The Debian package: `cpack -G DEB` in the build directory writes
# tarvex_<version>_<arch>.deb. It installs the programs in the application
# directory /opt/tarvex (which also holds comport<n>.ini and the Log tree),
# links in /usr/bin, the systemd unit, the desktop entry with its polkit
# policy and icon, and the manual pages. Maintainer scripts: packaging/debian.
#
# Every rule here is in the install component "deb", and the package takes
# that component only, so install rules elsewhere never slip into it.

set(TARVEX_PACKAGE_MAINTAINER "Halvorn TARVEX team <tarvex@halvorn.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(_pkg_src ${CMAKE_CURRENT_LIST_DIR})
set(_pkg_bin ${PROJECT_BINARY_DIR}/packaging)
set(_pkg_app opt/tarvex)
file(MAKE_DIRECTORY ${_pkg_bin}/man ${_pkg_bin}/links ${_pkg_bin}/doc)

# Directories the package creates: the usual 0755 whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The settings application is built only with Qt; the package goes without
# it (and without its desktop entry) otherwise.
set(_pkg_programs tarvexcollectorservice tarvexctl)
if(TARGET tarvexsettings)
  list(APPEND _pkg_programs tarvexsettings)
endif()
install(TARGETS ${_pkg_programs} RUNTIME DESTINATION ${_pkg_app} COMPONENT deb)

# Commands on the PATH point into the application directory; the programs
# resolve their own path, so they still find /opt/tarvex as AppPath.
set(_pkg_links usr/bin/tarvexctl usr/sbin/tarvexcollectorservice)
if(TARGET tarvexsettings)
  list(APPEND _pkg_links usr/bin/tarvexsettings)
endif()
foreach(link ${_pkg_links})
  get_filename_component(name ${link} NAME)
  get_filename_component(dir ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${_pkg_bin}/links/${dir})
  file(CREATE_LINK /${_pkg_app}/${name} ${_pkg_bin}/links/${link} SYMBOLIC)
  install(FILES ${_pkg_bin}/links/${link} DESTINATION ${dir} COMPONENT deb)
endforeach()

# The unit matches what `tarvexcollectorservice -install` writes for
# /opt/tarvex (tests/packaging compares them).
install(FILES ${_pkg_src}/tarvex.service DESTINATION lib/systemd/system COMPONENT deb)

if(TARGET tarvexsettings)
  install(FILES ${_pkg_src}/tarvexsettings.desktop DESTINATION usr/share/applications COMPONENT deb)
  install(FILES ${_pkg_src}/org.halvorn.tarvex.settings.policy DESTINATION usr/share/polkit-1/actions COMPONENT deb)
  install(FILES ${_pkg_src}/tarvex.svg DESTINATION usr/share/icons/hicolor/scalable/apps COMPONENT deb)
endif()

# Package metadata (read by the changelog below).
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VENDOR Halvorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TARVEX_PACKAGE_MAINTAINER}")

# Manual pages and the changelog, compressed as Debian wants them (-n: no
# name or time stamp in the header, so rebuilds give the same bytes).
find_program(TARVEX_GZIP gzip REQUIRED)
function(_tarvex_gzip source target)
  execute_process(COMMAND ${TARVEX_GZIP} -9nc ${source} OUTPUT_FILE ${target} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${source} failed: ${rc}")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

set(_pkg_man tarvexctl.1 tarvexcollectorservice.8)
if(TARGET tarvexsettings)
  list(APPEND _pkg_man tarvexsettings.1)
endif()
foreach(page ${_pkg_man})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  _tarvex_gzip(${_pkg_src}/man/${page} ${_pkg_bin}/man/${page}.gz)
  install(FILES ${_pkg_bin}/man/${page}.gz DESTINATION usr/share/man/man${section} COMPONENT deb)
endforeach()

string(TIMESTAMP TARVEX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${_pkg_src}/changelog.in ${_pkg_bin}/doc/changelog @ONLY)
_tarvex_gzip(${_pkg_bin}/doc/changelog ${_pkg_bin}/doc/changelog.gz)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pkg_src}/changelog.in)
install(FILES ${_pkg_bin}/doc/changelog.gz ${_pkg_src}/copyright DESTINATION usr/share/doc/tarvex COMPONENT deb)
install(FILES ${_pkg_src}/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME tarvex COMPONENT deb)

# CPack: one Debian package from the "deb" component of this build.
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};tarvex;deb;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PBX call data collector with cloud upload")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Takes the call-detail output (SMDR) of up to eight telephone exchanges
on serial ports or telnet connections, keeps it in one raw file per PBX
and minute, compresses finished files and uploads them to S3-compatible
storage, unchanged.
.
The package installs the collector service (systemd unit tarvex.service,
enabled on installation), the settings application with a desktop entry
and tarvexctl, which changes settings and shows the service status on
machines without a desktop.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps, but for libcurl, which the
# programs load when they first send a request; uploads use HTTPS with
# certificate checks, which need the CA certificates.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, libcurl4, passwd")
if(TARGET tarvexsettings)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg_src}/debian/postinst ${_pkg_src}/debian/prerm ${_pkg_src}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
