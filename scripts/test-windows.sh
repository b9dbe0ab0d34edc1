#!/usr/bin/env bash
# Builds the Windows programs in build-win/ (MinGW-w64, 32-bit, static) with
# their tests and installer, and runs the tests under Wine. The smoke test's
# simulated PBX is a Linux program: it is built in build/ first. Extra
# arguments go to ctest (e.g. -R smoke).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target pbxsim
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DTARVEX_BUILD_TESTS=ON -DTARVEX_LINUX_BIN_DIR="$here/build/bin" \
  -DTARVEX_PUBLISHER_KEY="$(cat tests/support/test_publisher.pub)"
cmake --build build-win -j "$(nproc)"
cd build-win
ctest --output-on-failure --timeout 600 -L windows "$@"
