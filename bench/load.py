#!/usr/bin/python3
"""Load and soak run of glyphd: 64 concurrent connections on "POST /ocr"
with 4 slots. After 500 warm-up requests the resident memory is read; the
run then goes on for at least 60 seconds and at least 5,000 more requests,
and the memory is read again. Both readings are taken at rest, after the
service has stood idle long enough to give its allocator's free memory back
(--rest seconds); the curve during the run is printed as well. Every answer
must be 200 and the process must live. Exit status 1 when a check fails.

    /usr/bin/python3 bench/load.py [--build build] [--connections 64]
"""
import argparse
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import Client, Service, rss_kib  # noqa: E402
from images import render  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def minor_faults(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def run(port, data, connections, stop_when):
    """Sends requests on `connections` connections until stop_when(count) is
    true; gives (count, statuses other than 200, errors)."""
    lock = threading.Lock()
    state = {"count": 0, "bad": [], "errors": []}

    def worker():
        c = Client(port)
        while True:
            with lock:
                if stop_when(state["count"]):
                    break
            try:
                status, body = c.post_image("/ocr", data)
            except Exception as e:  # noqa: BLE001 - any failure is a finding
                with lock:
                    state["errors"].append(repr(e))
                break  # the client retried once already; a dead service must not spin us
            with lock:
                state["count"] += 1
                if status != 200:
                    state["bad"].append((status, body[:200]))
        c.close()

    workers = [threading.Thread(target=worker) for _ in range(connections)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return state["count"], state["bad"], state["errors"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--warmup", type=int, default=500)
    ap.add_argument("--requests", type=int, default=5000)
    ap.add_argument("--seconds", type=float, default=60)
    # The daemon trims after two idle ticks of 5 s: at most 10 s of rest.
    ap.add_argument("--rest", type=float, default=12)
    args = ap.parse_args()
    binary = os.path.join(args.build, "bin", "glyphd")
    models = os.path.join(ROOT, "models")
    threads = max(1, os.cpu_count() // 4)

    with tempfile.TemporaryDirectory() as tmp:
        data = open(render(tmp)["short_line"], "rb").read()
    svc = Service(binary, models, OCR_MAX_INFLIGHT=4, OCR_THREADS=threads)
    ok = True
    try:
        n, bad, errors = run(svc.port, data, args.connections, lambda c: c >= args.warmup)
        time.sleep(args.rest)
        warm = rss_kib(svc.pid)
        faults = minor_faults(svc.pid)
        t = time.monotonic()
        deadline = t + args.seconds
        samples, sampling = [], threading.Event()

        def sample():  # the memory curve, to tell a trend from noise
            while not sampling.wait(10):
                samples.append(f"{time.monotonic() - t:.0f}s {rss_kib(svc.pid) / 1024:.1f}")

        sampler = threading.Thread(target=sample)
        sampler.start()
        n2, bad2, errors2 = run(svc.port, data, args.connections,
                                lambda c: c >= args.requests and time.monotonic() >= deadline)
        elapsed = time.monotonic() - t
        sampling.set()
        sampler.join()
        busy = rss_kib(svc.pid)
        faults = minor_faults(svc.pid) - faults
        time.sleep(args.rest)
        after = rss_kib(svc.pid)
        alive = svc.proc.poll() is None
        growth = (after - warm) / warm * 100
        print(f"connections {args.connections}, slots 4, OCR_THREADS {threads}; "
              f"{os.cpu_count()} cores, load average {load_average()}")
        print(f"warm-up: {n} requests; resident memory after warm-up {warm / 1024:.1f} MiB "
              f"(at rest for {args.rest:.0f} s)")
        print(f"run: {n2} requests in {elapsed:.1f} s ({n2 / elapsed:.1f}/s); "
              f"resident memory after {after / 1024:.1f} MiB ({growth:+.2f}%), "
              f"{busy / 1024:.1f} MiB as the last answers came; peak {rss_kib(svc.pid, 'VmHWM') / 1024:.1f} MiB")
        print("resident memory (MiB) during the run: " + ", ".join(samples))
        print(f"page faults during the run: {faults} ({faults / n2:.0f} a request)")
        print(f"non-200 answers: {len(bad) + len(bad2)}; client errors: {len(errors) + len(errors2)}; "
              f"process alive: {alive}")
        for item in (bad + bad2)[:5] + (errors + errors2)[:5]:
            print("  ", item)
        ok = alive and not (bad or bad2 or errors or errors2) and abs(growth) <= 5
    finally:
        svc.stop()
    print("load: ok" if ok else "load: FAILED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
