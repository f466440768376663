# needs: qxlink qx-receiver-uhid
# The qxlink command against a uhid receiver: list shows it identified, send puts the sample
# GPX file on it, receive reads the caches back.
out=/tmp/qxlink
mkdir -p $out
status=0
check() {
    what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; status=1; fi
}

mkfifo $out/sim.fifo
qx-receiver-uhid --serial QXVM2001 >$out/sim.fifo 2>&1 &
sim=$!
exec 3<$out/sim.fifo
if ! read -t 20 line <&3; then
    echo "FAILED: the uhid receiver did not report that it was plugged in."
    kill $sim
    exit 1
fi
echo "$line"
case $line in
    *" as /dev/hidraw"*) ;;
    *) echo "FAILED: the uhid receiver's hidraw node did not appear."; kill $sim; exit 1 ;;
esac

qxlink list >$out/list.txt 2>&1
echo "list exited with $?"
cat $out/list.txt
check "list shows the receiver's instance id" grep -q '^HID\\VID_....&PID_....\\' $out/list.txt
check "list shows its hidraw node" grep -q 'path: */dev/hidraw[0-9]' $out/list.txt
check "list shows its serial number" grep -q 'serial: *QXVM2001' $out/list.txt
check "list shows it identified" grep -q 'model: *QX 320' $out/list.txt

qxlink send /qx/data/sample-caches.gpx >$out/send.txt 2>&1
sent=$?
cat $out/send.txt
check "send succeeded" [ $sent -eq 0 ]

qxlink receive -o $out/back.gpx >$out/receive.txt 2>&1
received=$?
cat $out/receive.txt
check "receive succeeded" [ $received -eq 0 ]
grep -o '<name>GC[0-9A-Z]*</name>' /qx/data/sample-caches.gpx | sort -u >$out/want.txt
grep -o '<name>GC[0-9A-Z]*</name>' $out/back.gpx 2>/dev/null | sort -u >$out/got.txt
echo "caches sent: $(wc -l <$out/want.txt), read back: $(wc -l <$out/got.txt)"
check "the sample file has caches" [ -s $out/want.txt ]
# Line by line: busybox has no comm, and its grep -f takes an empty pattern file as matching all.
missing=$(while read -r name; do grep -qxF "$name" $out/got.txt || echo "$name"; done <$out/want.txt)
[ -z "$missing" ] || echo "not read back: $missing"
check "every cache sent was read back" [ -z "$missing" ]

kill -TERM $sim
wait $sim
simulated=$?
cat <&3
check "the receiver saw no protocol violation" [ $simulated -eq 0 ]
exit $status
