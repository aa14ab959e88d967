#!/usr/bin/env bash
# Median time of a one-page DOCX to PDF conversion through the program's conversion job.
#   scripts/bench-conversion.sh [build folder]   (default: build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target conversion_bench >/dev/null

# A private temporary folder of its own: the converter's profile is created by the first
# conversion (timed apart) and reused by the others, as in the program.
runtime=$(mktemp -d)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
XDG_RUNTIME_DIR=$runtime "$build/bench/conversion_bench" --benchmark_color=false \
    --benchmark_report_aggregates_only=true 2>/dev/null |
  awk '
    /^BM_FirstConversion/ { first = $2 }
    /^BM_OnePageConversion.*_median/ { median = $2; reps = $NF }
    END {
      if (first == "" || median == "") { print "conversion benchmark failed" > "/dev/stderr"; exit 1 }
      printf "first conversion (new converter profile): %.2f s\n", first / 1000
      printf "one-page conversion, median of %d: %.2f s\n", reps, median / 1000
    }'
