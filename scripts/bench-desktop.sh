#!/usr/bin/env bash
# The program side by side with Debian's Chromium showing the same front-end export with --app,
# under a private Xvfb (software rendering) and a private session bus (a desktop always has one;
# without it GTK and WebKit start a bus of their own on the way to the first paint), rounds
# interleaved, fresh profiles each round:
#   - cold start to a painted sign-in page (median)
#   - idle memory, PSS of all processes, 5 s after that paint (median)
#   - then the conversion figures of scripts/bench-conversion.sh
# Prints a table with the ratios.
#   scripts/bench-desktop.sh [ROUNDS]          (default 9)
# PROGRAM and CONVERSION_BENCH measure other builds (default: build-bench, built here); DIST is
# the export Chromium is shown (default: dist/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-9}
if [ -z "${PELMORA_BENCH_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- env PELMORA_BENCH_DISPLAY=1 "$0" "$@"
fi

build=$root/build-bench
if [ -z "${PROGRAM:-}" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target pelmora-forms conversion_bench >/dev/null
fi
program=${PROGRAM:-$build/pelmora-forms}
dist=${DIST:-$root/dist}
[ -x "$program" ] || { echo "bench-desktop: $program is missing" >&2; exit 1; }
[ -f "$dist/index.html" ] || { echo "bench-desktop: no export in $dist (make frontend)" >&2; exit 1; }

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cc -O2 "$root/bench/paint_probe.c" -o "$work/paint-probe" -lX11

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 -m http.server "$port" --bind 127.0.0.1 --directory "$dist" >/dev/null 2>&1 &
server=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.05; done

# The process and all its descendants.
tree() {
  ps -e -o pid=,ppid= | awk -v top="$1" '
    { parent[$1] = $2; pids[NR] = $1 }
    END {
      keep[top] = 1; changed = 1
      while (changed) { changed = 0; for (i in pids) { p = pids[i]; if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } } }
      for (p in keep) print p
    }'
}
pss_mib() {
  local total=0 kb
  for p in $(tree "$1"); do
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${kb:-0}))
  done
  echo "scale=1; $total / 1024" | bc
}
end_tree() {
  local pids
  pids=$(tree "$1")
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 100); do
    local alive=0
    for p in $pids; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && return
    sleep 0.05
  done
  kill -KILL $pids 2>/dev/null || true
}

# One cold start in a fresh home: "SECONDS PSS_MIB".
round() {
  local home out pid secs
  home=$(mktemp -d "$work/home-XXXXXX")
  mkdir -p "$home/.cache" "$home/.config" "$home/.local/share" "$home/run"
  chmod 700 "$home/run"
  out=$(env HOME="$home" XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" \
        XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run" GSETTINGS_BACKEND=memory \
        "$work/paint-probe" 60 "$@") || { echo "bench-desktop: no paint from $1" >&2; end_tree "${out#* }"; exit 1; }
  secs=${out% *}
  pid=${out#* }
  sleep 5
  echo "$secs $(pss_mib "$pid")"
  end_tree "$pid"
  rm -rf "$home"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/ours"
: >"$work/chromium"
for i in $(seq "$rounds"); do
  round "$program" >>"$work/ours"
  round chromium --app="http://127.0.0.1:$port/" --user-data-dir="$work/chromium-profile-$i" --no-first-run \
    --no-default-browser-check --no-sandbox --password-store=basic --window-size=800,600 >>"$work/chromium"
  echo "round $i/$rounds: program $(tail -1 "$work/ours"), chromium $(tail -1 "$work/chromium")" >&2
done

start_ours=$(cut -d' ' -f1 "$work/ours" | median)
start_chromium=$(cut -d' ' -f1 "$work/chromium" | median)
pss_ours=$(cut -d' ' -f2 "$work/ours" | median)
pss_chromium=$(cut -d' ' -f2 "$work/chromium" | median)
ratio() { echo "scale=2; $1 / $2" | bc | sed 's/^\./0./'; }

echo
echo "| figure (median of $rounds) | program | comparison | ratio |"
echo "|---|---|---|---|"
printf '| cold start to a painted sign-in page | %.2f s | Chromium %.2f s | %s |\n' "$start_ours" "$start_chromium" "$(ratio "$start_ours" "$start_chromium")"
printf '| idle memory (PSS, all processes), 5 s after paint | %.0f MiB | Chromium %.0f MiB | %s |\n' "$pss_ours" "$pss_chromium" "$(ratio "$pss_ours" "$pss_chromium")"
"$root/scripts/bench-conversion.sh" "$build" --table
