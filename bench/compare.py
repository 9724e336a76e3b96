#!/usr/bin/python3
"""Side-by-side comparison of two glyphd binaries (old, new) on an A4 page.

Renders a typeset A4 page at 150 dpi (1275 x 1650) and, for every request
after a warm-up, sends it once as it is (a size the service has seen) and
once with white rows added (a size never sent to that process before), over
HTTP on one kept-alive connection, one slot. Prints the medians at
OCR_THREADS=1, the default and the number of cores; the throughput with 4
slots x 2 threads; the kernel's share of the daemon's CPU time over pages at
1 thread; the resident memory at rest before and after a 64-connection load
run (bench/load.py) and its peak; and checks that both binaries give the same
text and boxes for every size. The two binaries run alternately, setting by
setting, so both see the same load; the daemon's minor page faults per
page (medians) are shown beside the times. Markdown on stdout.

    /usr/bin/python3 bench/compare.py OLD_BINARY NEW_BINARY [--requests 10]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import Client, Service  # noqa: E402
from e2e import load_average, throughput  # noqa: E402
from images import ENGLISH  # noqa: E402
from load import minor_faults  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODELS = os.path.join(ROOT, "models")
PAGE_W, PAGE_H = 1275, 1650

TEXT = ENGLISH + [
    "A second paragraph starts here and runs on across the full width of the page.",
    "Short line.",
    "Totals: 12 items, 3 boxes, 45.60 EUR paid by card on 14 December.",
]


def render_pages(folder, sizes):
    """The A4 page (typeset text, 150 dpi) and one copy per extra row count
    in `sizes`, white rows added at the bottom: {extra: path}."""
    base = os.path.join(folder, "a4_0.png")
    args = ["convert", "-size", f"{PAGE_W}x{PAGE_H}", "xc:white", "-font", "DejaVu-Sans",
            "-pointsize", "17", "-fill", "black"]
    for i in range(38):
        args += ["-annotate", f"+90+{110 + i * 38}", TEXT[(i * 3) % len(TEXT)]]
    subprocess.run(args + [base], check=True)
    pages = {0: base}
    for extra in sizes:
        p = os.path.join(folder, f"a4_{extra}.png")
        subprocess.run(["convert", base, "-background", "white", "-gravity", "south",
                        "-splice", f"0x{extra}", p], check=True)
        pages[extra] = p
    return pages


def cpu_ticks(pid):
    """User and system clock ticks of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


def post(client, path, data, query="/ocr"):
    t = time.perf_counter()
    status, body = client.post_image(query, data, os.path.basename(path))
    took = time.perf_counter() - t
    if status != 200:
        raise RuntimeError(f"{query} {path}: status {status}: {body[:200]!r}")
    return took, json.loads(body)


def reading(answer):
    """What must not change: the text and the boxes, not the timing."""
    answer.pop("meta", None)
    return answer


def latency(binary, pages, extras, threads, warmup):
    """Medians at a repeated and at a new size: seconds and the daemon's
    minor page faults per page; the texts by size; the user / system ticks
    spent on the repeated pages."""
    settings = {"OCR_MAX_INFLIGHT": 1}
    if threads:
        settings["OCR_THREADS"] = threads
    svc = Service(binary, MODELS, **settings)
    try:
        c = Client(svc.port)
        base = open(pages[0], "rb").read()
        for _ in range(warmup):
            post(c, pages[0], base)
        repeated, fresh, texts = [], [], {}
        faults = {"repeated": [], "new": []}
        user = system = 0
        for extra in extras:
            u0, s0 = cpu_ticks(svc.pid)
            f0 = minor_faults(svc.pid)
            took, answer = post(c, pages[0], base)
            u1, s1 = cpu_ticks(svc.pid)
            faults["repeated"].append(minor_faults(svc.pid) - f0)
            user, system = user + u1 - u0, system + s1 - s0
            repeated.append(took)
            texts[0] = reading(answer)
            f0 = minor_faults(svc.pid)
            took, answer = post(c, pages[extra], open(pages[extra], "rb").read())
            faults["new"].append(minor_faults(svc.pid) - f0)
            fresh.append(took)
            texts[extra] = reading(answer)
        c.close()
        return (statistics.median(repeated), statistics.median(fresh), texts, (user, system),
                (statistics.median(faults["repeated"]), statistics.median(faults["new"])))
    finally:
        svc.stop()


def boxes(binary, pages):
    """The detailed answer (text, line and character boxes) of every page."""
    svc = Service(binary, MODELS, OCR_MAX_INFLIGHT=1)
    try:
        c = Client(svc.port)
        out = {}
        for extra, path in pages.items():
            out[extra] = reading(post(c, path, open(path, "rb").read(), "/ocr?boxes=1")[1])
        c.close()
        return out
    finally:
        svc.stop()


