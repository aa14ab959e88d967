#!/usr/bin/env bash
# Installs what the build and the tests need and is not there yet: Debian packages, then the
# npm packages of the front-end and of the test tools (from their lock files).
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo

# The Windows build unpacks Debian source packages (apt-get source): the main suite's deb-src.
src_list=/etc/apt/sources.list.d/pelmora-deb-src.sources
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "setup: adding the deb-src lines of the main suite ($src_list)"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' 'Components: main' \
    'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' | $SUDO tee "$src_list" >/dev/null
  $SUDO apt-get update -qq
fi

mapfile -t wanted < <(grep -v '^\s*#' scripts/apt-packages.txt | sed '/^\s*$/d')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

# The Windows build restores the WebView2 SDK with the .NET SDK's NuGet client.
if ! command -v dotnet >/dev/null; then
  echo "setup: the .NET SDK (dotnet) is required for the Windows build and was not found" >&2
  exit 1
fi

# The front-end build needs Node.js 20 or later with npm (Debian 12's own nodejs is 18).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: Node.js 20 or later with npm is required and was not found" >&2
  exit 1
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "setup: Node.js 20 or later is required, found $(node --version)" >&2
  exit 1
fi

for dir in frontend tests; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp="$dir/node_modules/.lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
      (cd "$dir" && npm ci --no-audit --no-fund)
      cp "$dir/package-lock.json" "$stamp"
    fi
  fi
done
