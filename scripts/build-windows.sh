#!/usr/bin/env bash
# Cross-builds the Windows programs (tarvexcollectorservice.exe,
# tarvexctl.exe, 32-bit, statically linked) into build-win/bin with Debian's
# MinGW-w64 toolchain. Extra arguments go to the configure step.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DTARVEX_BUILD_TESTS=OFF "$@"
cmake --build build-win -j2
