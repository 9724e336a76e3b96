"""A small HTTP client for the benchmark and load scripts: multipart uploads
to a running glyphd, and starting/stopping the service."""
import http.client
import os
import socket
import subprocess
import time
import uuid


def multipart(field, filename, data):
    boundary = uuid.uuid4().hex
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; "
            f"filename=\"{filename}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
    body = head + data + f"\r\n--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


class Client:
    """One kept-alive connection."""

    def __init__(self, port, timeout=600):
        self.port, self.timeout = port, timeout
        self.conn = None

    def post_image(self, path_query, data, filename="image.png"):
        body, ctype = multipart("image", filename, data)
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
            try:
                self.conn.request("POST", path_query, body=body, headers={"Content-Type": ctype})
                resp = self.conn.getresponse()
                payload = resp.read()
                if resp.getheader("Connection", "").lower() == "close":
                    self.close()
                return resp.status, payload
            except (ConnectionError, http.client.HTTPException, socket.timeout):
                self.close()
                if attempt:
                    raise
        raise RuntimeError("unreachable")

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Service:
    """Starts glyphd on 127.0.0.1 with the given settings; stop() ends it."""

    def __init__(self, binary, models, **settings):
        self.port = free_port()
        env = dict(os.environ, OCR_ADDR=f"127.0.0.1:{self.port}", OCR_MODEL_DIR=models)
        env.update({k: str(v) for k, v in settings.items()})
        # GLYPHD_BENCH_LOG names a file for the service's log lines; none by default.
        self.log = open(os.environ.get("GLYPHD_BENCH_LOG", os.devnull), "w")
        start = time.monotonic()
        self.proc = subprocess.Popen([binary], env=env, stdout=self.log, stderr=self.log)
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"glyphd exited with status {self.proc.returncode}")
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                conn.request("GET", "/")
                conn.getresponse().read()
                conn.close()
                break
            except OSError:
                time.sleep(0.02)
        self.startup_seconds = time.monotonic() - start

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            conn.request("POST", "/shutdown")
            conn.getresponse().read()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
