# needs: qx-receiver-uhid
# The Windows build under wine, through wine's own HID bus, against a uhid receiver: wine's
# HID bus reads the receiver's /dev/hidraw node, and the Windows backend (SetupAPI, the HID
# class library, overlapped reads and writes) and the device-change window see it as Windows
# would. Prepared on the host by tests/vm/host/40-wine-hid.sh.
out=/tmp/wine-hid
mkdir -p $out
status=0
check() {
    what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; status=1; fi
}

. /qx/wine.env
for module in $(cat /qx/wine-modules.list); do
    insmod /modules/$module.ko || echo "insmod $module failed"
done
mkdir -p /usr /win /wineprefix /dev/shm /dev/input
mount -t tmpfs tmpfs /dev/shm
mount -t 9p -o trans=virtio,version=9p2000.L,cache=loose,ro hostusr /usr &&
    mount -t 9p -o trans=virtio,version=9p2000.L,cache=loose,ro win /win &&
    mount -t 9p -o trans=virtio,version=9p2000.L,cache=mmap wineprefix /wineprefix || {
    echo "FAILED: the host's wine, programs or prefix could not be mounted over 9p."
    exit 1
}
export WINEPREFIX=/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
export LD_LIBRARY_PATH=$LD_LIBRARY_PATH:/usr/lib/x86_64-linux-gnu
wine() { "$WINE64" "$@"; }
# One wineserver for the whole step: wine's services (the HID bus, plug and play) then stay up
# between the programs. Device events during their start-up can be lost (plug and play is not
# answering yet: "Failed to send event, exception 0x6ba"), so receivers are plugged in first.
"$WINESERVER" -p

# Plugs a receiver in; its "Plugged in ... as /dev/hidrawN." line is read from the fifo.
plug() {
    rm -f $out/sim.fifo
    mkfifo $out/sim.fifo
    qx-receiver-uhid --serial QXVM4001 >$out/sim.fifo 2>&1 &
    sim=$!
    exec 3<$out/sim.fifo
    if ! read -t 20 line <&3; then
        echo "FAILED: the uhid receiver did not report that it was plugged in."
        return 1
    fi
    echo "$line"
}
unplug() {
    kill -TERM $sim
    wait $sim
    unplugged=$?
    cat <&3
    exec 3<&-
    check "the receiver saw no protocol violation" [ $unplugged -eq 0 ]
}

# Reads the program's output from fd 4 until a line equal to $1, at most $2 seconds a line.
# Windows programs end their lines with CR LF.
cr=$(printf '\r')
await() {
    while read -r -t "$2" line <&4; do
        line=${line%$cr}
        echo "$line"
        [ "$line" = "$1" ] && return 0
    done
    return 1
}

# 1. The receiver is plugged in first; then wine starts, and its HID bus has to list it.
plug || status=1
rm -f $out/watch.fifo
mkfifo $out/watch.fifo
started=$(date +%s)
wine /win/qx-wine-hid-check.exe arrival >$out/watch.fifo 2>$out/watch.err &
watch=$!
exec 4<$out/watch.fifo
tr -d '\r' <&4
wait $watch
watched=$?
echo "listed after $(( $(date +%s) - started )) s"
check "wine's HID bus lists the receiver" [ $watched -eq 0 ]
exec 4<&-

# 2. qxlink.exe list, send and receive, with the receiver plugged in since before wine started.
if [ -f /win/qxlink.exe ]; then
    # Bounded, so that a hang fails this check instead of the whole VM's time.
    timeout 120 "$WINE64" /win/qxlink.exe list >$out/list.txt 2>&1
    echo "list exited with $?"
    cat $out/list.txt
    check "list shows the receiver's instance id" grep -q '^HID\\VID_....&PID_....\\' $out/list.txt
    check "list shows its interface path" grep -qi 'path: *\\\\?\\hid#vid_' $out/list.txt
    check "list shows its serial number" grep -q 'serial: *QXVM4001' $out/list.txt
    check "list shows it identified" grep -q 'model: *QX 320' $out/list.txt

    timeout 300 "$WINE64" /win/qxlink.exe send 'Z:\qx\data\sample-caches.gpx' >$out/send.txt 2>&1
    sent=$?
    cat $out/send.txt
    check "send succeeded" [ $sent -eq 0 ]

    timeout 300 "$WINE64" /win/qxlink.exe receive -o 'Z:\tmp\wine-hid\back.gpx' >$out/receive.txt 2>&1
    received=$?
    cat $out/receive.txt
    check "receive succeeded" [ $received -eq 0 ]
    grep -o '<name>GC[0-9A-Z]*</name>' /qx/data/sample-caches.gpx | sort -u >$out/want.txt
    grep -o '<name>GC[0-9A-Z]*</name>' $out/back.gpx 2>/dev/null | sort -u >$out/got.txt
    echo "caches sent: $(wc -l <$out/want.txt), read back: $(wc -l <$out/got.txt)"
    check "the sample file has caches" [ -s $out/want.txt ]
    missing=$(while read -r name; do grep -qxF "$name" $out/got.txt || echo "$name"; done <$out/want.txt)
    [ -z "$missing" ] || echo "not read back: $missing"
    check "every cache sent was read back" [ -z "$missing" ]
else
    echo "not run: qxlink.exe list, send and receive (this Windows build has no qxlink.exe)"
fi

# 3. The receiver present: found, opened, identified through the device library; then unplugged.
rm -f $out/life.fifo
mkfifo $out/life.fifo
wine /win/qx-wine-hid-check.exe lifecycle >$out/life.fifo 2>$out/life.err &
life=$!
exec 4<$out/life.fifo
await "unplug now" 70
unplug
tr -d '\r' <&4
wait $life
lived=$?
[ $lived -eq 0 ] || { echo "lifecycle check exited with $lived:"; grep -v -E 'Fontconfig|^StrataParser' $out/life.err | tail -40; }
check "discovery, identification and removal through wine's HID bus" [ $lived -eq 0 ]
exec 4<&-

# 4. Hot-plug while wine runs, reported and not checked: wine 8.0's HID bus, watching /dev
# with inotify, adds the new node on IN_CREATE, then treats the IN_ATTRIB that follows at once
# (the kernel setting the node's owner and mode) as remove-and-add; the add is refused as a
# duplicate while the removal is still queued, and the removal then takes the device away.
# Whether a pass catches the receiver in between is a race.
rm -f $out/watch.fifo
mkfifo $out/watch.fifo
wine /win/qx-wine-hid-check.exe arrival 15 >$out/watch.fifo 2>$out/watch.err &
watch=$!
exec 4<$out/watch.fifo
if await watching 60; then
    plug || status=1
    tr -d '\r' <&4 | sed 's/^/hot-plug: /'
fi
wait $watch
hotplugged=$?
echo "finding: a receiver plugged in while wine ran was $([ $hotplugged -eq 0 ] || echo "not ")listed after device-change broadcasts"
exec 4<&-
unplug

"$WINESERVER" -k 2>/dev/null
exit $status
