#!/usr/bin/env bash
# Times `qxlink send` of the bundled sample file against qx-receiver-sim on a temporary virtual
# bus, run after run, beside a baseline run of the same length as the pacing budget
# (items x 250 ms, a `sleep` timed by the same clock). Prints each run and the ratios.
# Usage: tools/bench/send-timing.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?build directory}
runs=${2:-5}
here=$(cd "$(dirname "$0")/../.." && pwd)
sample="$here/tools/samples/sample-caches.gpx"
qxlink="$build/tools/qxlink"
sim="$build/sim/qx-receiver-sim"

bus=$(mktemp -d "${TMPDIR:-/tmp}/qxlink-bench-XXXXXX")
"$sim" --bus "$bus" --name bench --firmware 2.5.120000 >/dev/null 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; rm -rf "$bus"' EXIT
for _ in $(seq 50); do [ -S "$bus/bench.qxr" ] && break; sleep 0.1; done

items=$("$qxlink" send --dry-run "$sample" 2>/dev/null | sed -n 's/^Dry run: \([0-9]*\) would be sent.*/\1/p')
budget_ms=$((items * 250))

now_ms() { date +%s%3N; }
total=0 base_total=0
for i in $(seq "$runs"); do
  start=$(now_ms)
  QX_VIRTUAL_BUS="$bus" "$qxlink" send "$sample" >/dev/null 2>&1
  elapsed=$(( $(now_ms) - start ))
  start=$(now_ms)
  sleep "$(awk "BEGIN { print $budget_ms / 1000 }")"
  base=$(( $(now_ms) - start ))
  total=$((total + elapsed)); base_total=$((base_total + base))
  echo "run $i: send ${elapsed} ms, baseline ${base} ms"
done
awk -v t="$total" -v b="$base_total" -v n="$runs" -v items="$items" -v budget="$budget_ms" 'BEGIN {
  printf "items %d, budget %d ms; mean send %.0f ms, mean baseline %.0f ms\n", items, budget, t / n, b / n
  printf "send / (items x 250 ms) = %.3f; send / measured baseline = %.3f\n", (t / n) / budget, t / b
}'
