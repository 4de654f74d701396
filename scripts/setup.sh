#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. Quick when all are present.
set -euo pipefail
packages=(
  g++ cmake ninja-build make pkg-config git ripgrep ca-certificates procps curl
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsqlite3-dev
  libcurl4-openssl-dev libglib2.0-dev libvterm-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev liburing-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  xvfb openbox dbus x11-utils xdotool xclip wmctrl imagemagick python3 python3-gi python3-xlib fonts-dejavu-core
  at-spi2-core gir1.2-atspi-2.0
  chromium
  tmux
  sqlite3 rsync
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

# The web page: Node.js new enough for Vite (20.19 or newer on the 20 line, 22.12 or newer after it),
# and its npm packages as the lock file names them.
if ! command -v node >/dev/null 2>&1; then
  echo "setup: Node.js 20.19 or newer is needed to build the web page; none is installed." >&2
  exit 1
fi
if ! node -e '
  const [major, minor] = process.versions.node.split(".").map(Number);
  process.exit((major === 20 && minor >= 19) || (major === 22 && minor >= 12) || major >= 23 ? 0 : 1)'; then
  echo "setup: Node.js $(node -v) is too old to build the web page; Vite needs 20.19 or newer (22.12 on the 22 line)." >&2
  exit 1
fi
web="$(cd "$(dirname "$0")/../web" && pwd)"
if [ ! -d "$web/node_modules" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  echo "Installing the web page's npm packages"
  (cd "$web" && npm ci --no-audit --no-fund)
fi
