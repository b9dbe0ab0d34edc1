# What the Windows cross build needs besides the toolchain file: the
# libraries for the MinGW target, and the header-only libraries, which
# Debian installs once for every target under /usr/include.
# The Qt view of the settings application is the Linux one; Windows builds
# the Win32 view of settings/win32 instead.
set(TARVEX_BUILD_SETTINGS_APP OFF CACHE BOOL "The Qt view of the settings application is built for Linux only" FORCE)
enable_language(RC)

find_package(Threads REQUIRED)

# zlib from libz-mingw-w64-dev, linked statically.
find_library(TARVEX_MINGW_ZLIB NAMES libz.a REQUIRED)
find_path(TARVEX_MINGW_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${TARVEX_MINGW_ZLIB}
                                            INTERFACE_INCLUDE_DIRECTORIES ${TARVEX_MINGW_ZLIB_INCLUDE})

# libgcrypt and libgpg-error from libgcrypt-mingw-w64-dev and
# libgpg-error-mingw-w64-dev, linked statically: the publisher's signature
# check, the same as on Linux.
find_library(TARVEX_MINGW_GCRYPT NAMES libgcrypt.a REQUIRED)
find_library(TARVEX_MINGW_GPG_ERROR NAMES libgpg-error.a REQUIRED)
find_path(TARVEX_MINGW_GCRYPT_INCLUDE gcrypt.h REQUIRED)
add_library(Gcrypt::Gcrypt STATIC IMPORTED)
set_target_properties(Gcrypt::Gcrypt PROPERTIES IMPORTED_LOCATION ${TARVEX_MINGW_GCRYPT}
                                                INTERFACE_INCLUDE_DIRECTORIES ${TARVEX_MINGW_GCRYPT_INCLUDE}
                                                INTERFACE_LINK_LIBRARIES "${TARVEX_MINGW_GPG_ERROR};ws2_32")

# Asio and nlohmann-json are header-only. Their folder /usr/include also
# holds the host's C library headers, which must not reach the MinGW
# compiler, so only the two libraries are linked into a folder of their own.
set(tarvex_header_dir ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${tarvex_header_dir})
foreach(entry asio.hpp asio nlohmann)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${tarvex_header_dir}/${entry} SYMBOLIC)
endforeach()
add_library(tarvex_host_headers INTERFACE)
target_include_directories(tarvex_host_headers SYSTEM INTERFACE ${tarvex_header_dir})
add_library(nlohmann_json::nlohmann_json ALIAS tarvex_host_headers)

# Every target: the Windows 7 API level, Asio's Winsock and the header
# switches that keep windows.h small and out of std::min/max.
# _POSIX_THREAD_SAFE_FUNCTIONS brings localtime_r and gmtime_r.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
include_directories(SYSTEM ${tarvex_header_dir})
link_libraries(ws2_32 mswsock)
