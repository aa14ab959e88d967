#!/usr/bin/env bash
# Browser tests: the exported front-end (dist/) served with the shell's serving rules, a stub
# bridge in the page, and the sandbox service, driven with playwright-core and Debian's Chromium.
# Runs the test files given as arguments, else every tests/browser/*.test.mjs; exits non-zero when
# any test fails.
set -euo pipefail
files_given=()
for f in "$@"; do files_given+=("$(realpath "$f")"); done
cd "$(dirname "$0")/../.."
set -- "${files_given[@]}"

# One browser or desktop run at a time on this machine: the sandbox listens on the port the
# front-end was built for.
exec 9>"${TMPDIR:-/tmp}/pelmora-e2e-test.lock"
if ! flock -n 9; then
  echo "browser tests: another run holds the lock, waiting..."
  flock 9
fi

export PELMORA_API_ROOT="${PELMORA_API_ROOT:-http://127.0.0.1:47811/api}"
if [ ! -f dist/index.html ]; then
  echo "browser tests: dist/ is missing; build the front-end first (make frontend)" >&2
  exit 1
fi
if ! grep -rqF "$PELMORA_API_ROOT" dist/_next/static/chunks; then
  echo "browser tests: dist/ was not built for the API root $PELMORA_API_ROOT; rebuild it (make frontend)" >&2
  exit 1
fi
SANDBOX_PORT=$(node -e 'console.log(new URL(process.argv[1]).port || 80)' "$PELMORA_API_ROOT")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-browser.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Waits for a line matching $2 in log $1 while process $3 lives; prints the line.
wait_for_line() {
  local log=$1 pattern=$2 pid=$3
  for _ in $(seq 1 100); do
    if line=$(grep -m1 -E "$pattern" "$log" 2>/dev/null); then echo "$line"; return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then cat "$log" >&2; return 1; fi
    sleep 0.1
  done
  cat "$log" >&2
  return 1
}

node tests/browser/static-server.mjs --root dist --port 0 >"$WORK/static.log" 2>&1 &
pids+=($!)
line=$(wait_for_line "$WORK/static.log" '^static server on ' "${pids[-1]}") || { echo "browser tests: static server did not start" >&2; exit 1; }
export BROWSER_BASE_URL=$(echo "$line" | sed -E 's/^static server on (http:[^ ]*).*/\1/')
BASE_ORIGIN=${BROWSER_BASE_URL%/}

node tests/sandbox/server.mjs --port "$SANDBOX_PORT" --allow-origin "$BASE_ORIGIN" \
  --uploads "$WORK/uploads" --quiet >"$WORK/sandbox.log" 2>&1 &
pids+=($!)
wait_for_line "$WORK/sandbox.log" '^sandbox listening on ' "${pids[-1]}" >/dev/null \
  || { echo "browser tests: sandbox service did not start on port $SANDBOX_PORT" >&2; exit 1; }

echo "browser tests: front-end at $BROWSER_BASE_URL, sandbox at $PELMORA_API_ROOT"
if [ $# -gt 0 ]; then files=("$@"); else files=(tests/browser/*.test.mjs); fi
status=0
node --test --test-concurrency=1 --test-reporter=spec "${files[@]}" || status=$?
if [ "$status" -eq 0 ]; then echo "browser tests: PASS"; else echo "browser tests: FAIL" >&2; fi
exit "$status"
