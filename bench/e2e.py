#!/usr/bin/python3
"""End-to-end benchmark of glyphd over HTTP with the real models.

Builds, renders the fixed image set, starts the service on 127.0.0.1 and
reports per image the median and 95th-percentile latency of "POST /ocr"
(plain and with boxes), the ratio to the in-process Recognize time of the
same image (bench/pipeline_bench, same run), throughput for 1, 2 and 4 slots,
start-up time and idle and peak resident memory. Markdown on stdout.

    /usr/bin/python3 bench/e2e.py [--requests 20] [--build build]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import Client, Service, rss_kib  # noqa: E402
from images import render  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_average():
    """The 1-, 5- and 15-minute load averages: the machine may be shared."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def percentile(values, p):
    values = sorted(values)
    k = max(0, min(len(values) - 1, round(p / 100 * (len(values) - 1))))
    return values[k]


def latencies(port, data, name, path, n):
    """Seconds per request as the client saw them, and the milliseconds the
    daemon reported as "elapsedMs" (its recognition alone), after a warm-up."""
    client = Client(port)
    out, engine = [], []
    for _ in range(n + 1):  # the first request warms up
        t = time.perf_counter()
        status, body = client.post_image(path, data, name)
        out.append(time.perf_counter() - t)
        if status != 200:
            raise RuntimeError(f"{path} {name}: status {status}: {body[:200]!r}")
        engine.append(json.loads(body)["meta"]["elapsedMs"])
    client.close()
    return out[1:], engine[1:]


def in_process_ms(build, images, threads):
    """Median in-process times per image from pipeline_bench:
    {"Recognize": {name: ms}, "RecognizeDetailed": {name: ms}}."""
    exe = os.path.join(build, "pipeline_bench")
    env = dict(os.environ, GLYPHD_BENCH_IMAGES=",".join(f"{k}={v}" for k, v in images.items()),
               OCR_THREADS=str(threads))
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_repetitions=5",
                          "--benchmark_report_aggregates_only=true"],
                         env=env, capture_output=True, text=True, check=True).stdout
    result = {"Recognize": {}, "RecognizeDetailed": {}}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            call, name = b["run_name"].split("/")[:2]  # "Recognize/<name>/real_time"
            unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            result[call][name] = b["real_time"] * unit
    return result


def throughput(binary, models, data, slots, threads, count):
    svc = Service(binary, models, OCR_MAX_INFLIGHT=slots, OCR_THREADS=threads)
    try:
        Client(svc.port).post_image("/ocr", data)  # warm-up
        lock, done = threading.Lock(), [0]

        def worker():
            c = Client(svc.port)
            while True:
                with lock:
                    if done[0] >= count:
                        break
                    done[0] += 1
                status, _ = c.post_image("/ocr", data)
                assert status == 200
            c.close()

        t = time.perf_counter()
        workers = [threading.Thread(target=worker) for _ in range(slots * 2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return count / (time.perf_counter() - t)
    finally:
        svc.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=20)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    # Latency runs use one slot; few threads keep them steady on a shared machine.
    ap.add_argument("--threads", type=int, default=max(1, (os.cpu_count() or 4) // 4))
    ap.add_argument("--throughput-images", type=int, default=24)
    args = ap.parse_args()
    subprocess.run(["cmake", "--build", args.build, "-j4"], check=True, stdout=subprocess.DEVNULL)
    binary = os.path.join(args.build, "bin", "glyphd")
    models = os.path.join(ROOT, "models")
    cores = os.cpu_count()
    threads = args.threads

    load_at_start = load_average()
    with tempfile.TemporaryDirectory() as tmp:
        images = render(tmp)
        svc = Service(binary, models, OCR_THREADS=threads)
        idle = rss_kib(svc.pid)
        rows = []
        try:
            for name, path in images.items():
                data = open(path, "rb").read()
                fname = os.path.basename(path)
                plain = latencies(svc.port, data, fname, "/ocr", args.requests)
                boxes = latencies(svc.port, data, fname, "/ocr?boxes=1", args.requests)
                rows.append((name, plain, boxes))
            peak = rss_kib(svc.pid, "VmHWM")
            load_after = load_average()
        finally:
            svc.stop()
        inproc = in_process_ms(args.build, images, threads)

        print(f"machine: {cores} cores, load average {load_at_start} at the start; "
              f"OCR_THREADS={threads}, OCR_MAX_INFLIGHT=1; "
              f"{args.requests} requests per row after one warm-up\n")
        # "elapsedMs" is the recognition inside the daemon: HTTP median minus
        # it is what upload, decoding, JSON and the hand-offs add.
        print("| image | answer | HTTP median ms | HTTP p95 ms | daemon elapsedMs median | in-process ms "
              "| HTTP/in-process | HTTP - elapsedMs |")
        print("|---|---|---|---|---|---|---|---|")
        nan = float("nan")
        for name, plain, boxes in rows:
            for label, call, (lat, engine) in (("plain", "Recognize", plain), ("boxes", "RecognizeDetailed", boxes)):
                med, ip = statistics.median(lat) * 1e3, inproc[call].get(name, nan)
                eng = statistics.median(engine)
                print(f"| {name} | {label} | {med:.1f} | {percentile(lat, 95) * 1e3:.1f} | {eng:.0f} | {ip:.1f} "
                      f"| {med / ip:.3f} | {med - eng:.1f} |")
        print(f"\nload average after the latency runs: {load_after}")
        print(f"\nstart-up: {svc.startup_seconds * 1e3:.0f} ms; resident memory idle {idle / 1024:.0f} MiB, "
              f"peak {peak / 1024:.0f} MiB\n")

        data = open(images["a4_english"], "rb").read()
        print("| slots (OCR_MAX_INFLIGHT) | OCR_THREADS | a4_english images/s | load average |")
        print("|---|---|---|---|")
        for slots in (1, 2, 4):
            t = max(1, cores // slots)
            rate = throughput(binary, models, data, slots, t, args.throughput_images)
            print(f"| {slots} | {t} | {rate:.2f} | {load_average()} |")


if __name__ == "__main__":
    main()
