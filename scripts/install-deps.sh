#!/usr/bin/env bash
# Installs every package the collector needs to build, run and test on
# Linux; with --windows also what the Windows build and its tests under Wine
# need (MinGW-w64, Wine, NSIS).
# Idempotent: packages already present are not touched, and nothing is
# downloaded when everything is in place.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

apt_packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev zlib1g-dev libssl-dev libgcrypt20-dev nlohmann-json3-dev libasio-dev
  qt6-base-dev libgl-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev openssl
  socat awscli xvfb imagemagick xauth iproute2 procps
  lintian desktop-file-utils libxml2-utils systemd
)
if [ "${1:-}" = --windows ]; then
  # The Windows build (scripts/build-windows.sh) and its tests under Wine.
  apt_packages+=(g++-mingw-w64-i686-posix libz-mingw-w64-dev libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev nsis googletest wine wine32:i386 python3)
fi
# The machine's Node.js usually brings npm; Debian's npm only where it does not.
command -v npm >/dev/null 2>&1 || apt_packages+=(nodejs npm)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # wine32 is an i386 package.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo_cmd dpkg --add-architecture i386
  fi
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Test-only tools from npm live in the project's own tools folder. The
# s3rver package ships no command file (.bin/s3rver never appears); the
# tests start it through tests/support/s3rver_launch.js.
if [ ! -f "$here/tools/node_modules/@20minutes/s3rver/package.json" ]; then
  echo "Installing the loopback S3 server for tests"
  (cd "$here/tools" && npm install --no-audit --no-fund --silent)
fi

# A telnet server the project did not write, for the telnet link tests:
# the telnetd of Debian's busybox-static. That package conflicts with
# busybox, so it is unpacked into a folder of its own, not installed.
busybox_dir=/opt/tarvex-test/busybox-static
if [ ! -x "$busybox_dir/bin/busybox" ]; then
  echo "Unpacking busybox-static (telnetd for tests) into $busybox_dir"
  sudo_bb=""
  [ "$(id -u)" -ne 0 ] && sudo_bb="sudo"
  bb_tmp=$(mktemp -d)
  (cd "$bb_tmp" && apt-get download -qq busybox-static 2>/dev/null) ||
    { $sudo_bb apt-get update -qq && (cd "$bb_tmp" && apt-get download -qq busybox-static 2>/dev/null); }
  $sudo_bb mkdir -p "$busybox_dir"
  $sudo_bb dpkg-deb -x "$bb_tmp"/busybox-static_*.deb "$busybox_dir"
  rm -rf "$bb_tmp"
fi
