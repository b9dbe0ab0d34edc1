#!/usr/bin/env bash
# Throughput of one telnet channel (loopback server -> telnet link -> raw
# file) for 1, 10 and 100 MB, against socat copying the same stream into a
# file. Each stream fits in one minute; the best of three runs counts.
#   bench/capture/run.sh [BUILD_DIR]
# Cost per MB (ms/MB) should stay flat as the size grows: the raw file is
# appended to, never rewritten.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target capture_bench >/dev/null
bench="$build/bench/capture/capture_bench"
[ -x "$bench" ] || bench="$build/bin/capture_bench"
for mb in 1 10 100; do
  "$bench" "$mb" 3
done
