#!/usr/bin/env bash
# Takes the settings application's screenshots in docs/ from its real
# windows on an Xvfb server (with openbox for window frames, when present).
# Usage: docs/take-screenshots.sh [BUILD_DIR]   (default: build)
# Writes settings-splash, -tab1, -tab2-filled, -about, -serial-setup, -live-serial
# (pbxsim on a pseudo-terminal) and -tcp-listen (pbxsim calling a listening tab).
# With a Windows build in build-win/ (scripts/test-windows.sh), also
# settings-win32: the Win32 view under Wine, taken by its test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
cmake --build "$build" --target settings_screenshots tarvexsettings pbxsim >/dev/null

export TMPDIR_SHOTS=$(mktemp -d)
trap 'rm -rf "$TMPDIR_SHOTS"' EXIT
xvfb-run -a -s "-screen 0 1000x720x24" bash -c '
  # A plain desktop behind the windows.
  convert -size 1000x720 gradient:"#6d8fb3"-"#3b5875" "$TMPDIR_SHOTS/desk.png" && display -window root "$TMPDIR_SHOTS/desk.png"
  if command -v openbox >/dev/null; then openbox >/dev/null 2>&1 & sleep 1; fi
  "$0/bin/settings_screenshots" "$1"
' "$build" "$here/docs"

if [ -d "$here/build-win" ]; then
  cmake --build "$here/build-win" --target tarvexsettings settings_ui_driver >/dev/null
  (cd "$here/build-win" && TARVEX_SCREENSHOT_DIR="$here/docs" ctest -R 'windows\.(wine_prefix|settings_app)$' >/dev/null)
fi
