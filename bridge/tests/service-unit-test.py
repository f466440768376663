#!/usr/bin/env python3
"""The systemd user units as installed: systemd-analyze finds them valid and rates the service's
exposure at 3.0 or less; then qxlinkd runs as the units would run it, its sockets handed over by
socket activation, inside a bubblewrap sandbox standing in for what the service unit takes away
(a read-only root and home, the approved-sites folder alone writable, no capabilities, its own
IPC and host name, umask 0077). There it must serve /status, refuse a site that is not approved,
attach a simulated receiver, add a waypoint and unattach for an approved one, upgrade over ::1
too, and exit by itself once idle.

What only a real user manager shows is not tried here: the system call filter and the address
families (seccomp), the device policy (a cgroup device program), ProtectKernel*, ProcSubset and
the memory and task limits.

Usage: service-unit-test.py QXLINKD TEST_RECEIVER SERVICE_UNIT_IN SOCKET_UNIT
Exit status 77 (skipped) without systemd-analyze or bwrap.
"""
import importlib.util
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("bridge_load", os.path.join(here, "..", "bench", "bridge-load.py"))
bridge_load = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bridge_load)
Page = bridge_load.Page


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status(port, origin):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET /status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n\r\n" % (port, origin)).encode())
        answer = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return answer.decode()
            answer += chunk


def check(condition, what):
    if not condition:
        print("FAILED: " + what)
        sys.exit(1)
    print("ok: " + what)


def main():
    qxlinkd, receiver, service_in, socket_unit = sys.argv[1:5]
    analyze, bwrap, activate = (shutil.which(p) for p in ("systemd-analyze", "bwrap", "systemd-socket-activate"))
    if not analyze or not bwrap or not activate:
        print("skipped: needs systemd-analyze, systemd-socket-activate and bwrap (scripts/setup-deps.sh installs them)")
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="qxbridge-unit-")
    try:
        units = os.path.join(work, "units")
        os.makedirs(units)
        with open(service_in) as source, open(os.path.join(units, "qxlinkd.service"), "w") as unit:
            unit.write(source.read().replace("@QXLINKD_INSTALLED@", os.path.abspath(qxlinkd)))
        shutil.copy(socket_unit, units)
        service, sock = os.path.join(units, "qxlinkd.service"), os.path.join(units, "qxlinkd.socket")
        verified = subprocess.run([analyze, "verify", service, sock], capture_output=True, text=True)
        check(verified.returncode == 0 and not verified.stderr.strip(), "systemd-analyze verify: " + verified.stderr.strip())
        rated = subprocess.run([analyze, "security", "--offline=yes", "--threshold=30", service],
                               capture_output=True, text=True)
        check(rated.returncode == 0, "systemd-analyze security: " + rated.stdout.strip().splitlines()[-1])

        bus = os.path.join(work, "bus")
        config = os.path.join(work, "config")
        os.makedirs(bus)
        os.makedirs(os.path.join(config, "vantrel-qx"), mode=0o700)
        os.chmod(work, 0o700)
        os.chmod(config, 0o700)
        sites = os.path.join(config, "vantrel-qx", "approved-sites")
        with open(sites, "w") as f:
            f.write(bridge_load.ORIGIN + "\n")
        os.chmod(sites, 0o600)
        plugged = subprocess.Popen([receiver, "receive", "--bus", bus, "--name", "sandboxed"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        plugged.stdout.readline()

        port = free_port()
        sandbox = [bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                   "--bind", os.path.join(config, "vantrel-qx"), os.path.join(config, "vantrel-qx"),
                   "--unshare-ipc", "--unshare-uts", "--cap-drop", "ALL", "--new-session", "--die-with-parent",
                   "--setenv", "XDG_CONFIG_HOME", config, "--setenv", "QX_VIRTUAL_BUS", bus]
        # The sockets are meant for the process that LISTEN_PID names: the one bwrap starts.
        inner = "umask 0077; LISTEN_PID=$$ exec '%s' --idle-exit 2" % os.path.abspath(qxlinkd)
        activated = subprocess.Popen([activate, "-l", "127.0.0.1:%d" % port, "-l", "[::1]:%d" % port] + sandbox +
                                     ["/bin/sh", "-c", inner], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        answer = ""
        while time.monotonic() < deadline and "200 OK" not in answer:
            try:
                answer = status(port, "https://other.example")
            except OSError:
                time.sleep(0.1)
        check('"approved":false' in answer and "model" not in answer, "/status for a site not approved")
        try:
            Page(port, "https://other.example")
            check(False, "a site not approved was upgraded")
        except ConnectionRefusedError as refused:
            check("403" in str(refused), "a site not approved is refused: " + str(refused))
        page = Page(port)
        page.call("AttachDevice")
        added = None
        page.sock.sendall(Page.frame('{"id":2,"method":"AddWaypoint","params":[47.25,8.5,"BOXED","",0]}'))
        while added is None or "result" not in added:
            added = page.receive()
            if added.get("state") == "finished":
                check(added.get("succeeded") is True, "an approved page adds a waypoint")
        check(page.call("GetErrorCount")["result"] == 0, "no error queued")
        page.call("UnattachDevice")
        page.close()
        over_ipv6 = Page(port, address="::1")
        check(over_ipv6.call("GetPluginVersion")["result"].startswith("1.0"), "an approved page over ::1")
        over_ipv6.close()
        try:
            code = activated.wait(20)
        except subprocess.TimeoutExpired:
            activated.kill()
            code = None
        check(code == 0, "exits by itself once idle (status %s): %s" % (code, activated.stderr.read().strip()))
        plugged.stdin.close()
        stored = json.loads(plugged.stdout.read())["stored"]
        check([bytes.fromhex(w["label"]).decode("latin-1") for w in stored] == ["BOXED"], "the receiver stored it")
        plugged.wait(20)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
