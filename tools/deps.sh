#!/usr/bin/env bash
# Installs the Debian packages Tessra needs to build, run and test, when any is missing.
# As root: one apt-get update, then apt-get install -y. Otherwise: prints the exact command.
set -euo pipefail

packages=(
  g++ clang cmake make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libfltk1.3-dev libx11-dev libxext-dev libpng-dev libsystemd-dev
  xvfb xdotool x11-utils imagemagick openbox
  libclang-rt-14-dev
  libpng-dev
  desktop-file-utils groff-base
  libmpfr-dev libgmp-dev
  parallel ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Tessra needs these Debian packages, which are not installed: ${missing[*]}" >&2
  echo "Install them as root with:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
