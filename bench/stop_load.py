#!/usr/bin/python3
"""What becomes of every request under load when the service stops or when
waits outlast the write limit. 64 clients, each sending "POST /ocr" with the
a4_english page (--image) on a fresh connection, one after another, to glyphd
with OCR_MAX_INFLIGHT=2 and OCR_THREADS of cores / 4. Cases:

  shutdown  "POST /shutdown" after --before seconds of load
  sigterm   SIGTERM after --before seconds of load
  write     OCR_WRITE_TIMEOUT=20s, load for --seconds, then the clients stop
            sending and the answers still due are awaited

Every request ends in one of: answered 200; answered 503 "busy"; another
status; connection refused or reset while connecting (never accepted); no
status, told apart by when it failed: within 1 s of the stop, or later. Two
warm-up requests (not counted) come first. From the service's log: the slots
taken, the slot holders that got no status (held past the grace, or past the
write limit) and the recognitions whose answer no client received.

    /usr/bin/python3 bench/stop_load.py [--build build | --binary glyphd] [--cases shutdown,sigterm,write]
"""
import argparse
import http.client
import os
import signal
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import Service, multipart  # noqa: E402
from images import render  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUSY = b'{"status":"error","error":{"code":"busy","message":"server busy"}}\n'


def one_request(port, request):
    """Sends `request` on a fresh connection: the status, "refused" or
    "nostatus", and the moment the request ended."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=300)
    except ConnectionRefusedError:
        return "refused", time.monotonic()
    except OSError:  # reset in the listen queue when the listener closed
        return "reset at connect", time.monotonic()
    try:
        try:
            sock.sendall(request)
        except OSError:
            pass  # an answer may still wait to be read
        resp = http.client.HTTPResponse(sock)
        resp.begin()
        body = resp.read()
        if resp.status == 503 and body == BUSY:
            return "busy", time.monotonic()
        return resp.status, time.monotonic()
    except (OSError, http.client.HTTPException):
        return "nostatus", time.monotonic()
    finally:
        sock.close()


def run_case(case, binary, models, page, args):
    settings = {"OCR_MAX_INFLIGHT": 2, "OCR_THREADS": max(1, os.cpu_count() // 4)}
    if case == "write":
        settings["OCR_WRITE_TIMEOUT"] = "20s"
    body, ctype = multipart("image", "a4.png", page)
    request = (f"POST /ocr HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
    with tempfile.NamedTemporaryFile("r", suffix=".log") as log:
        os.environ["GLYPHD_BENCH_LOG"] = f"{args.log}.{case}" if args.log else log.name
        svc = Service(binary, models, **settings)
        # The first run of each model is slow: one page per slot first.
        warm = [threading.Thread(target=one_request, args=(svc.port, request)) for _ in range(2)]
        for w in warm:
            w.start()
        for w in warm:
            w.join()
        lock = threading.Lock()
        outcomes = []  # (outcome, end time)
        sending = threading.Event()
        sending.set()

        def client():
            while sending.is_set():
                outcome, end = one_request(svc.port, request)
                with lock:
                    outcomes.append((outcome, end))
                if outcome in ("refused", "reset at connect"):
                    break

        clients = [threading.Thread(target=client) for _ in range(args.connections)]
        start = time.monotonic()
        for c in clients:
            c.start()
        stop_at = None
        if case == "write":
            time.sleep(args.seconds)
            sending.clear()
        else:
            time.sleep(args.before)
            stop_at = time.monotonic()
            if case == "sigterm":
                os.kill(svc.pid, signal.SIGTERM)
            else:
                conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=30)
                conn.request("POST", "/shutdown")
                conn.getresponse().read()
        for c in clients:
            c.join()
        if case == "write":
            svc.stop()
        try:
            status = svc.proc.wait(timeout=60)
        except Exception:  # noqa: BLE001 - a hang is a finding
            svc.proc.kill()
            status = "hung"
        exit_at = time.monotonic()
        svc.log.close()
        text = open(os.environ["GLYPHD_BENCH_LOG"]).read()

    counts = {}
    for outcome, end in outcomes:
        if outcome == "nostatus" and stop_at is not None:
            outcome = "nostatus at the stop" if end - stop_at < 1 else "nostatus later"
        counts[outcome] = counts.get(outcome, 0) + 1
    answered = sum(n for k, n in counts.items() if isinstance(k, int))
    held = text.count("ocr request:") - 2  # not the warm-up
    print(f"case {case} (load average {open('/proc/loadavg').read().split()[0]}): {len(outcomes)} requests; " +
          ", ".join(f"{k}: {v}" for k, v in sorted(counts.items(), key=lambda kv: str(kv[0]))))
    if stop_at is not None:
        print(f"  stop after {stop_at - start:.1f} s; exit status {status} "
              f"{exit_at - stop_at:.1f} s after the stop")
    else:
        print(f"  load for {args.seconds:.0f} s; exit status {status}")
    print(f"  slots taken: {held}; answered after a slot: {answered}; held past the grace or cut off "
          f"(slot taken, no status): {held - answered}; recognised for nobody: "
          f"{text.count('ocr ok:') - 2 - counts.get(200, 0)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--binary", help="a glyphd executable (default: BUILD/bin/glyphd)")
    ap.add_argument("--cases", default="shutdown,sigterm,write")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--before", type=float, default=10, help="seconds of load before the stop")
    ap.add_argument("--seconds", type=float, default=40, help="seconds of load in the write case")
    ap.add_argument("--image", default="a4_english", help="one of bench/images.py's images")
    ap.add_argument("--log", help="keep the service's log of each case in LOG.CASE")
    args = ap.parse_args()
    binary = args.binary or os.path.join(args.build, "bin", "glyphd")
    with tempfile.TemporaryDirectory() as tmp:
        page = open(render(tmp)[args.image], "rb").read()
    for case in args.cases.split(","):
        run_case(case, binary, os.path.join(ROOT, "models"), page, args)


if __name__ == "__main__":
    main()
