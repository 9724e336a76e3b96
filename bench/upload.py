"""Upload intake over HTTP, two builds side by side.

Latency: a multipart upload that is no image is answered "invalid_image"
(400) right after it has been read, so the time from sending it to the
answer is reading the body, parsing the form and the hand-offs, without
recognition. Threads: `--slow` clients each send the head and half the body
of an upload and then wait; while they wait, the daemon's thread count
shows whether a body being read holds a thread.

  /usr/bin/python3 bench/upload.py OLD_BINARY NEW_BINARY [--sizes 65536,8388608]
      [--requests 20] [--slow 8]
"""
import argparse
import os
import socket
import statistics
import time

from client import Client, Service, multipart

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def latency_ms(svc, size, requests):
    body = os.urandom(size)
    client = Client(svc.port)
    client.post_image("/ocr", body)  # warm-up
    times = []
    for _ in range(requests):
        start = time.perf_counter()
        status, _ = client.post_image("/ocr", body)
        times.append((time.perf_counter() - start) * 1e3)
        assert status == 400, status
    client.close()
    return statistics.median(times)


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def threads_while_bodies_wait(svc, clients):
    body, ctype = multipart("image", "page.png", os.urandom(1 << 20))
    head = (f"POST /ocr HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    before = threads(svc.pid)
    socks = []
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", svc.port))
        s.sendall(head + body[: len(body) // 2])
        socks.append(s)
    time.sleep(1.0)
    during = threads(svc.pid)
    for s in socks:
        s.close()
    return before, during


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--sizes", default="65536,8388608")
    ap.add_argument("--requests", type=int, default=20)
    ap.add_argument("--slow", type=int, default=8)
    args = ap.parse_args()
    models = os.path.join(ROOT, "models")
    sizes = [int(s) for s in args.sizes.split(",")]
    print("load average at the start:", " ".join(f"{x:.2f}" for x in os.getloadavg()))
    results = {}
    for name, binary in (("old", args.old), ("new", args.new)):
        svc = Service(binary, models, OCR_MAX_INFLIGHT=args.slow)
        try:
            results[name] = {size: latency_ms(svc, size, args.requests) for size in sizes}
            results[name]["threads"] = threads_while_bodies_wait(svc, args.slow)
        finally:
            svc.stop()
    print("| upload bytes | old median ms | new median ms | new/old |")
    print("|---|---|---|---|")
    for size in sizes:
        old, new = results["old"][size], results["new"][size]
        print(f"| {size} | {old:.2f} | {new:.2f} | {new / old:.3f} |")
    for name in ("old", "new"):
        before, during = results[name]["threads"]
        print(f"{name}: threads {before} idle, {during} while {args.slow} bodies wait half-sent")
    print("load average at the end:", " ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
