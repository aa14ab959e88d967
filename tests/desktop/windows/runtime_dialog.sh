#!/usr/bin/env bash
# The Windows program under Wine, which has no WebView2 runtime: it opens its window "main",
# shows the runtime dialog over it, and ends with exit code 101 once the dialog is closed.
#   runtime_dialog.sh PROGRAM.exe WINDOW_PROBE.exe [WORK_DIR]
# Runs itself under a private Xvfb display; leaves a screenshot of the dialog in WORK_DIR
# (default: the program's folder) as runtime-dialog.png.
set -euo pipefail
exe=$(realpath "$1")
probe=$(realpath "$2")
work=$(realpath -m "${3:-$(dirname "$exe")}")
title=${PELMORA_PRODUCT_NAME:-Pelmora Forms}

if [ -z "${PELMORA_IN_XVFB:-}" ]; then
  export PELMORA_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$exe" "$probe" "$work"
fi

wine=${PELMORA_WINE:-/usr/lib/wine/wine64}
export WINEPREFIX="$work/wine-desktop" WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$work"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init >/dev/null 2>&1 || true
  "${wine%/*}/wineserver" -w || true
fi

fail() {
  echo "runtime_dialog: $*" >&2
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true
  "${wine%/*}/wineserver" -k 2>/dev/null || true
  exit 1
}

stderr_file="$work/runtime-dialog.stderr"
"$wine" "$exe" 2>"$stderr_file" >/dev/null &
pid=$!

dialog=""
for _ in $(seq 1 120); do
  dialog=$(xdotool search --name '^Error$' 2>/dev/null | head -1 || true)
  [ -n "$dialog" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended before showing the dialog: $(cat "$stderr_file")"
  sleep 0.5
done
[ -n "$dialog" ] || fail "no runtime dialog within 60 s"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "the program did not wait for the dialog to be closed"

# What Windows knows of the window, and what the X server shows of it.
report=$("$wine" "$probe" | tr -d '\r')
expect() {
  grep -qxF "$1" <<<"$report" || fail "window probe: expected '$1' in:"$'\n'"$report"
}
expect "found=1"
expect "title=$title"
expect "client=800x600"
expect "resizable=1"
expect "maximizable=1"
expect "minimizable=1"
expect "visible=1"
expect "dpi_awareness=2"
expect "dialog=Error"
main=$(xdotool search --name "^${title}\$" | head -1)
[ -n "$main" ] || fail "no X window named '$title'"
class=$(xprop -id "$main" WM_CLASS)
grep -qF '"pelmora-forms.exe"' <<<"$class" || fail "X window class: $class"
icon=$(xprop -id "$main" _NET_WM_ICON)
grep -qE 'Icon \(32 x 32\)' <<<"$icon" || fail "the window has no icon"

import -window root "$work/runtime-dialog.png"

xdotool key --window "$dialog" Return 2>/dev/null
for _ in $(seq 1 60); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.5
done
kill -0 "$pid" 2>/dev/null && fail "the program did not end after the dialog was closed"
set +e
wait "$pid"
code=$?
set -e
[ "$code" -eq 101 ] || fail "exit code $code, expected 101; standard error: $(cat "$stderr_file")"
grep -q "Failed to setup app: the WebView2 runtime was not found" "$stderr_file" ||
  fail "standard error lacks the set-up failure: $(cat "$stderr_file")"
echo "runtime_dialog: window, dialog and exit code 101 as expected; screenshot $work/runtime-dialog.png"
