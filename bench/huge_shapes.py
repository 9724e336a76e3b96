#!/usr/bin/python3
"""The worst accepted image shapes through the real daemon: time and peak
resident memory of one request each.

Every shape is a PNG of a few kilobytes written here (rows of one grey value,
as in a decompression bomb; or a "ladder" of short dark dashes every 24 rows,
which the detector reads as thousands of tiny text lines), or a progressive
JPEG of a few hundred kilobytes whose many scans carry almost no data. Each shape gets a
fresh daemon at default settings (one slot, OCR_THREADS from the core count),
which first reads an A4 page at 300 dpi (a ladder of 146 lines) and rests
until it has given that memory back; the peak (VmHWM) is counted from there.
The shape is then sent twice ("first sight" and "repeat"), and once more 32
rows taller (or shorter), a new input shape for ONNX Runtime.
With --cold the shape is instead the first request of the fresh daemon,
and the peak counts from its start.
With --sequence the shapes instead go one after another through one fresh
daemon (one request each, no warm-up, no rest between), once per order
named: "list" (the order below), "small-first" (by pixel count, the list's
order among equals), "large-first" and "reverse" (the list reversed); each
order gets its own daemon and is sent --rounds times. It prints the resident
memory after each answer and the peak (VmHWM) so far: what one slot keeps
and reaches over a run of different shapes.
A watchdog stops the daemon if it passes --cap-mib (the machine is shared).
Markdown on stdout.

    /usr/bin/python3 bench/huge_shapes.py [--build build] [--only 70x65535] [--cold]
    /usr/bin/python3 bench/huge_shapes.py --sequence list,small-first,reverse [--rounds 2]
"""
import argparse
import os
import struct
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import Client, Service, rss_kib  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SHAPES = [  # (width, height, content)
    (65535, 1500, "grey"),
    (1500, 65535, "grey"),
    (70, 65535, "grey"),
    (200, 65535, "grey"),
    (400, 65535, "grey"),
    (10000, 10000, "grey"),
    (70, 65535, "ladder"),
    (400, 65535, "ladder"),
    (1500, 65535, "ladder"),
    (65535, 1500, "ladder"),
    (8000, 8000, "jpeg 1001 scans"),
    (10000, 10000, "jpeg 15 refining scans"),
    (10000, 10000, "jpeg 16 refining scans"),
]


