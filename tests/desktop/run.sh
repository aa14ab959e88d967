#!/usr/bin/env bash
# Runs the desktop tests (tests/desktop/*.test.mjs, or the files given) against the automatable
# build under a private Xvfb display. PELMORA_BIN overrides the program under test.
set -euo pipefail
cd "$(dirname "$0")/../.."
export PELMORA_BIN="${PELMORA_BIN:-$PWD/build-automation/pelmora-forms}"
if [ ! -x "$PELMORA_BIN" ]; then
  echo "tests/desktop/run.sh: $PELMORA_BIN is missing (make build-automation)" >&2
  exit 1
fi
if [ ! -d tests/node_modules/selenium-webdriver ]; then
  (cd tests && npm ci --no-audit --no-fund)
fi
if [ $# -gt 0 ]; then files=("$@"); else files=(tests/desktop/*.test.mjs); fi
mkdir -p tests/.work
# One browser or desktop run at a time on this machine: the sandbox and the release feed listen on
# fixed ports.
exec 9>"${TMPDIR:-/tmp}/pelmora-e2e-test.lock"
if ! flock -n 9; then
  echo "desktop tests: another run holds the lock, waiting..."
  flock 9
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  node --test --test-concurrency=1 --test-timeout=180000 "${files[@]}"
