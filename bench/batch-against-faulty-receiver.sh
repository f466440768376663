#!/usr/bin/env bash
# One `qxlink send` batch against a simulated receiver with a fault, compared item by item with
# what the receiver stored. Prints one line per item (reported outcome, stored or not), the
# batch's wall time, and "FALSE" for every item reported sent that was not stored or reported
# refused that was stored; exits 1 if there is any.
#
# Usage: bench/batch-against-faulty-receiver.sh BUILD_DIR ITEMS FAULT [SIM OPTIONS...]
#   FAULT: late-verdict  the receiver refuses items 2 and 4 and holds back its first verdict
#                        (SIM OPTIONS say for how long: --hold-verdict-ms MS, 0 = until the next)
#          stall         the receiver hangs after the 3rd Input Waypoint
#          sigstop       the receiver process is stopped once 3 items are reported
# Needs no root; uses a temporary virtual bus of its own, so runs may go side by side.
set -uo pipefail
build=$1 items=$2 fault=$3
shift 3
work=$(mktemp -d /tmp/qxbatch-XXXXXX) || exit 2
trap 'kill -CONT $sim 2>/dev/null; kill $sim 2>/dev/null; rm -rf "$work"' EXIT

{
    echo '<?xml version="1.0" encoding="utf-8"?>'
    echo '<gpx xmlns="http://www.topografix.com/GPX/1/1" version="1.1" creator="batch">'
    for i in $(seq 1 "$items"); do
        echo "  <wpt lat=\"47.$((1000 + i))\" lon=\"8.$((2000 + i))\"><name>W$i</name><desc>Item $i</desc></wpt>"
    done
    echo '</gpx>'
} > "$work/items.gpx"

sim_args=(--bus "$work" --name faulty --navigation-ms 1000)
case $fault in
    late-verdict) sim_args+=(--refuse-label W2 --refuse-label W4 --hold-verdict 1) ;;
    stall) sim_args+=(--stall-after 0xB014:3) ;;
    sigstop) ;;
    *) echo "unknown fault $fault" >&2; exit 2 ;;
esac
"$build/sim/qx-receiver-sim" "${sim_args[@]}" "$@" > "$work/sim.out" 2> "$work/sim.err" &
sim=$!
for _ in $(seq 100); do grep -q 'plugged in at' "$work/sim.out" 2>/dev/null && break; sleep 0.05; done

start=$(date +%s.%N)
QX_VIRTUAL_BUS=$work stdbuf -oL "$build/tools/qxlink" send "$work/items.gpx" > "$work/send.out" 2> "$work/send.err" &
send=$!
if [ "$fault" = sigstop ]; then
    until [ "$(grep -c '^\(sent\|refused\|failed\) ' "$work/send.out" 2>/dev/null)" -ge 3 ] 2>/dev/null ||
          ! kill -0 $send 2>/dev/null; do
        sleep 0.01
    done
    kill -STOP $sim
fi
wait $send
end=$(date +%s.%N)
kill -CONT $sim 2>/dev/null
kill -TERM $sim
wait $sim 2>/dev/null

false_results=0
for i in $(seq 1 "$items"); do
    reported=$(grep -m1 -o "^[a-z]* waypoint W$i " "$work/send.out" | cut -d' ' -f1)
    reason=$(grep -m1 "qxlink: W$i " "$work/send.err" | sed 's/^[^:]*: [^:]*: //')
    if grep -q "^  W$i " "$work/sim.out"; then stored=stored; else stored=not-stored; fi
    verdict=""
    if [ "$reported" = sent ] && [ $stored = not-stored ]; then verdict=FALSE; fi
    if [ "$reported" = refused ] && [ $stored = stored ]; then verdict=FALSE; fi
    [ -n "$verdict" ] && false_results=$((false_results + 1))
    printf 'W%-3s %-8s %-11s %s %s\n' "$i" "${reported:-none}" "$stored" "$verdict" "$reason"
done
awk -v s="$start" -v e="$end" 'BEGIN { printf "batch %.1f s\n", e - s }'
[ $false_results -eq 0 ]
