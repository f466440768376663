# needs: qxlink qx-receiver-uhid
# A receiver unplugged in the middle of `qxlink send`: qxlink must say that the receiver is gone
# and report the rest as not sent. Each run also measures the time from the unplug to that
# sentence (by the kernel's uptime clock, 10 ms steps) and prints it; the figure is a
# measurement, not a verdict.
out=/tmp/unplug
mkdir -p $out
status=0
runs=3
total=0

# Each line read, prefixed with the uptime in centiseconds at the moment it was read.
stamp() {
    while IFS= read -r line; do
        read up idle </proc/uptime
        echo "${up%.*}${up#*.} $line"
    done
}
now_cs() {
    read up idle </proc/uptime
    echo "${up%.*}${up#*.}"
}

for run in $(seq $runs); do
    fifo=$out/sim$run.fifo
    mkfifo $fifo
    qx-receiver-uhid --serial QXVM40$run >$fifo 2>&1 &
    sim=$!
    exec 3<$fifo
    if ! read -t 20 line <&3; then
        echo "FAILED: run $run: the uhid receiver did not report that it was plugged in."
        kill $sim
        exit 1
    fi

    log=$out/send$run.txt
    (qxlink send /qx/data/sample-caches.gpx 2>&1 >/dev/null; echo "exit $?") | stamp >$log &
    waited=0
    until grep -q 'qxlink: Sending' $log 2>/dev/null; do
        waited=$((waited + 1))
        if [ $waited -gt 200 ]; then
            echo "FAILED: run $run: qxlink never began sending."
            cat $log
            kill $sim
            exit 1
        fi
        sleep 0.1
    done
    sleep 1  # inside the batch, which takes some seconds
    unplugged=$(now_cs)
    kill -TERM $sim
    wait $sim
    cat <&3 >/dev/null
    exec 3<&-
    wait

    said=$(awk -v t=$unplugged '$1 >= t && $2 == "qxlink:" { print $1; exit }' $log)
    exit_line=$(awk '$2 == "exit" { print $3 }' $log)
    if [ -z "$said" ]; then
        echo "FAILED: run $run: qxlink did not say that the receiver had gone."
        status=1
        cat $log
        continue
    fi
    sentence=$(awk -v t=$unplugged '$1 >= t && $2 == "qxlink:" { $1 = ""; print; exit }' $log)
    ms=$(( (said - unplugged) * 10 ))
    total=$((total + ms))
    echo "measured: run $run: unplug to sentence ${ms} ms:$sentence"
    if grep -qE 'not available|no longer available' $log && [ "$exit_line" != 0 ]; then
        echo "ok: run $run: the unplug was reported and qxlink failed"
    else
        echo "FAILED: run $run: no device failure reported (qxlink exit $exit_line)"
        status=1
    fi
done
echo "measured: mean unplug to sentence $((total / runs)) ms over $runs runs (10 ms clock)"
exit $status
