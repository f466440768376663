#!/usr/bin/env bash
# Repeats a 20-item `qxlink send` against a receiver that freezes mid-batch and shows that every
# run ends the same way: how many distinct item-by-item outcomes, as qxlink reported them, the
# runs gave (1 is the goal), that one outcome, how often each item was stored (a receiver stopped
# at a moment in time may or may not have stored the item in flight), and the batch times (min,
# median, max) in seconds.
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

for run in $(seq 1 "$runs"); do
    grep -v '^batch ' "$out/$run.txt" | awk '{ $3 = ""; print }' > "$out/$run.outcome"
done
for f in "$out"/*.outcome; do md5sum < "$f" | cut -d' ' -f1; done | sort | uniq -c | sort -rn > "$out/kinds"
echo "$runs runs, $(wc -l < "$out/kinds") distinct outcome(s); run 1:"
cat "$out/1.outcome"
for run in $(seq 2 "$runs"); do
    if ! cmp -s "$out/1.outcome" "$out/$run.outcome"; then
        echo "run $run differs:"
        diff "$out/1.outcome" "$out/$run.outcome" | grep '^[<>]'
    fi
done
echo "times stored out of $runs runs:"
cat "$out"/*.txt | awk '$1 ~ /^W/ { n[$1] += ($3 == "stored") } END { for (w in n) print w, n[w] }' | sort -V | tr '\n' ' '
echo
grep -h '^batch ' "$out"/*.txt | awk '{print $2}' | sort -n |
    awk '{ t[NR] = $1 } END { printf "batch time: min %.1f s, median %.1f s, max %.1f s\n", t[1], t[int((NR + 1) / 2)], t[NR] }'
grep -l FALSE "$out"/*.txt > /dev/null && { echo "some run reported a false outcome"; exit 1; }
exit 0
