#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. Quick when all are present.
set -euo pipefail
packages=(
  g++ cmake ninja-build make pkg-config git ripgrep ca-certificates procps
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsqlite3-dev
  libcurl4-openssl-dev libglib2.0-dev
  libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  xvfb openbox dbus x11-utils xdotool wmctrl imagemagick python3 python3-gi python3-xlib fonts-dejavu-core
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
