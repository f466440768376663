#!/usr/bin/env python3
"""qxlinkd under the loads one local process can put on it, on loopback only, each bounded:
connections trickling bytes after their answer, pages flooding calls without reading, idle
pages holding every place, and a crowd of pages coming and going behind one ending slowly.
Before, during and after the loads: the service's resident memory, threads and descriptors,
and how long an approved page's AttachDevice + AddWaypoint + UnattachDevice takes (median of
several rounds) or that it was refused.

Usage: python3 bridge-load.py QXLINKD TEST_RECEIVER [SECONDS_PER_LOAD]
"""
import base64
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ORIGIN = "https://caches.example"
OTHER_ORIGINS = ["https://site%d.example" % n for n in range(8)]


class Page:
    """A minimal WebSocket client, as a page's library is one."""

    def __init__(self, port, origin=ORIGIN, timeout=10, address="127.0.0.1"):
        self.sock = socket.create_connection((address, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        host = "[%s]" % address if ":" in address else address
        request = ("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n" % (host, port, key, origin))
        self.sock.sendall(request.encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the upgrade")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionRefusedError(head.split(b"\r\n")[0].decode())
        self.next_id = 0

    @staticmethod
    def frame(text, opcode=1):
        payload = text.encode() if isinstance(text, str) else text
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def receive(self):
        while True:
            first, second = self._read(2)
            n = second & 0x7F
            if n == 126:
                n = int.from_bytes(self._read(2), "big")
            elif n == 127:
                n = int.from_bytes(self._read(8), "big")
            payload = self._read(n)
            opcode = first & 0x0F
            if opcode == 9:
                self.sock.sendall(self.frame(payload, 10))
            elif opcode == 8:
                raise ConnectionError("closed by the service")
            elif opcode == 1:
                return json.loads(payload)

    def call(self, method, params=()):
        self.next_id += 1
        self.sock.sendall(self.frame(json.dumps({"id": self.next_id, "method": method, "params": list(params)})))
        while True:
            message = self.receive()
            if message.get("id") == self.next_id and ("result" in message or "error" in message):
                return message

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def process_figures(pid):
    with open("/proc/%d/status" % pid) as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return {"rss_mib": round(rss / 1024, 1), "threads": len(os.listdir("/proc/%d/task" % pid)),
            "fds": len(os.listdir("/proc/%d/fd" % pid))}


def round_trip(port, rounds=5):
    """Median seconds of AttachDevice + AddWaypoint + UnattachDevice, or the refusal."""
    times = []
    for n in range(rounds):
        try:
            start = time.monotonic()
            page = Page(port)
            page.call("AttachDevice")
            page.call("AddWaypoint", [47.25, 8.5, "LOAD%d" % n, "", 0])
            page.call("UnattachDevice")
            times.append(time.monotonic() - start)
            page.close()
        except (OSError, ConnectionError) as e:
            return "refused (%s)" % e
    return "%.3f s" % statistics.median(times)


def slow_drain(port, stop, count=64):
    def one():
        while not stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(("GET /status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode())
                while not stop.is_set():
                    time.sleep(0.5)
                    s.sendall(b"x")
            except OSError:
                pass
    return [threading.Thread(target=one, daemon=True) for _ in range(count)]


def reply_flood(port, stop, count=2):
    batch = b"".join(Page.frame(json.dumps({"id": 1, "method": "GetPluginVersion"})) for _ in range(1000))

    def one():
        while not stop.is_set():
            try:
                page = Page(port)
                page.sock.settimeout(1)
                while not stop.is_set():
                    page.sock.sendall(batch)  # never reading the answers
            except OSError:
                pass
    return [threading.Thread(target=one, daemon=True) for _ in range(count)]


def idle_pages(port, stop, count=64):
    def one(n):
        while not stop.is_set():
            try:
                page = Page(port, OTHER_ORIGINS[n % len(OTHER_ORIGINS)])
                page.sock.settimeout(1)
                while not stop.is_set():
                    try:
                        page.receive()  # answers pings, makes no call
                    except socket.timeout:
                        pass
            except (OSError, ConnectionError):
                time.sleep(0.1)
    return [threading.Thread(target=one, args=(n,), daemon=True) for n in range(count)]


def coming_and_going(port, stop, count=4):
    def slow():  # ends during an AttachDevice that finds nothing (the receiver is taken)
        while not stop.is_set():
            try:
                page = Page(port, OTHER_ORIGINS[0])
                page.sock.sendall(Page.frame(json.dumps({"id": 1, "method": "AttachDevice"})))
                page.close()
            except OSError:
                pass
            time.sleep(0.05)

    def quick():
        while not stop.is_set():
            try:
                Page(port, OTHER_ORIGINS[1 + threading.get_ident() % 7]).close()
            except (OSError, ConnectionError):
                time.sleep(0.01)
    return [threading.Thread(target=slow, daemon=True)] + [threading.Thread(target=quick, daemon=True) for _ in range(count)]


def main():
    qxlinkd, receiver = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 8
    work = tempfile.mkdtemp(prefix="qxbridge-load-")
    os.chmod(work, 0o700)
    bus = os.path.join(work, "bus")
    config = os.path.join(work, "config", "vantrel-qx")
    os.makedirs(bus)
    os.makedirs(config, mode=0o700)
    os.chmod(os.path.join(work, "config"), 0o700)
    with open(os.path.join(config, "approved-sites"), "w") as sites:
        sites.write("\n".join([ORIGIN] + OTHER_ORIGINS) + "\n")
    os.chmod(os.path.join(config, "approved-sites"), 0o600)
    env = dict(os.environ, QX_VIRTUAL_BUS=bus, XDG_CONFIG_HOME=os.path.join(work, "config"))
    plugged = subprocess.Popen([receiver, "receive", "--bus", bus, "--name", "load"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    plugged.stdout.readline()
    service = subprocess.Popen([qxlinkd, "--port", "0"], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    line = service.stdout.readline()
    port = int(line.split("127.0.0.1:")[1].split()[0].rstrip(";"))

    print("%-24s %8s %8s %5s  %s" % ("", "RSS MiB", "threads", "fds", "attach+add+unattach"))

    def report(label, during=None):
        figures = process_figures(service.pid)
        timing = round_trip(port) if during is None else during
        print("%-24s %8s %8s %5s  %s" % (label, figures["rss_mib"], figures["threads"], figures["fds"], timing),
              flush=True)
        return figures

    round_trip(port, 1)  # the first page loads what every later one shares
    start = report("idle")
    for name, load in [("slow drain x64", slow_drain), ("reply flood x2", reply_flood), ("idle pages x64", idle_pages),
                       ("coming and going", coming_and_going)]:
        stop = threading.Event()
        threads = load(port, stop)
        for t in threads:
            t.start()
        time.sleep(seconds / 2)
        timing = round_trip(port, 3)
        time.sleep(seconds / 2)
        report("during " + name, timing)
        stop.set()
        for t in threads:
            t.join(10)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        now = process_figures(service.pid)
        if now["threads"] <= start["threads"] and now["fds"] <= start["fds"]:
            break
        time.sleep(0.5)
    report("after, settled")
    service.terminate()
    service.wait(30)
    plugged.stdin.close()
    plugged.wait(30)
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