def perf_kernel_share(binary, pages, requests):
    """The kernel's share of the samples of `perf record` over `requests`
    repeated pages at 1 thread (None without perf)."""
    svc = Service(binary, MODELS, OCR_MAX_INFLIGHT=1, OCR_THREADS=1)
    try:
        c = Client(svc.port)
        base = open(pages[0], "rb").read()
        for _ in range(2):
            post(c, pages[0], base)
        with tempfile.NamedTemporaryFile(suffix=".data") as out:
            try:
                rec = subprocess.Popen(["perf", "record", "-q", "-o", out.name, "-p", str(svc.pid)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            except FileNotFoundError:
                return None
            time.sleep(0.5)
            for _ in range(requests):
                post(c, pages[0], base)
            rec.send_signal(2)
            rec.wait()
            report = subprocess.run(["perf", "report", "-i", out.name, "--no-children", "--sort", "dso",
                                     "-g", "none", "--stdio"], capture_output=True, text=True).stdout
        c.close()
        kernel = 0.0
        for line in report.splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith("%") and parts[1].startswith("[kernel"):
                kernel += float(parts[0].rstrip("%"))
        return kernel
    finally:
        svc.stop()


def load_memory(binary, seconds):
    """bench/load.py on the binary: its lines on resident memory."""
    build = os.path.dirname(os.path.dirname(binary))
    out = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "load.py"), "--build", build,
                          "--seconds", str(seconds)], capture_output=True, text=True).stdout
    return [line for line in out.splitlines()
            if line.startswith(("warm-up", "run:", "page faults", "non-200", "load:"))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--requests", type=int, default=10, help="timed requests per size and setting")
    ap.add_argument("--warmup", type=int, default=2)
    ap.add_argument("--threads", default="1,default,cores",
                    help="OCR_THREADS settings of the latency runs")
    ap.add_argument("--throughput-images", type=int, default=16)
    ap.add_argument("--load-seconds", type=float, default=60)
    ap.add_argument("--skip", default="", help="comma list of: latency,boxes,throughput,perf,load")
    args = ap.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    cores = os.cpu_count()
    binaries = {"old": os.path.abspath(args.old), "new": os.path.abspath(args.new)}
    print(f"machine: {cores} cores; load average {load_average()} at the start\n")

    with tempfile.TemporaryDirectory() as tmp:
        # Each request a height never sent before; the same series for both.
        extras = [8 * (i + 1) for i in range(args.requests)]
        pages = render_pages(tmp, extras)
        same = True

        if "latency" not in skip:
            print("| OCR_THREADS | old repeated s | old new-size s | new repeated s | new new-size s "
                  "| new/old repeated | new/old new-size | new new-size / new repeated | load average |")
            print("|---|---|---|---|---|---|---|---|---|")
            medians, ticks, faults = {}, {}, {}
            for setting in args.threads.split(","):
                threads = {"default": None, "cores": cores}.get(setting, setting)
                row = {}
                for label, binary in binaries.items():
                    rep, fresh, texts, cpu, flt = latency(binary, pages, extras, threads, args.warmup)
                    row[label] = (rep, fresh, texts)
                    ticks[(label, setting)] = cpu
                    faults[(label, setting)] = flt
                if row["old"][2] != row["new"][2]:
                    same = False
                    print(f"TEXT DIFFERS at OCR_THREADS={setting}")
                medians[setting] = {k: v[:2] for k, v in row.items()}
                (orep, ofresh), (nrep, nfresh) = medians[setting]["old"], medians[setting]["new"]
                print(f"| {setting} | {orep:.3f} | {ofresh:.3f} | {nrep:.3f} | {nfresh:.3f} "
                      f"| {nrep / orep:.3f} | {nfresh / ofresh:.3f} | {nfresh / nrep:.3f} | {load_average()} |")
            if "1" in medians and "cores" in medians:
                for label in binaries:
                    one, alls = medians["1"][label], medians["cores"][label]
                    print(f"\n{label}: 1 thread / {cores} threads: repeated {one[0] / alls[0]:.2f}, "
                          f"new-size {one[1] / alls[1]:.2f}")
            print("\n| OCR_THREADS | old faults, repeated | old faults, new size | new faults, repeated "
                  "| new faults, new size |")
            print("|---|---|---|---|---|")
            for setting in medians:
                (orep, ofresh), (nrep, nfresh) = faults[("old", setting)], faults[("new", setting)]
                print(f"| {setting} | {orep:,.0f} | {ofresh:,.0f} | {nrep:,.0f} | {nfresh:,.0f} |")
            print()
            for (label, setting), (user, system) in ticks.items():
                if setting == "1" and user + system:
                    print(f"{label}: system share of CPU time at 1 thread (/proc, repeated pages): "
                          f"{100 * system / (user + system):.1f}%")
            print()

        if "boxes" not in skip:
            detailed = {label: boxes(binary, pages) for label, binary in binaries.items()}
            equal = detailed["old"] == detailed["new"]
            same = same and equal
            print(f"text, line and character boxes of all {len(pages)} sizes (/ocr?boxes=1): "
                  f"{'identical' if equal else 'DIFFERENT'}\n")

        if "throughput" not in skip:
            data = open(pages[0], "rb").read()
            rates = {label: throughput(binary, MODELS, data, 4, 2, args.throughput_images)
                     for label, binary in binaries.items()}
            print(f"throughput, 4 slots x 2 threads, {args.throughput_images} pages, 8 connections: "
                  f"old {rates['old']:.3f}/s, new {rates['new']:.3f}/s, new/old {rates['new'] / rates['old']:.2f} "
                  f"(load average {load_average()})\n")

        if "perf" not in skip:
            for label, binary in binaries.items():
                share = perf_kernel_share(binary, pages, 3)
                if share is None:
                    print("perf: not installed")
                    break
                print(f"{label}: kernel share of perf samples, 3 pages at 1 thread: {share:.1f}%")
            print()

    if "load" not in skip:
        for label, binary in binaries.items():
            print(f"{label}, bench/load.py --seconds {args.load_seconds:g}:")
            for line in load_memory(binary, args.load_seconds):
                print("   ", line)
        print()

    print(f"load average at the end: {load_average()}")
    print("results identical" if same else "RESULTS DIFFER")


if __name__ == "__main__":
    main()
