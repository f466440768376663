#!/usr/bin/env bash
# Runs inside the fresh system that scripts/package-test.sh made, as root, with the built
# packages in /tmp/debs. Prints one verdict line per check and "N passed, N failed" at the end;
# exits non-zero when any check failed.
set -uo pipefail
export DEBIAN_FRONTEND=noninteractive
user=geocacher
passed=0
failed=0
log=/tmp/check.log

# check NAME COMMAND...: runs the command, its output kept for a failure.
check() {
    local name=$1
    shift
    if "$@" >"$log" 2>&1; then
        passed=$((passed + 1))
        echo "ok: $name"
    else
        failed=$((failed + 1))
        echo "FAILED: $name"
        sed 's/^/    /' "$log" | tail -n 40
    fi
}
as_user() { runuser -u "$user" -- env HOME="/home/$user" "$@"; }
finish() {
    echo "package-test: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

# Everything on this system but what changes by itself: the purge must bring it back exactly.
snapshot() {
    find / -xdev \( -path /proc -o -path /dev -o -path /sys -o -path /run -o -path /tmp \
        -o -path /var/tmp -o -path /var/cache -o -path /var/log -o -path /var/lib/apt \
        -o -path /var/lib/dpkg -o -path /root \) -prune -o -print | LC_ALL=C sort
}

# The tools the checks use, then the system as it is before the packages come.
apt-get update -q >/tmp/apt.log 2>&1 && apt-get install -y -q --no-install-recommends \
    systemd man-db g++ pkg-config cmake make >>/tmp/apt.log 2>&1 ||
    { cat /tmp/apt.log; echo "package-test: the test tools could not be installed."; exit 1; }
useradd --create-home "$user"
snapshot >/tmp/before

cd /tmp/debs
check "apt-get install ./*.deb, dependencies from the archive" \
    apt-get install -y -q --no-install-recommends ./*.deb
# Nothing else can be checked without them.
for package in qxlink libdmgantry1 libdmgantry-dev; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || finish
done

# ---- the application ----
check "qxlink demo as $user" sh -c "runuser -u $user -- env HOME=/home/$user qxlink demo | tee /tmp/demo.out &&
    grep -q '^GC8VQ1A ' /tmp/demo.out"
check "qxlinkd --help as $user" sh -c "runuser -u $user -- qxlinkd --help | grep -q '^Usage: qxlinkd'"
check "qxlinkd --version names the package version" \
    sh -c 'runuser -u '"$user"' -- qxlinkd --version | grep -qx "qxlinkd $(dpkg-query -W -f="\${Version}" qxlink)"'

# start_simulator BUS: plugs the packaged simulator into BUS as the user; returns once it says
# it is plugged in (at most 10 s), its process id in $simulator (setpriv execs it, so that the
# signal reaches the simulator itself).
start_simulator() {
    local bus=$1 line=""
    as_user mkdir -p "$bus"
    rm -f /tmp/sim.fifo && mkfifo /tmp/sim.fifo
    setpriv --reuid="$user" --regid="$user" --init-groups env HOME="/home/$user" \
        qx-receiver-sim --bus "$bus" >/tmp/sim.fifo 2>/tmp/sim.err &
    simulator=$!
    exec 3</tmp/sim.fifo
    read -r -t 10 line <&3 || true
    echo "$line"
    cat <&3 >/tmp/sim.out &
    simulator_output=$!
    exec 3<&-
    case $line in *"plugged in at $bus/"*) return 0 ;; esac
    kill "$simulator"
    return 1
}
# Unplugs it; /tmp/sim.out then holds what it stored.
stop_simulator() { kill -TERM "$simulator" && wait "$simulator" && wait "$simulator_output"; }

# qxlink sending the packaged sample to the packaged simulator: what qxlink reports as sent is
# what the receiver stored, item by item.
send_to_packaged_simulator() {
    start_simulator /tmp/bus || return 1
    as_user env QX_VIRTUAL_BUS=/tmp/bus qxlink send /usr/share/qxlink/samples/sample-caches.gpx >/tmp/send.out 2>&1
    local sent=$?
    stop_simulator || return 1
    cat /tmp/send.out
    [ "$sent" -eq 0 ] || return 1
    sed -n 's/^sent [a-z]* \([^ ]*\) (.*/\1/p' /tmp/send.out | LC_ALL=C sort >/tmp/sent
    sed -n 's/^  \([^ ]*\) .* symbol .*/\1/p' /tmp/sim.out | LC_ALL=C sort >/tmp/stored
    [ -s /tmp/sent ] && diff /tmp/sent /tmp/stored
}
check "qxlink send to the packaged qx-receiver-sim: sent = stored" send_to_packaged_simulator

# The one rule the package installs, for the receivers' ids; uaccess becomes an ACL in
# 73-seat-late.rules, so the rule's name must sort before that.
udev_rule() {
    local rule
    rule=$(dpkg -L qxlink | grep '^/usr/lib/udev/rules\.d/.*\.rules$')
    echo "$rule"
    [ "$(echo "$rule" | wc -l)" -eq 1 ] && [ -f "$rule" ] || return 1
    grep -qx 'SUBSYSTEM=="hidraw", KERNELS=="\*:2E4C:0A51\.\*", TAG+="uaccess"' "$rule" || return 1
    [ "$(printf '%s\n' "$(basename "$rule")" 73-seat-late.rules | LC_ALL=C sort | head -n 1)" != 73-seat-late.rules ]
}
check "the udev rule lets the seat's user open QX receivers" udev_rule

