#!/usr/bin/env bash
# Builds one libFuzzer target of tests/fuzz with clang in build-fuzz and runs
# it for a while. Not part of the test run (scripts/test.sh).
#
#   scripts/fuzz.sh NAME [SECONDS] [libFuzzer options...]
#
# NAME: a target made with tarvex_add_fuzzer (e.g. telnet_protocol_fuzz).
# SECONDS: how long to run (default 60). The corpus grows in
# build-fuzz/corpus/NAME; seeds in tests/fuzz/corpus/NAME are read too.
# Findings (crash-*, oom-*, timeout-*) land in build-fuzz/findings/NAME.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

if [ $# -lt 1 ]; then
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
name=$1
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))

# clang and its libFuzzer runtime (Debian 12: clang 14).
missing=()
command -v clang++ >/dev/null 2>&1 || missing+=(clang)
dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "install ok installed" ||
  missing+=(libclang-rt-14-dev)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTARVEX_BUILD_FUZZERS=ON -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_SETTINGS_APP=OFF >/dev/null
cmake --build build-fuzz --target "$name" -j 2

corpus=build-fuzz/corpus/$name
findings=build-fuzz/findings/$name
mkdir -p "$corpus" "$findings"
dirs=("$corpus")
[ -d "tests/fuzz/corpus/$name" ] && dirs+=("tests/fuzz/corpus/$name")
exec "build-fuzz/bin/$name" -max_total_time="$seconds" -rss_limit_mb=512 -print_final_stats=1 \
  -artifact_prefix="$findings/" "$@" "${dirs[@]}"
