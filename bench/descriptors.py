#!/usr/bin/python3
"""glyphd with every descriptor taken: the daemon's limit on open files is
lowered to --limit with prlimit, --silent connections that never send a
byte are opened (more than the daemon can hold, the rest wait in the listen
queue), and then normal requests ("GET /" on fresh connections) are timed
while the daemon's CPU use is sampled, during them and over the following
seconds. Exit status 1 when a request is not answered 200 within --wait
seconds.

    /usr/bin/python3 bench/descriptors.py [--build build] [--limit 5000] [--silent 7000]
"""
import argparse
import http.client
import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import Service  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--limit", type=int, default=5000)
    parser.add_argument("--silent", type=int, default=7000)
    parser.add_argument("--requests", type=int, default=5)
    parser.add_argument("--wait", type=float, default=120)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.silent + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.silent + 100), hard))
    with open("/proc/loadavg") as f:
        print("load average:", " ".join(f.read().split()[:3]))

    service = Service(os.path.join(args.build, "bin", "glyphd"), os.path.join(ROOT, "models"),
                      OCR_READ_TIMEOUT="60s")
    ok = True
    silent = []
    try:
        resource.prlimit(service.pid, resource.RLIMIT_NOFILE, (args.limit, args.limit))
        for _ in range(args.silent):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", service.port))
            except BlockingIOError:
                pass
            silent.append(s)
        time.sleep(1)
        print(f"{args.silent} silent connections, limit {args.limit}: "
              f"the daemon holds {open_descriptors(service.pid)} descriptors")
        for i in range(args.requests):
            cpu0, t0 = cpu_seconds(service.pid), time.monotonic()
            try:
                conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=args.wait)
                conn.request("GET", "/")
                status = conn.getresponse().status
                conn.close()
            except OSError as e:
                status = f"no answer ({e})"
            elapsed, cpu = time.monotonic() - t0, cpu_seconds(service.pid) - cpu0
            print(f"request {i + 1}: {status} after {elapsed:.3f} s, daemon CPU {cpu:.2f} s")
            ok = ok and status == 200
        cpu0 = cpu_seconds(service.pid)
        time.sleep(3)
        print(f"daemon CPU over the next 3 s, still exhausted: {(cpu_seconds(service.pid) - cpu0) / 3:.2f} cores")
    finally:
        for s in silent:
            s.close()
        service.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
