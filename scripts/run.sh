#!/usr/bin/env bash
# Starts the sandbox document service in the background (on the port of the API root the program
# was built for), then the program; the sandbox stops when the program ends.
set -euo pipefail
cd "$(dirname "$0")/.."

API_ROOT="${API_ROOT:-http://127.0.0.1:47811/api}"
PROGRAM=build/pelmora-forms

if [ ! -x "$PROGRAM" ]; then
  echo "run: built the front-end (dist/) and the native libraries in build/; $PROGRAM is not there yet"
  ls build/*.a build/*/*.a 2>/dev/null | sed 's/^/  /' || true
  exit 0
fi

sandbox_pid=""
cleanup() { [ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [ -f tests/sandbox/server.mjs ]; then
  port=$(node -e 'console.log(new URL(process.argv[1]).port || 80)' "$API_ROOT")
  log=$(mktemp "${TMPDIR:-/tmp}/pelmora-sandbox.XXXXXX.log")
  node tests/sandbox/server.mjs --port "$port" >"$log" 2>&1 &
  sandbox_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^sandbox listening on ' "$log" && break
    kill -0 "$sandbox_pid" 2>/dev/null || { cat "$log" >&2; echo "run: the sandbox service did not start" >&2; exit 1; }
    sleep 0.1
  done
  grep -m1 '^sandbox listening on ' "$log" || true
  echo "run: sandbox log in $log"
else
  echo "run: no sandbox service (tests/sandbox/server.mjs); starting the program alone"
fi

status=0
"$PROGRAM" "$@" || status=$?
exit "$status"
