#!/usr/bin/python3
"""Memory of a mixed sequence through one or more glyphd binaries: the
benchmark's document pages, the photo and the hostile strips (65535 x 1500
and 1500 x 65535 PNG) sent in a loop by --slots clients (2) to a daemon with
as many slots, for --seconds each. Prints, per binary, the requests served,
the peak resident memory (VmHWM), the resident memory at rest --rest seconds
after the last answer, and the daemon's minor page faults. With --trickle,
one client then sends the short line every 2 s for that many seconds after
the burst, and a second table gives the resident memory every 10 s of the
trickle and every 5 s of the rest after it. The binaries run one after the
other. A watchdog stops a daemon that passes --cap-mib (the machine is
shared). Markdown on stdout.

    /usr/bin/python3 bench/mixed.py BINARY [BINARY ...] [--seconds 300] [--slots 2] [--trickle 30]
"""
import argparse
import itertools
import math
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import Client, Service, rss_kib  # noqa: E402
from huge_shapes import Watchdog, load_average, png  # noqa: E402
from images import render  # noqa: E402
from load import minor_faults  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRICKLE_EVERY = 2  # seconds between the trickle's requests


def sequence(folder):
    """(name, bytes) in the order the clients send them."""
    images = render(folder)
    docs = [(name, open(images[name], "rb").read())
            for name in ("a4_english", "chinese_page", "short_line", "photo_4000x3000")]
    strips = [("65535x1500", png(65535, 1500, "grey")), ("1500x65535", png(1500, 65535, "ladder"))]
    return docs + strips[:1] + docs + strips[1:]


def trickle(svc, data, seconds, rest, failed):
    """One small request every TRICKLE_EVERY seconds for `seconds`, then
    none; the resident memory MiB at each 10 s of the trickle (0 first) and
    each 5 s of the rest after its last answer."""
    c = Client(svc.port, timeout=900)
    start, samples = time.monotonic(), []
    for at in itertools.count(0, TRICKLE_EVERY):
        time.sleep(max(0.0, start + at - time.monotonic()))
        if at % 10 == 0:
            samples.append(rss_kib(svc.pid) / 1024)
        if at >= seconds:
            break
        status, body = c.post_image("/ocr", data)
        last = time.monotonic()
        if status != 200:
            failed.append(("short_line", status, body[:120]))
    c.close()
    idle = []
    for s in range(5, int(rest) + 1, 5):
        time.sleep(max(0.0, last + s - time.monotonic()))
        idle.append(rss_kib(svc.pid) / 1024)
    return samples, idle


def run(binary, models, items, seconds, rest, slots, trickle_seconds, cap_kib):
    svc = Service(binary, models, OCR_MAX_INFLIGHT=slots)
    watchdog = Watchdog(svc, cap_kib)
    lock = threading.Lock()
    served, failed = [0], []
    deadline = time.monotonic() + seconds

    def client(offset):
        c = Client(svc.port, timeout=900)
        for name, data in itertools.islice(itertools.cycle(items), offset, None):
            if time.monotonic() > deadline or watchdog.over:
                break
            try:
                status, body = c.post_image("/ocr", data)
            except OSError as e:
                status, body = f"failed ({e.__class__.__name__})", b""
            with lock:
                served[0] += 1
                if status != 200:
                    failed.append((name, status, body[:120]))
        c.close()

    try:
        faults = minor_faults(svc.pid)
        threads = [threading.Thread(target=client, args=(i * len(items) // slots,)) for i in range(slots)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if watchdog.over:
            return served[0], failed, watchdog.over[0] / 1024, float("nan"), 0, None
        faults = minor_faults(svc.pid) - faults
        peak = rss_kib(svc.pid, "VmHWM") / 1024
        if trickle_seconds:
            small = next(data for name, data in items if name == "short_line")
            samples = trickle(svc, small, trickle_seconds, rest, failed)
            return served[0], failed, peak, rss_kib(svc.pid) / 1024, faults, samples
        time.sleep(rest)
        return served[0], failed, peak, rss_kib(svc.pid) / 1024, faults, None
    finally:
        watchdog.stop()
        svc.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--models", default=os.path.join(ROOT, "models"))
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--rest", type=float, default=15)
    ap.add_argument("--slots", type=int, default=2, help="OCR_MAX_INFLIGHT, and as many clients")
    ap.add_argument("--trickle", type=float, default=0,
                    help=f"seconds of one short line every {TRICKLE_EVERY} s after the burst")
    ap.add_argument("--cap-mib", type=int, default=8192)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        items = sequence(tmp)
        print(f"load average at the start: {load_average()}\n")
        print(f"{args.slots} slots, {args.slots} clients\n")
        print("| binary | requests | not 200 | peak RSS MiB | at rest MiB | minor faults per request |")
        print("|---|---|---|---|---|---|")
        trickles = []
        for binary in args.binaries:
            served, failed, peak, rest, faults, samples = run(
                os.path.abspath(binary), args.models, items, args.seconds, args.rest, args.slots,
                args.trickle, args.cap_mib * 1024)
            shown = f"stopped over {args.cap_mib} MiB" if math.isnan(rest) else f"{rest:.1f}"
            print(f"| {binary} | {served} | {len(failed)} | {peak:.0f} | {shown} | "
                  f"{faults / max(served, 1):,.0f} |", flush=True)
            for f in failed[:3]:
                print(f"    {f}")
            if samples:
                trickles.append((binary, samples))
        if trickles:
            during, after = trickles[0][1]
            print(f"\nResident memory MiB after the burst, a short line every {TRICKLE_EVERY} s, then none:\n")
            print("| binary | " + " | ".join(f"trickle {10 * i} s" for i in range(len(during)))
                  + " | " + " | ".join(f"idle {5 * (i + 1)} s" for i in range(len(after))) + " |")
            print("|---|" + "---|" * (len(during) + len(after)))
            for binary, (during, after) in trickles:
                print(f"| {binary} | " + " | ".join(f"{m:.0f}" for m in during + after) + " |")
        print(f"\nload average at the end: {load_average()}")


if __name__ == "__main__":
    main()
