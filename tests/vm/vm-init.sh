#!/bin/busybox sh
# /init of the test VM: mounts the kernel's file systems, loads the HID modules, runs each
# test step and prints one verdict line per step and a summary that scripts/vm-test.sh reads
# from the serial console. Then powers the VM off.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /tmp /run
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
echo "QXVM-BOOTED $(uname -r)"

export PATH=/qx/bin:/bin
export LD_LIBRARY_PATH=/qx/lib
export HOME=/tmp
passed=0
failed=0

verdict() {
    if [ "$2" -eq 0 ]; then
        echo "QXVM-STEP $1 PASS"
        passed=$((passed + 1))
    else
        echo "QXVM-STEP $1 FAIL (exit $2)"
        failed=$((failed + 1))
    fi
}

modules_ok=0
for module in hid hid-generic uhid; do
    insmod /modules/$module.ko || modules_ok=1
done
[ -c /dev/uhid ] || modules_ok=1
verdict modules $modules_ok

for step in /qx/steps/*.sh; do
    [ -e "$step" ] || continue
    name=$(basename "$step" .sh)
    echo "QXVM-RUN $name"
    sh "$step"
    verdict "$name" $?
done

echo "QXVM-SUMMARY $passed passed, $failed failed"
sync
poweroff -f