# As the user's own manager would load them; verify only warns of an unknown key, so any word
# from it fails the check.
verify_user_units() {
    local runtime=/tmp/runtime-$user output
    install -d -m 700 -o "$user" -g "$user" "$runtime"
    output=$(as_user env XDG_RUNTIME_DIR="$runtime" systemd-analyze --user verify \
        /usr/lib/systemd/user/qxlinkd.socket /usr/lib/systemd/user/qxlinkd.service 2>&1)
    local status=$?
    echo "$output"
    [ "$status" -eq 0 ] && [ -z "$output" ]
}
check "the user units verify" verify_user_units
check "the socket listens on both loopback addresses and starts /usr/bin/qxlinkd" sh -c '
    grep -qx "ListenStream=127.0.0.1:48621" /usr/lib/systemd/user/qxlinkd.socket &&
    grep -qx "ListenStream=\[::1\]:48621" /usr/lib/systemd/user/qxlinkd.socket &&
    grep -q "^ExecStart=/usr/bin/qxlinkd " /usr/lib/systemd/user/qxlinkd.service'
check "the socket is enabled for every user" \
    test "$(readlink /etc/systemd/user/sockets.target.wants/qxlinkd.socket)" = /usr/lib/systemd/user/qxlinkd.socket

man_pages() {
    local program status=0
    for program in $(dpkg -L qxlink | grep '^/usr/bin/'); do
        program=$(basename "$program")
        if ! man -w "$program" >/dev/null; then echo "$program has no man page"; status=1; continue; fi
        # groff's warnings go to standard error; a page that renders cleanly writes none.
        if [ -n "$(MANWIDTH=80 man --warnings "$program" 2>&1 >/dev/null)" ]; then
            MANWIDTH=80 man --warnings "$program" 2>&1 >/dev/null
            status=1
        fi
    done
    return $status
}
check "every program has a man page that renders without warnings" man_pages

# ---- the library for other programs ----
cat >/tmp/client.cpp <<'EOF'
// Calls the device library's only export and finds the simulated receiver on the virtual bus.
#include <dmGantry/dmGantry.h>
#include <iostream>

class Arrivals : public dmGantry::DeviceLifecycleObserver {
public:
    int count = 0;
    void DeviceArrived(boost::shared_ptr<dmGantry::Device>) override { ++count; }
    void DeviceReady(boost::shared_ptr<dmGantry::Device>) override {}
    void DeviceFailed(boost::shared_ptr<dmGantry::Device>) override {}
    void DeviceRemoved(boost::shared_ptr<dmGantry::Device>) override {}
};

int main() {
    Arrivals arrivals;
    boost::shared_ptr<dmGantry::DeviceManager> manager =
        dmGantry::DeviceManagerFactory::CreateDeviceManager(&arrivals);
    manager->StartMonitoring();
    const bool monitoring = manager->IsMonitoring();
    manager->StopMonitoring();
    manager->RemoveObserver(&arrivals);
    std::cout << "monitoring " << monitoring << ", receivers arrived " << arrivals.count << "\n";
    return monitoring ? 0 : 1;
}
EOF
cat >/tmp/CMakeLists.txt <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(client LANGUAGES CXX)
find_package(dmGantry 1 REQUIRED)
add_executable(client client.cpp)
target_link_libraries(client PRIVATE dmGantry::dmGantry)
EOF
chmod 644 /tmp/client.cpp /tmp/CMakeLists.txt

check "every public header compiles on its own" sh -c '
    for header in /usr/include/dmGantry/*.h; do
        echo "#include <dmGantry/$(basename "$header")>" |
            g++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only $(pkg-config --cflags dmGantry) -x c++ - ||
            { echo "$header does not compile alone"; exit 1; }
    done'
# A client finds the simulated receiver through the library, built once with pkg-config and
# once with the CMake package configuration.
run_client() {
    start_simulator /tmp/client-bus || return 1
    as_user env QX_VIRTUAL_BUS=/tmp/client-bus "$1" >/tmp/client.out 2>&1
    local status=$?
    stop_simulator || return 1
    cat /tmp/client.out
    [ "$status" -eq 0 ] && grep -qx "monitoring 1, receivers arrived 1" /tmp/client.out
}
check "pkg-config --cflags --libs dmGantry" pkg-config --cflags --libs dmGantry
check "a client built with pkg-config links the library and finds a receiver" sh -c '
    g++ -std=c++17 -o /tmp/client-pc /tmp/client.cpp $(pkg-config --cflags --libs dmGantry)'
check "  ... and runs" run_client /tmp/client-pc
check "a client built with find_package(dmGantry)" sh -c '
    cmake -S /tmp -B /tmp/client-build -G "Unix Makefiles" >/dev/null && cmake --build /tmp/client-build'
check "  ... and runs" run_client /tmp/client-build/client
check "the library exports only the factory" sh -c '
    nm -D --defined-only -C /usr/lib/*/libdmGantry.so.1 | sed "s/^[0-9a-f]* [A-Za-z] //" >/tmp/exports
    cat /tmp/exports
    [ "$(cat /tmp/exports)" = "dmGantry::DeviceManagerFactory::CreateDeviceManager(dmGantry::DeviceLifecycleObserver*)" ]'
check "the programs carry no run path" sh -c '
    ! readelf -d /usr/bin/qx* /usr/lib/*/libdmGantry.so.1 /usr/lib/*/libqxMessageWindows.so.1 | grep -E "RPATH|RUNPATH"'

# ---- removal ----
check "apt-get purge, then autoremove of the dependencies" sh -c '
    apt-get purge -y -q qxlink libdmgantry1 libdmgantry-dev && apt-get autoremove --purge -y -q'
compare_with_before() { snapshot >/tmp/after && diff /tmp/before /tmp/after; }
check "nothing of the packages is left" compare_with_before
# The package cache is kept for the next run; what the archive no longer has goes.
apt-get autoclean -q >/dev/null 2>&1
finish
