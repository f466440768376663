#!/usr/bin/env bash
# Repeats a 20-item `qxlink send` against a receiver that freezes mid-batch and shows that every
# run ends the same way: how many distinct item-by-item outcomes the runs gave (1 is the goal),
# that one outcome, and the batch times (min, median, max) in seconds.
#
# Usage: bench/silent-receiver-stress.sh BUILD_DIR [RUNS [FAULT [PARALLEL]]]
#   FAULT: stall (hangs after the 3rd Input Waypoint, the default) or sigstop (the simulator
#   process is stopped once 3 items are reported). Runs go PARALLEL at a time (default 5); each
#   has a bus of its own and spends its time waiting, not computing.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 runs=${2:-20} fault=${3:-stall} parallel=${4:-5}
out=$(mktemp -d /tmp/qxstress-XXXXXX) || exit 2
trap 'rm -rf "$out"' EXIT

for run in $(seq 1 "$runs"); do
    "$here/batch-against-faulty-receiver.sh" "$build" 20 "$fault" > "$out/$run.txt" 2>&1 &
    if (( run % parallel == 0 )); then wait; fi
done
wait

for run in $(seq 1 "$runs"); do grep -v '^batch ' "$out/$run.txt" > "$out/$run.outcome"; done
distinct=$(cat "$out"/*.outcome | md5sum >/dev/null; for f in "$out"/*.outcome; do md5sum < "$f"; done | sort -u | wc -l)
echo "$runs runs, $distinct distinct outcome(s); run 1:"
cat "$out/1.outcome"
grep -h '^batch ' "$out"/*.txt | awk '{print $2}' | sort -n |
    awk '{ t[NR] = $1 } END { printf "batch time: min %.1f s, median %.1f s, max %.1f s\n", t[1], t[int((NR + 1) / 2)], t[NR] }'
grep -l FALSE "$out"/*.txt > /dev/null && { echo "some run reported a false outcome"; exit 1; }
exit 0
