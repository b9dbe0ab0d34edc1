#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs one of them.
# Usage: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]
#   e.g. scripts/fuzz.sh settings_store_fuzz 600
# The corpus grows in build-fuzz/corpus/TARGET; a crash leaves its input in
# build-fuzz/crashes/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]}
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))

if ! command -v clang++ >/dev/null || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
  sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y clang libclang-rt-14-dev
fi

build="$here/build-fuzz"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DTARVEX_BUILD_FUZZERS=ON -DTARVEX_BUILD_SETTINGS_APP=OFF >/dev/null
cmake --build "$build" -j2 --target "$target"

mkdir -p "$build/corpus/$target" "$build/crashes"
exec "$build/bin/$target" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$build/crashes/" "$@" "$build/corpus/$target"
