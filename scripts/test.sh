#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the Linux
# build in build/, then the Windows build in build-win/ with its tests under
# Wine (label "windows"). Extra arguments go to the Linux run's ctest
# (e.g. -L e2e, -LE long, -R Settings). TARVEX_SKIP_WINDOWS=1 leaves the
# Windows build out; scripts/test-windows.sh runs it alone.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

if [ "${TARVEX_SKIP_WINDOWS:-0}" != 1 ]; then
  bash scripts/install-deps.sh --windows
else
  bash scripts/install-deps.sh
fi
# The test build trusts the test publisher's key (tests/support/test_publisher.*).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEX_PUBLISHER_KEY="$(cat tests/support/test_publisher.pub)"
cmake --build build -j "$(nproc)"
status=0
(cd build && ctest --output-on-failure --timeout 1200 "$@") || status=$?

if [ "${TARVEX_SKIP_WINDOWS:-0}" != 1 ]; then
  bash scripts/test-windows.sh || status=1
fi
exit $status
