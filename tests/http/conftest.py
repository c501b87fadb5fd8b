"""Starts the real service (norvex_test_server) on a free loopback port with a
fresh base folder for each test module, and offers a tiny HTTP client."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SERVER = os.environ.get("NORVEX_TEST_SERVER", str(ROOT / "build" / "norvex_test_server"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")


class Service:
    def __init__(self, base, port, proc):
        self.base = Path(base)
        self.port = port
        self.proc = proc

    def request(self, method, path, body=None, headers=None, timeout=60):
        headers = dict(headers or {})
        headers.setdefault("Host", f"127.0.0.1:{self.port}")
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            if isinstance(body, (dict, list)) or body is None and False:
                body = json.dumps(body).encode()
                headers.setdefault("Content-Type", "application/json")
            if body is None and method in ("POST", "PUT", "PATCH"):
                body = b""
            conn.request(method, path, body=body, headers=headers)
            r = conn.getresponse()
            return Reply(r.status, r.getheaders(), r.read())
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post_json(self, path, value, **kw):
        return self.request("POST", path, body=json.dumps(value).encode(),
                            headers={"Content-Type": "application/json", **kw.pop("headers", {})}, **kw)

    def put_json(self, path, value, **kw):
        return self.request("PUT", path, body=json.dumps(value).encode(),
                            headers={"Content-Type": "application/json"}, **kw)

    def post_multipart(self, path, fields=(), files=(), **kw):
        """fields: [(name, text)], files: [(field, filename, bytes)]"""
        boundary = "----norvex" + uuid.uuid4().hex
        out = bytearray()
        for name, value in fields:
            out += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n".encode()
            out += value.encode() if isinstance(value, str) else value
            out += b"\r\n"
        for field, filename, data in files:
            out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; "
                    f"filename=\"{filename}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
            out += data
            out += b"\r\n"
        out += f"--{boundary}--\r\n".encode()
        return self.request("POST", path, body=bytes(out),
                            headers={"Content-Type": f"multipart/form-data; boundary={boundary}"}, **kw)

    def log_text(self, name="norvex.log"):
        p = self.base / "logs" / name
        return p.read_text("utf-8") if p.exists() else ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_service(base, with_frontend=True, extra_setup=None, args=()):
    base = Path(base)
    base.mkdir(parents=True, exist_ok=True)
    if with_frontend:
        shutil.copytree(ROOT / "frontend", base / "frontend", dirs_exist_ok=True)
    if extra_setup:
        extra_setup(base)
    port = free_port()
    # A service started again on the same folder finds the earlier start's
    # lines in its log: only a start hook after them counts.
    log_path = base / "logs" / "norvex.log"
    earlier = log_path.read_text("utf-8") if log_path.exists() else ""
    starts_before = earlier.count("Startup complete") + earlier.count("Startup error")
    log = open(base / "console.txt", "wb")
    proc = subprocess.Popen([SERVER, str(base), str(port), *args], stdout=log, stderr=subprocess.STDOUT,
                            cwd=str(base))
    deadline = time.time() + 30
    svc = Service(base, port, proc)
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("service exited: " + (base / "console.txt").read_text())
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                break
        except OSError:
            time.sleep(0.05)
    else:
        svc.stop()
        raise RuntimeError("service did not start")
    # Wait for the start hook to finish.
    while time.time() < deadline:
        text = svc.log_text()
        if text.count("Startup complete") + text.count("Startup error") > starts_before:
            break
        time.sleep(0.05)
    return svc


@pytest.fixture(scope="module")
def service():
    base = tempfile.mkdtemp(prefix="norvex-http-")
    svc = start_service(base)
    yield svc
    svc.stop()
    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def fresh_service():
    """A service of its own for tests that change global state."""
    base = tempfile.mkdtemp(prefix="norvex-http-")
    svc = start_service(base)
    yield svc
    svc.stop()
    shutil.rmtree(base, ignore_errors=True)
