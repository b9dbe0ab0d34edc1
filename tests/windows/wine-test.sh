#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's own prefix (CTest's
# emulator for the Windows tests). The prefix is made by the first run
# (tests/windows/CMakeLists.txt makes that a fixture of its own).
set -euo pipefail
: "${TARVEX_WINEPREFIX:?the Wine prefix to use}"
export WINEPREFIX="$TARVEX_WINEPREFIX" WINEDEBUG="${TARVEX_WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
