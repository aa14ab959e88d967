#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's private prefix: wine-run.sh PREFIX PROGRAM [ARGS...]
# The prefix is created on first use (once, under a lock) and reused; Wine stays quiet.
set -euo pipefail
prefix=$1
shift
wine=${PELMORA_WINE:-/usr/lib/wine/wine64}
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installer prompts, no display needed.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$prefix/.pelmora-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -f "$prefix/.pelmora-ready" ]; then
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "${wine%/*}/wineserver" -w || true
    [ -f "$prefix/system.reg" ] || { echo "wine-run: could not create the Wine prefix $prefix" >&2; exit 1; }
    touch "$prefix/.pelmora-ready"
  fi
  exec 9>&-
fi
exec "$wine" "$@"
