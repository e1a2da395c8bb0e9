#!/usr/bin/env python3
"""Load and flood checks against a running application, by hand.

Start the application first, for example in development mode so that the
live-reload stream is there to hold open:

    build/src/spindrake -no-tray -no-browser -port 0 -dev -spawn-engine \
        -engine-bin build/tools/engine_standin/spin-drake-engine

then, with the port from its banner and its process id:

    bench/http_flood/flood.py threads   --port P --pid PID
    bench/http_flood/flood.py slowloris --port P
    bench/http_flood/flood.py headers   --port P --pid PID

threads:   the server's thread count before, during and after 100 open event
           streams plus 200 clients (wrk) sending ordinary requests.
slowloris: 1,100 connections sending their headers one byte a second, and the
           time ordinary requests take meanwhile.
headers:   one request with 50,000 header lines of 8 KB, and the server's
           memory before and after.
Uses only the Python standard library and wrk (scripts/setup installs it).
"""

import argparse
import selectors
import socket
import statistics
import subprocess
import threading
import time


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1


def get(port, path, timeout=30.0):
    """One GET on a fresh connection: (status or None, seconds)."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else None
    except OSError:
        status = None
    return status, time.monotonic() - start


def open_streams(port, path, n):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n".encode())
        socks.append(s)
    # Every stream has answered with its header before it counts as open.
    for s in socks:
        s.recv(4096)
    return socks


def cmd_threads(a):
    base = threads_of(a.pid)
    print(f"threads before: {base}")
    streams = open_streams(a.port, a.stream_path, a.streams)
    print(f"threads with {a.streams} open streams: {threads_of(a.pid)}")
    peak = [0]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], threads_of(a.pid))
            time.sleep(0.1)

    t = threading.Thread(target=sample)
    t.start()
    out = subprocess.run(["wrk", "-t", "4", "-c", str(a.clients), "-d", f"{a.seconds}s",
                          f"http://127.0.0.1:{a.port}{a.path}"], capture_output=True, text=True)
    stop.set()
    t.join()
    lines = [l for l in out.stdout.splitlines() if "Requests/sec" in l or "Non-2xx" in l or "errors" in l]
    print("wrk:", "; ".join(l.strip() for l in lines))
    print(f"threads at peak: {peak[0]}")
    for s in streams:
        s.close()
    waited = 0
    for at in (1, 5, 15):
        time.sleep(at - waited)
        waited = at
        print(f"threads {at} s after load: {threads_of(a.pid)}")


def cmd_slowloris(a):
    sel = selectors.DefaultSelector()
    socks = []
    refused = 0
    for _ in range(a.connections):
        try:
            s = socket.create_connection(("127.0.0.1", a.port), timeout=5)
        except OSError:
            refused += 1
            continue
        s.setblocking(False)
        socks.append(s)
    print(f"opened {len(socks)} slow connections ({refused} refused)")
    head = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: "
    pos = [0] * len(socks)
    closed = [False] * len(socks)
    stop = threading.Event()

    def drip():
        while not stop.is_set():
            for i, s in enumerate(socks):
                if closed[i]:
                    continue
                b = head[pos[i]:pos[i] + 1] if pos[i] < len(head) else b"a"
                try:
                    s.send(b)
                    pos[i] += 1
                except OSError:
                    closed[i] = True
            time.sleep(1.0)

    t = threading.Thread(target=drip)
    t.start()
    times, failures = [], 0
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        status, took = get(a.port, a.path, timeout=30)
        if status is None:
            failures += 1
        times.append(took)
        time.sleep(0.5)
    stop.set()
    t.join()
    print(f"slow connections closed by the server: {sum(closed)} of {len(socks)}")
    print(f"ordinary requests: {len(times)}, failed: {failures}, "
          f"median {statistics.median(times) * 1000:.0f} ms, max {max(times) * 1000:.0f} ms")
    for s in socks:
        s.close()


def cmd_headers(a):
    before = rss_mb(a.pid)
    line = b"X-Fill: " + b"a" * 8000 + b"\r\n"
    status = None
    sent = 0
    try:
        with socket.create_connection(("127.0.0.1", a.port), timeout=30) as s:
            s.sendall(b"GET /api/version HTTP/1.1\r\nHost: localhost\r\n")
            for _ in range(a.lines):
                s.sendall(line)
                sent += 1
            s.sendall(b"\r\n")
            data = s.recv(4096)
            if data.startswith(b"HTTP/"):
                status = int(data.split(b" ", 2)[1])
    except OSError as e:
        print(f"connection ended after {sent} header lines: {e}")
        try:
            data = s.recv(4096)
            if data.startswith(b"HTTP/"):
                status = int(data.split(b" ", 2)[1])
        except OSError:
            pass
    time.sleep(1)
    print(f"status: {status}; header lines sent: {sent}; "
          f"memory before {before:.0f} MB, after {rss_mb(a.pid):.0f} MB")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=["threads", "slowloris", "headers"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int)
    p.add_argument("--path", default="/api/version", help="the ordinary request")
    p.add_argument("--stream-path", default="/dev/live-reload", help="the event stream to hold open")
    p.add_argument("--streams", type=int, default=100)
    p.add_argument("--clients", type=int, default=200)
    p.add_argument("--connections", type=int, default=1100)
    p.add_argument("--seconds", type=int, default=20)
    p.add_argument("--lines", type=int, default=50000)
    a = p.parse_args()
    if a.mode in ("threads", "headers") and not a.pid:
        p.error("--pid is needed")
    {"threads": cmd_threads, "slowloris": cmd_slowloris, "headers": cmd_headers}[a.mode](a)


if __name__ == "__main__":
    main()
