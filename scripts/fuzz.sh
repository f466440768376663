#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a bounded time, all at once. Fails when any target finds something: a
# crash, a sanitizer report, a failed check, a leak, a time-out or running out of memory.
#
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]   (default: every target)
# The build and the grown corpora live in $QX_FUZZ_BUILD_DIR (default build-fuzz); findings go
# to <build>/findings/<target>/. An input that found a fault belongs, once fixed, in
# fuzz/regression/<target>/ under a name that says what it shows.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${QX_FUZZ_BUILD_DIR:-build-fuzz}

scripts/setup-deps.sh clang-14 libclang-rt-14-dev
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

pids=()
for target in "${targets[@]}"; do
  program="$build/fuzz_$target"
  if [ ! -x "$program" ]; then
    echo "There is no fuzz target named $target." >&2
    exit 2
  fi
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  # New inputs go to the first directory; the seeds in the repository are only read.
  # -close_fd_mask=2 silences the parsers' diagnostics; libFuzzer and the sanitizers keep
  # reporting on their own copy of standard error.
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$target/" \
    "$build/corpus/$target" "fuzz/corpus/$target" >"$build/findings/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log="$build/findings/$target.log"
  status=0
  wait "${pids[$i]}" || status=$?
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  findings=$(find "$build/findings/$target" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    failed=1
    echo "FINDING  $target: see $log; reproduce with $build/fuzz_$target <input> (inputs in $build/findings/$target/)."
    grep -E 'ERROR|SUMMARY|fuzz/targets/.*: ' "$log" | head -n 5 | sed 's/^/         /'
  else
    printf 'ok       %-18s executions %-10s cov %-6s ft %s\n' "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}"
  fi
done
exit $failed
