#!/usr/bin/env bash
# Proves the hidraw backend, discovery and the qxlink command against a real kernel's HID
# stack. This machine's kernel may lack uhid, so the test boots Debian's kernel under QEMU
# with an initramfs of its own: busybox, the hid, hid-generic and uhid modules, the test
# programs and the shared libraries they need. The VM runs each step in tests/vm/steps/ and
# prints its verdicts on the serial console, which this script reads.
#
# Usage: scripts/vm-test.sh [build-dir]       (default: build; configured if it is not yet)
# QX_VM_ACCEL=auto|kvm|tcg (default auto: KVM when it boots, else TCG).
# QX_VM_STEPS="10 20" runs only the steps whose names start with those prefixes.
# Exits non-zero when any step fails or the VM cannot be started.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=${1:-build}
accel=${QX_VM_ACCEL:-auto}
start=$(date +%s)

scripts/setup-deps.sh qemu-system-x86 linux-image-amd64 busybox-static

fail() {
    echo "vm-test: $*" >&2
    echo "vm-test: 0 passed, 1 failed"
    exit 1
}

# The newest installed Debian kernel whose modules include uhid.
kernel_version=""
for image in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
    version=${image#/boot/vmlinuz-}
    if ls /lib/modules/"$version"/kernel/drivers/hid/uhid.ko* >/dev/null 2>&1; then
        kernel_version=$version
        break
    fi
done
[ -n "$kernel_version" ] || fail "No installed kernel has the uhid module; install linux-image-amd64."
kernel=/boot/vmlinuz-$kernel_version
[ -r "$kernel" ] || fail "The kernel image $kernel cannot be read."

# Steps and the build targets they need ("# needs:" line); a step whose targets this build
# does not define is left out and named.
[ -f "$build_dir/build.ninja" ] || cmake -S . -B "$build_dir" -G Ninja -DQX_WERROR=ON
known_targets=$(ninja -C "$build_dir" -t targets all | sed -n 's/^\([^:]*\): .*/\1/p')
steps=()
targets=()
for step in tests/vm/steps/*.sh; do
    if [ -n "${QX_VM_STEPS:-}" ]; then
        chosen=""
        for prefix in $QX_VM_STEPS; do
            case $(basename "$step") in "$prefix"*) chosen=yes ;; esac
        done
        [ -n "$chosen" ] || continue
    fi
    needs=$(sed -n 's/^# needs: //p' "$step")
    missing=""
    for target in $needs; do
        grep -qx -- "$target" <<<"$known_targets" || missing="$missing $target"
    done
    if [ -n "$missing" ]; then
        echo "vm-test: step $(basename "$step" .sh) left out: this build has no$missing."
        continue
    fi
    steps+=("$step")
    targets+=($needs)
done
[ ${#steps[@]} -gt 0 ] || fail "No test step can be built."
cmake --build "$build_dir" --target "${targets[@]}"

work=$(mktemp -d /tmp/qx-vm.XXXXXX)
qemu_pid=""
cleanup() {
    [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
mkdir -p "$root"/{bin,modules,qx/bin,qx/lib,qx/steps,qx/data}

cp /bin/busybox "$root/bin/busybox"
for module in hid hid-generic uhid; do
    file=$(ls /lib/modules/"$kernel_version"/kernel/drivers/hid/"$module".ko* | head -n 1)
    case $file in
        *.ko) cp "$file" "$root/modules/$module.ko" ;;
        *.ko.xz) xz -dc "$file" >"$root/modules/$module.ko" ;;
        *.ko.zst) zstd -qdc "$file" >"$root/modules/$module.ko" ;;
        *) fail "The module file $file has an unknown format." ;;
    esac
done

# Each program, and every shared library it loads at the path the loader finds it at.
copy_with_libraries() {
    local program=$1
    cp "$program" "$root/qx/bin/"
    ldd "$program" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p' | sort -u |
        while read -r library; do
            case $library in
                /lib/* | /lib64/* | /usr/*)
                    mkdir -p "$root$(dirname "$library")"
                    cp -L "$library" "$root$library" ;;
                # The project's own libraries (found through the build tree's run path, which
                # may lie under /tmp, a fresh tmpfs in the VM).
                *) cp -L "$library" "$root/qx/lib/" ;;
            esac
        done
}
for target in $(printf '%s\n' "${targets[@]}" | sort -u); do
    program=$(find "$build_dir" -type f -name "$target" -perm -u+x | head -n 1)
    [ -n "$program" ] || fail "The program $target was not found in $build_dir."
    copy_with_libraries "$program"
done
# A step may have a host side (tests/vm/host/<step>.sh) that prepares what it needs and adds
# to qemu_args and vm_memory; a step whose host side fails is left out.
qemu_args=()
vm_memory=1024
kept=()
for step in "${steps[@]}"; do
    host_side=tests/vm/host/$(basename "$step")
    if [ -f "$host_side" ] && ! source "$host_side"; then
        echo "vm-test: step $(basename "$step" .sh) left out: its host side could not prepare it."
        continue
    fi
    kept+=("$step")
    cp "$step" "$root/qx/steps/"
done
steps=("${kept[@]}")
[ ${#steps[@]} -gt 0 ] || fail "No test step could be prepared."
cp tests/vm/data/* "$root/qx/data/" 2>/dev/null || true
[ -d tools/samples ] && cp tools/samples/*.gpx "$root/qx/data/" 2>/dev/null || true
cp tests/vm/vm-init.sh "$root/init"
chmod +x "$root/init" "$root/bin/busybox"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

log=$work/console.log
# Boots the VM in the background with the given accelerator; the console goes to $log. The
# whole run is bounded: a hung step shows as a missing summary.
boot() {
    : >"$log"
    timeout 900 qemu-system-x86_64 -accel "$1" -m "$vm_memory" -smp 2 -nographic -no-reboot -nic none \
        -kernel "$kernel" -initrd "$work/initrd.gz" "${qemu_args[@]}" \
        -append "console=ttyS0 quiet loglevel=3 panic=-1" >"$log" 2>&1 &
    qemu_pid=$!
}
# Waits (blocking on the growing log) until the VM's init announces itself or qemu ends.
booted_within() {
    timeout "$1" grep -q -m 1 QXVM-BOOTED < <(tail -n +1 -F --pid="$qemu_pid" "$log" 2>/dev/null)
}

used=""
if [ "$accel" = auto ] || [ "$accel" = kvm ]; then
    if [ -w /dev/kvm ]; then
        boot kvm
        # KVM can exist and still hang inside a sandbox; a booting guest shows up within seconds.
        if booted_within 15; then
            used=kvm
        else
            kill "$qemu_pid" 2>/dev/null || true
            wait "$qemu_pid" 2>/dev/null || true
            qemu_pid=""
            [ "$accel" = auto ] && echo "vm-test: KVM did not boot the VM; falling back to TCG."
        fi
    else
        echo "vm-test: /dev/kvm is not usable; using TCG."
    fi
    [ "$accel" = kvm ] && [ -z "$used" ] && fail "The VM could not be booted with KVM."
fi
if [ -z "$used" ]; then
    boot tcg
    booted_within 60 || { cat "$log"; fail "The VM could not be started: no sign of its init within 60 s under TCG."; }
    used=tcg
fi

wait "$qemu_pid" || true
qemu_pid=""

sed 's/\r$//' "$log"
summary=$(sed 's/\r$//' "$log" | grep '^QXVM-SUMMARY' | tail -n 1 || true)
seconds=$(( $(date +%s) - start ))
if [ -z "$summary" ]; then
    fail "The VM ($used) ended without a summary after $seconds s: a step hung or crashed."
fi
passed=$(sed -n 's/^QXVM-SUMMARY \([0-9]*\) passed, \([0-9]*\) failed.*/\1/p' <<<"$summary")
failed=$(sed -n 's/^QXVM-SUMMARY \([0-9]*\) passed, \([0-9]*\) failed.*/\2/p' <<<"$summary")
expected=$(( ${#steps[@]} + 1 ))
if [ $(( passed + failed )) -ne "$expected" ]; then
    failed=$(( failed + expected - passed - failed ))
    echo "vm-test: the VM reported fewer steps than were put in."
fi
echo "vm-test: the VM ($used, kernel $kernel_version) ran in $seconds s."
echo "vm-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
