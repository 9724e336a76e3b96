"""Chunked uploads that never end, or end only after megabytes of framing,
against one or two builds.

Each case sends a request head with "Transfer-Encoding: chunked" and then
body bytes as fast as the service takes them, until the answer comes (or
the sender gives up after --give-up seconds), and on after it until the
service closes the connection (at most 10 s). Printed per case: the
answer's status line and message, seconds until it came, bytes the client
got into the connection by then, the service's CPU seconds, bytes it read
from files (rchar: the spool read back) and wrote (wchar: the spool), its
peak resident memory, how long it read on after the answer, and how long a
short request sent half a second in waited for its status (it needs the
recognition slot that the upload holds while its body is read).

  /usr/bin/python3 bench/chunked_upload.py BINARY [BINARY ...] [--max-bytes 1000000]
      [--read-timeout 10s] [--write-timeout 120s] [--give-up 30] [--cases TEXT]
"""
import argparse
import http.client
import os
import socket
import threading
import time

from client import Service

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PIECE = b"x" * (64 << 10)
FORM_HEAD = (b"--B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n"
             b"Content-Type: application/octet-stream\r\n\r\n")


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def endless_chunks(first=b""):
    yield chunk(first) if first else b""
    while True:
        yield chunk(PIECE)


def endless_line(prefix):
    yield prefix
    while True:
        yield b"0" * len(PIECE)


def huge_then_wait(prefix):
    yield prefix + b"ffffffffffffffff\r\n" + b"y" * 1000


def endless_tiny_chunks():
    while True:
        yield b"1\r\nA\r\n" * 10000


def padded_chunks(count=10, padding=1_060_000):
    """`count` 1-byte chunks, each size line led by `padding` zeros, then the end."""
    for _ in range(count):
        yield b"0" * padding + b"1\r\nA\r\n"
    yield b"0\r\n\r\n"


CASES = {
    "multipart, endless image part": ("multipart/form-data; boundary=B", lambda: endless_chunks(FORM_HEAD)),
    "raw, endless body": ("application/octet-stream", lambda: endless_chunks()),
    "multipart, chunk size 2^64-1": ("multipart/form-data; boundary=B",
                                     lambda: huge_then_wait(chunk(FORM_HEAD))),
    "raw, chunk size 2^64-1": ("application/octet-stream", lambda: huge_then_wait(b"")),
    "raw, endless chunk-size line": ("application/octet-stream", lambda: endless_line(b"1")),
    "raw, endless 1-byte chunks": ("application/octet-stream", endless_tiny_chunks),
    "raw, ten 1-byte chunks in 10.6 MB of size lines": ("application/octet-stream", padded_chunks),
}


def proc_stats(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    io = {}
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            k, v = line.split(":")
            io[k] = int(v)
    return cpu, io["rchar"], io["wchar"]


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wait_for_slot(port, result):
    """A short request that needs a recognition slot (its body is no image),
    sent half a second into the case: how long it took to get its status."""
    time.sleep(0.5)
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        conn.request("POST", "/ocr", body=b"not an image")
        status = conn.getresponse().status
        result.append((time.monotonic() - start, status))
    except (OSError, http.client.HTTPException) as e:
        result.append((time.monotonic() - start, type(e).__name__))


def run_case(svc, ctype, pieces, give_up):
    sock = socket.create_connection(("127.0.0.1", svc.port))
    head = (f"POST /ocr HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode()
    sent = [0]
    stop = threading.Event()
    ended = threading.Event()  # the service closed the connection

    def send():
        try:
            sock.sendall(head)
            for p in pieces:
                if stop.is_set():
                    break
                sock.sendall(p)
                sent[0] += len(p)
        except OSError:
            ended.set()

    cpu0, r0, w0 = proc_stats(svc.pid)
    start = time.monotonic()
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    waited = []
    waiter = threading.Thread(target=wait_for_slot, args=(svc.port, waited), daemon=True)
    waiter.start()
    sock.settimeout(give_up)
    answer = b""
    try:
        while b"\r\n\r\n" not in answer or not answer.rstrip().endswith(b"}"):
            got = sock.recv(65536)
            if not got:
                break
            answer += got
    except OSError:
        pass
    elapsed = time.monotonic() - start
    sent_at_answer = sent[0]
    cpu1, r1, w1 = proc_stats(svc.pid)
    # Only a sender still sending sees the close (its writes fail).
    while sender.is_alive() and not ended.wait(0.01) and time.monotonic() - start - elapsed < 10:
        pass
    after = time.monotonic() - start - elapsed
    read_on = f"{after:.2f} s" if ended.is_set() else f"over {after:.0f} s" if sender.is_alive() else "-"
    stop.set()
    sock.close()
    sender.join(timeout=5)
    waiter.join()
    waited = "%.2f s (%s)" % waited[0]
    status = answer.split(b"\r\n", 1)[0].decode(errors="replace") or "(no answer)"
    message = answer[answer.find(b"{"):].decode(errors="replace").strip() if b"{" in answer else ""
    return status, message, elapsed, sent_at_answer, cpu1 - cpu0, r1 - r0, w1 - w0, read_on, waited


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--models", default=os.path.join(ROOT, "models"))
    ap.add_argument("--max-bytes", default="1000000")
    ap.add_argument("--read-timeout", default="10s")
    ap.add_argument("--write-timeout", default="120s")
    ap.add_argument("--give-up", type=float, default=30)
    ap.add_argument("--cases", default="", help="run only the cases whose names contain this text")
    args = ap.parse_args()
    for binary in args.binaries:
        print(binary)
        for name, (ctype, pieces) in CASES.items():
            if args.cases not in name:
                continue
            svc = Service(binary, args.models, OCR_MAX_BYTES=args.max_bytes, OCR_READ_TIMEOUT=args.read_timeout,
                          OCR_WRITE_TIMEOUT=args.write_timeout)
            try:
                status, message, elapsed, sent, cpu, rchar, wchar, read_on, waited = run_case(
                    svc, ctype, pieces(), args.give_up)
                print(f"  {name}: {status} {message}\n"
                      f"    {elapsed:.2f} s, sent {sent / 1e6:.1f} MB, cpu {cpu:.2f} s, "
                      f"read {rchar / 1e6:.1f} MB, wrote {wchar / 1e6:.1f} MB, "
                      f"peak rss {peak_rss_mib(svc.pid):.0f} MiB, read on after the answer {read_on}, "
                      f"a request sent 0.5 s in waited {waited}")
            finally:
                svc.stop()


if __name__ == "__main__":
    main()
