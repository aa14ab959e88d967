#!/usr/bin/env bash
# Median time of a one-page DOCX to PDF conversion through the program's conversion job, after a
# first one that starts the converter, beside the same job with a converter started for each.
#   scripts/bench-conversion.sh [build folder] [--table]   (default: build-bench)
# CONVERSION_BENCH measures another build's bench/conversion_bench. --table prints table rows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
table=${2:-}
bench=${CONVERSION_BENCH:-$build/bench/conversion_bench}
if [ -z "${CONVERSION_BENCH:-}" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target conversion_bench >/dev/null
fi

# A private temporary folder of its own: the converter's profile is created by the first
# conversion (timed apart) and reused by the others, as in the program.
runtime=$(mktemp -d)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
read -r first median reps cold_median < <(XDG_RUNTIME_DIR=$runtime "$bench" --benchmark_color=false \
    --benchmark_report_aggregates_only=true 2>/dev/null |
  awk '
    /^BM_FirstConversion/ { first = $2 }
    /^BM_OnePageConversion.*_median/ { median = $2; reps = $NF }
    /^BM_ColdConversion.*_median/ { cold = $2 / 1000 }
    END {
      if (first == "" || median == "") exit 1
      print first / 1000, median / 1000, reps, cold
    }') || { echo "conversion benchmark failed" >&2; exit 1; }

if [ "$table" = --table ]; then
  printf '| first conversion of a run | %.2f s | | |\n' "$first"
  if [ -n "$cold_median" ]; then
    printf '| one conversion after the first (median of %s) | %.2f s | cold conversion %.2f s | %s |\n' "$reps" \
      "$median" "$cold_median" "$(awk -v a="$median" -v b="$cold_median" 'BEGIN { printf "%.3f", a / b }')"
  else
    printf '| one conversion after the first (median of %s) | %.2f s | | |\n' "$reps" "$median"
  fi
else
  printf 'first conversion of a run: %.2f s\n' "$first"
  printf 'one-page conversion after the first, median of %s: %.2f s\n' "$reps" "$median"
  [ -n "$cold_median" ] && printf 'cold conversion (a converter started for it), median of 3: %.2f s\n' "$cold_median"
fi