def png(width, height, content):
    """An 8-bit grey PNG, compressed as far as zlib goes."""
    if content == "grey":
        rows = [bytes([200]) * width]
    else:  # 8 dark rows of dashes (6 dark, 6 light columns) every 24 rows
        dash = bytes(0 if (x // 6) % 2 == 0 and 4 <= x < width - 4 else 255 for x in range(width))
        rows = [dash if 8 <= y < 16 else bytes([255]) * width for y in range(24)]
    comp = zlib.compressobj(9)
    data = b"".join(comp.compress(b"\0" + rows[y % len(rows)]) for y in range(height)) + comp.flush()

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", data) + chunk(b"IEND", b""))


class Bits:
    """Huffman-coded data: bits written from the top, 0xFF bytes stuffed."""

    def __init__(self):
        self.out, self.acc, self.n = bytearray(), 0, 0

    def put(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc, self.n = (self.acc << 1) | ((value >> i) & 1), self.n + 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)
                self.acc, self.n = 0, 0

    def zeros(self, count):
        while count and self.n:
            self.put(0, 1)
            count -= 1
        self.out += bytes(count // 8)
        self.put(0, count % 8)

    def flush(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)
        return bytes(self.out)


def progressive_jpeg(width, height, scans, refining):
    """A grey progressive JPEG whose scans say "every block empty" in a few
    bytes each: a DC scan, then AC scans of one coefficient each (past 63 the
    bands come again; the decoder warns and goes on) or, refining, the whole
    band first and then refined bit by bit, the costliest scan to decode."""
    def segment(marker, body):
        return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    out = bytearray(b"\xff\xd8") + segment(0xDB, bytes(1) + bytes([1] * 64))
    out += segment(0xC2, struct.pack(">BHHB", 8, height, width, 1) + bytes([1, 0x11, 0]))
    out += segment(0xC4, bytes([0x00, 1]) + bytes(15) + bytes(1))  # DC: "0" is difference 0
    out += segment(0xC4, bytes([0x10, 0, 0, 0, 15]) + bytes(12) + bytes(r << 4 for r in range(15)))  # AC: EOB runs
    dc = Bits()
    dc.zeros(blocks)
    out += segment(0xDA, bytes([1, 1, 0, 0, 0, 0])) + dc.flush()
    ac, left = Bits(), blocks
    while left:  # end-of-band runs of up to 32767 blocks
        run = min(left, 32767)
        r = run.bit_length() - 1
        ac.put(r, 4)
        ac.put(run - (1 << r), r)
        left -= run
    ac = ac.flush()
    for i in range(scans - 1):
        if refining:
            ah = 0 if i == 0 else 13 - (i - 1) % 13
            band = (1, 63, ah << 4 | (13 if i == 0 else ah - 1))
        else:
            band = (i % 63 + 1, i % 63 + 1, 0)
        out += segment(0xDA, bytes([1, 1, 0]) + bytes(band)) + ac
    return bytes(out + b"\xff\xd9")


def image(width, height, content):
    if content.startswith("jpeg"):
        return progressive_jpeg(width, height, int(content.split()[1]), "refining" in content)
    return png(width, height, content)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Watchdog:
    """Kills the service once its resident memory passes cap_kib; `over`
    then holds the size it was killed at."""

    def __init__(self, svc, cap_kib):
        self.stopped, self.over = threading.Event(), []

        def watch():
            while not self.stopped.wait(0.05):
                if rss_kib(svc.pid) > cap_kib:
                    self.over.append(rss_kib(svc.pid))
                    svc.proc.kill()
                    return
        self.thread = threading.Thread(target=watch)
        self.thread.start()

    def stop(self):
        self.stopped.set()
        self.thread.join()


def run_shape(binary, models, width, height, content, cap_kib, rest, cold):
    """Rows of (label, status, seconds, cpu seconds, text length) and the peak MiB."""
    svc = Service(binary, models)
    watchdog = Watchdog(svc, cap_kib)
    over = watchdog.over
    rows = []
    try:
        # A page first, so that "first sight" is that of the shape, not of
        # the process; then rest until the idle daemon has given its memory
        # back, and count the peak from there.
        if not cold:
            Client(svc.port).post_image("/ocr", png(2480, 3508, "ladder"))
            time.sleep(rest)
            with open(f"/proc/{svc.pid}/clear_refs", "w") as f:
                f.write("5")
        for label, h in (("first sight", height), ("repeat", height), ("32 rows taller", height + 32)):
            if h > 65535 or width * h > 100_000_000:  # over the decoder's limits
                h = height - 32
                label = "32 rows shorter"
            data = image(width, h, content)
            cpu, t = cpu_seconds(svc.pid), time.perf_counter()
            try:
                status, body = Client(svc.port, timeout=900).post_image("/ocr", data)
            except OSError as e:
                status, body = f"failed ({e.__class__.__name__})", b""
            seconds = time.perf_counter() - t
            if over:
                rows.append((label, f"stopped over {cap_kib // 1024} MiB", seconds, float("nan"), 0, len(data)))
                break
            text = body.split(b'"text":"', 1)[1].split(b'","', 1)[0] if b'"text":"' in body else b""
            rows.append((label, status, seconds, cpu_seconds(svc.pid) - cpu, len(text), len(data)))
        peak = over[0] / 1024 if over else rss_kib(svc.pid, "VmHWM") / 1024
    finally:
        watchdog.stop()
        svc.stop()
    return rows, peak


ORDERS = {
    "list": lambda shapes: shapes,
    "reverse": lambda shapes: shapes[::-1],
    "small-first": lambda shapes: sorted(shapes, key=lambda s: s[0] * s[1]),
    "large-first": lambda shapes: sorted(shapes, key=lambda s: -s[0] * s[1]),
}


def run_sequence(binary, models, shapes, rounds, cap_kib):
    """Sends the shapes one after another, `rounds` times, through one fresh
    daemon; yields (round, shape, status, seconds, RSS MiB, peak MiB) per
    answer."""
    images = [image(*shape) for shape in shapes]  # all made before the daemon starts
    svc = Service(binary, models)
    watchdog = Watchdog(svc, cap_kib)
    try:
        client = Client(svc.port, timeout=900)
        for r in range(1, rounds + 1):
            for shape, data in zip(shapes, images):
                t = time.perf_counter()
                try:
                    status, _ = client.post_image("/ocr", data)
                except OSError as e:
                    status = f"failed ({e.__class__.__name__})"
                seconds = time.perf_counter() - t
                if watchdog.over:
                    yield r, shape, f"stopped over {cap_kib // 1024} MiB", seconds, float("nan"), \
                        watchdog.over[0] / 1024
                    return
                yield r, shape, status, seconds, rss_kib(svc.pid) / 1024, rss_kib(svc.pid, "VmHWM") / 1024
    finally:
        watchdog.stop()
        svc.stop()


def sequences(binary, models, shapes, orders, rounds, cap_kib):
    print("| order | round | # | image | content | status | seconds | RSS after MiB | peak so far MiB |")
    print("|---|---|---|---|---|---|---|---|---|")
    peaks = []
    for order in orders:
        ordered = ORDERS[order](shapes)
        peak, round_peaks = 0.0, {}
        for i, (r, (width, height, content), status, seconds, rss, hwm) in enumerate(
                run_sequence(binary, models, ordered, rounds, cap_kib)):
            # VmHWM never falls: a round's peak is the highest it reached in that round.
            round_peaks[r] = hwm
            peak = max(peak, hwm)
            print(f"| {order} | {r} | {i % len(ordered) + 1} | {width} × {height} | {content} | {status} | "
                  f"{seconds:.2f} | {rss:.0f} | {hwm:.0f} |", flush=True)
        peaks.append((order, round_peaks, peak))
    print("\n| order | peak after each round MiB | peak MiB |")
    print("|---|---|---|")
    for order, round_peaks, peak in peaks:
        print(f"| {order} | {' / '.join(f'{p:.0f}' for p in round_peaks.values())} | {peak:.0f} |")
    print(f"\nhighest peak over all orders: {max(p for _, _, p in peaks):.0f} MiB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--models", default=os.path.join(ROOT, "models"))
    ap.add_argument("--only", help="shapes to run, e.g. 70x65535,10000x10000")
    ap.add_argument("--cap-mib", type=int, default=6144)
    ap.add_argument("--rest", type=float, default=12, help="seconds at rest after the warm-up page")
    ap.add_argument("--cold", action="store_true", help="no warm-up page: the shape comes first")
    ap.add_argument("--sequence", help="orders to send the shapes in through one daemon each, e.g. "
                    "list,small-first,reverse (also large-first)")
    ap.add_argument("--rounds", type=int, default=1, help="with --sequence: times each order is sent")
    args = ap.parse_args()
    binary = os.path.join(args.build, "bin", "glyphd")
    only = set(args.only.split(",")) if args.only else None

    print(f"load average at the start: {load_average()}\n")
    if args.sequence:
        orders = args.sequence.split(",")
        unknown = [o for o in orders if o not in ORDERS]
        if unknown:
            ap.error(f"unknown order {unknown[0]}; one of {', '.join(ORDERS)}")
        shapes = [s for s in SHAPES if not only or f"{s[0]}x{s[1]}" in only]
        sequences(binary, args.models, shapes, orders, args.rounds, args.cap_mib * 1024)
        print(f"\nload average at the end: {load_average()}")
        return
    print("| image | content | file bytes | request | status | seconds | CPU seconds | text bytes | peak RSS MiB |")
    print("|---|---|---|---|---|---|---|---|---|")
    for width, height, content in SHAPES:
        if only and f"{width}x{height}" not in only:
            continue
        rows, peak = run_shape(binary, args.models, width, height, content, args.cap_mib * 1024, args.rest,
                                args.cold)
        for i, (label, status, seconds, cpu, text, size) in enumerate(rows):
            shown = f"{peak:.0f}" if i == 0 else ""
            print(f"| {width} × {height} | {content} | {size:,} | {label} | {status} | {seconds:.2f} | "
                  f"{cpu:.1f} | {text} | {shown} |", flush=True)
    print(f"\nload average at the end: {load_average()}")


if __name__ == "__main__":
    main()
