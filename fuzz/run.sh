#!/usr/bin/env bash
# Runs the fuzz targets built in BUILD_DIR/fuzz (cmake -DPELMORA_FUZZ=ON).
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# Each target first runs every file of fuzz/regressions/<target>/ once, then fuzzes for SECONDS
# from its seeds in fuzz/corpus/<target>/. New inputs go to BUILD_DIR/fuzz-corpus/<target>/, a
# failing input to BUILD_DIR/fuzz-crashes/<target>/: copy it into fuzz/regressions/<target>/
# once it is mended.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build folder}
seconds=${2:?seconds per target}
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# No allocation may approach what a real parser would never need.
opts=(-malloc_limit_mb=512 -rss_limit_mb=2048 -timeout=20 -max_len=8192)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz: $bin is not built" >&2; exit 1; }
  shopt -s nullglob
  regressions=(fuzz/regressions/"$t"/*)
  shopt -u nullglob
  if [ ${#regressions[@]} -gt 0 ]; then
    echo "fuzz: $t: ${#regressions[@]} regression case(s)"
    "$bin" "${opts[@]}" "${regressions[@]}" > "$build/fuzz-$t-regressions.log" 2>&1 ||
      { tail -40 "$build/fuzz-$t-regressions.log" >&2; echo "fuzz: $t: a regression case fails" >&2; exit 1; }
  fi
  work="$build/fuzz-corpus/$t"
  crashes="$build/fuzz-crashes/$t"
  mkdir -p "$work" "$crashes"
  echo "fuzz: $t: ${seconds}s"
  "$bin" "${opts[@]}" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$work" "fuzz/corpus/$t" > "$build/fuzz-$t.log" 2>&1 ||
    { tail -40 "$build/fuzz-$t.log" >&2; echo "fuzz: $t failed; the input is in $crashes/" >&2; exit 1; }
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$build/fuzz-$t.log" | sed "s/^/fuzz: $t: /" || true
done
