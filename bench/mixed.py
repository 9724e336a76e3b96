#!/usr/bin/python3
"""Memory of a mixed sequence through one or more glyphd binaries: the
benchmark's document pages, the photo and the hostile strips (65535 x 1500
and 1500 x 65535 PNG) sent in a loop by 2 clients to a daemon with 2 slots,
for --seconds each. Prints, per binary, the requests served, the peak
resident memory (VmHWM), the resident memory at rest --rest seconds after
the last answer, and the daemon's minor page faults. The binaries run one
after the other. Markdown on stdout.

    /usr/bin/python3 bench/mixed.py BINARY [BINARY ...] [--seconds 300]
"""
import argparse
import itertools
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import Client, Service, rss_kib  # noqa: E402
from huge_shapes import load_average, png  # noqa: E402
from images import render  # noqa: E402
from load import minor_faults  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sequence(folder):
    """(name, bytes) in the order the clients send them."""
    images = render(folder)
    docs = [(name, open(images[name], "rb").read())
            for name in ("a4_english", "chinese_page", "short_line", "photo_4000x3000")]
    strips = [("65535x1500", png(65535, 1500, "grey")), ("1500x65535", png(1500, 65535, "ladder"))]
    return docs + strips[:1] + docs + strips[1:]


def run(binary, models, items, seconds, rest):
    svc = Service(binary, models, OCR_MAX_INFLIGHT=2)
    lock = threading.Lock()
    served, failed = [0], []
    deadline = time.monotonic() + seconds

    def client(offset):
        c = Client(svc.port, timeout=900)
        for name, data in itertools.islice(itertools.cycle(items), offset, None):
            if time.monotonic() > deadline:
                break
            status, body = c.post_image("/ocr", data)
            with lock:
                served[0] += 1
                if status != 200:
                    failed.append((name, status, body[:120]))
        c.close()

    try:
        faults = minor_faults(svc.pid)
        threads = [threading.Thread(target=client, args=(i * len(items) // 2,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        faults = minor_faults(svc.pid) - faults
        peak = rss_kib(svc.pid, "VmHWM") / 1024
        time.sleep(rest)
        return served[0], failed, peak, rss_kib(svc.pid) / 1024, faults
    finally:
        svc.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--models", default=os.path.join(ROOT, "models"))
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--rest", type=float, default=15)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        items = sequence(tmp)
        print(f"load average at the start: {load_average()}\n")
        print("| binary | requests | not 200 | peak RSS MiB | at rest MiB | minor faults per request |")
        print("|---|---|---|---|---|---|")
        for binary in args.binaries:
            served, failed, peak, rest, faults = run(os.path.abspath(binary), args.models, items,
                                                     args.seconds, args.rest)
            print(f"| {binary} | {served} | {len(failed)} | {peak:.0f} | {rest:.1f} | "
                  f"{faults / max(served, 1):,.0f} |", flush=True)
            for f in failed[:3]:
                print(f"    {f}")
        print(f"\nload average at the end: {load_average()}")


if __name__ == "__main__":
    main()
