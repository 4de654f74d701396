#!/usr/bin/env bash
# Installs the four agent programs at the exact versions of scripts/agents/package-lock.json into
# build/agents/ (never globally), for the tests and the benchmark that run the real programs. Does
# nothing when that lock is installed already. The only step of the build that uses the network.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
src="$root/scripts/agents"
dest="${1:-$root/build/agents}"

if ! command -v node >/dev/null 2>&1 ||
   ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)'; then
  echo "setup-agents: the agent programs need Node.js 20 or later (Debian 12's own is 18); none is installed." >&2
  exit 1
fi
# The committed lock as last installed, copied there only after a whole install.
stamp="$dest/installed-lock.json"
if [ -d "$dest/node_modules" ] && cmp -s "$src/package-lock.json" "$stamp"; then
  exit 0
fi
mkdir -p "$dest"
rm -f "$stamp"
cp "$src/package.json" "$src/package-lock.json" "$dest/"
echo "Installing the agent programs into $dest"
# `npm install` with the committed lock and exact versions, not `npm ci`: opencode-ai lists its
# platform packages as optional dependencies without versions, which `npm ci` always refuses as a
# lock out of step. Their install scripts fetch each program's platform build; they are allowed.
(cd "$dest" && npm install --no-audit --no-fund --foreground-scripts)
cp "$src/package-lock.json" "$stamp"
