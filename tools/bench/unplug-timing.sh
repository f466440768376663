#!/usr/bin/env bash
# Times how long `qxlink send` takes to say that the receiver is gone once qx-receiver-sim is
# unplugged (SIGTERM) in the middle of sending the bundled sample file, run after run. Beside
# each run it times the same measuring chain on a process that prints a line when told to (the
# baseline: what the script itself adds), and prints both and the mean against the 1 s goal.
# Usage: tools/bench/unplug-timing.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?build directory}
runs=${2:-5}
here=$(cd "$(dirname "$0")/../.." && pwd)
sample="$here/tools/samples/sample-caches.gpx"
qxlink="$build/tools/qxlink"
sim="$build/sim/qx-receiver-sim"

work=$(mktemp -d "${TMPDIR:-/tmp}/qxunplug-XXXXXX")
sim_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT

now_ms() { local t=$EPOCHREALTIME; echo $(( ${t%.*} * 1000 + 10#${t#*.} / 1000 )); }
# Each line of standard input, prefixed with the moment it was read (ms).
stamp() { while IFS= read -r line; do printf '%s %s\n' "$(now_ms)" "$line"; done; }
wait_for_line() {  # file pattern seconds
    local end=$(( $(date +%s) + $3 ))
    until grep -q "$2" "$1" 2>/dev/null; do
        [ "$(date +%s)" -lt "$end" ] || return 1
        sleep 0.05
    done
}

total=0 base_total=0
for i in $(seq "$runs"); do
    bus="$work/bus$i"
    mkdir -p "$bus"
    "$sim" --bus "$bus" --name unplug --firmware 2.5.0 >/dev/null 2>&1 &
    sim_pid=$!
    for _ in $(seq 50); do [ -S "$bus/unplug.qxr" ] && break; sleep 0.1; done
    QX_VIRTUAL_BUS="$bus" "$qxlink" send "$sample" 2>&1 >/dev/null | stamp >"$work/send$i.txt" &
    send_pid=$!
    wait_for_line "$work/send$i.txt" 'qxlink: Sending' 20 || { echo "run $i: sending never began"; exit 1; }
    sleep 1  # well inside the batch, which takes some seconds
    unplugged=$(now_ms)
    kill -TERM "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
    wait "$send_pid" || true
    # The first sentence qxlink wrote after the unplug (the protocol's traces are left out).
    said=$(awk -v t="$unplugged" '$1 >= t && $2 == "qxlink:" { print $1; exit }' "$work/send$i.txt")
    [ -n "$said" ] || { echo "run $i: qxlink never said the receiver had gone"; exit 1; }
    sentence=$(awk -v t="$unplugged" '$1 >= t && $2 == "qxlink:" { $1 = ""; print; exit }' "$work/send$i.txt")
    elapsed=$(( said - unplugged ))

    # Baseline: the same chain (a signal, a stamped pipe) around a process that answers at once.
    mkfifo "$work/base$i.fifo"
    stamp <"$work/base$i.fifo" >"$work/base$i.txt" &
    stamp_pid=$!
    ( trap 'echo "qxlink: told"; exit 0' TERM; while :; do sleep 0.05 & wait $!; done ) >"$work/base$i.fifo" &
    waiter=$!
    sleep 0.2
    signalled=$(now_ms)
    kill -TERM "$waiter"
    wait "$waiter" || true
    wait "$stamp_pid" || true
    told=$(awk '$2 == "qxlink:" { print $1; exit }' "$work/base$i.txt")
    base=$(( told - signalled ))
    base_total=$((base_total + base))
    total=$((total + elapsed))
    echo "run $i: unplug to sentence ${elapsed} ms, baseline ${base} ms:${sentence}"
done
awk -v t="$total" -v b="$base_total" -v n="$runs" 'BEGIN {
    printf "mean unplug to sentence %.0f ms, mean baseline %.0f ms over %d runs\n", t / n, b / n, n
    printf "mean / 1000 ms goal = %.3f; mean / baseline = %.1f\n", (t / n) / 1000, (b > 0 ? t / b : 0)
}'
