"""The HTTP application itself: route table order, the conventions for
unmatched requests, the static frontend, the cross-origin and Host checks,
request validation and body limits."""
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import SERVER, free_port, start_service

ALPHA = (Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "batch" / "alpha.pdf").read_bytes()


def test_debug_routes_lists_its_own_route_first_and_never_the_frontend(service):
    r = service.get("/debug/routes")
    assert r.status == 200
    routes = r.json()["routes"]
    assert routes[0] == {"path": "/debug/routes", "methods": ["GET"], "name": "list_routes"}
    assert all(list(e.keys()) == ["path", "methods", "name"] for e in routes)
    assert all(e["path"] != "/" for e in routes)
    names = [e["name"] for e in routes]
    assert len(names) == len(set(zip(names, [e["path"] for e in routes])))


def test_root_serves_the_frontend_index(service):
    r = service.get("/")
    assert r.status == 200
    assert r.header("Content-Type").startswith("text/html")
    assert b"<html" in r.body.lower()
    assert r.header("Content-Security-Policy") == "default-src 'self'"
    assert r.header("X-Content-Type-Options") == "nosniff"


@pytest.mark.parametrize("method,path,status,detail", [
    ("GET", "/api/v1/nothing-here", 404, "Not Found"),          # unknown path, GET: static 404
    ("POST", "/api/v1/nothing-here", 405, "Method Not Allowed"),  # any other method: 405
    ("GET", "/api/v1/upload", 404, "Not Found"),                 # a POST-only route, GET: static
    ("DELETE", "/debug/routes", 405, "Method Not Allowed"),
    ("GET", "/debug/routes/", 404, "Not Found"),                  # trailing slash: no redirect
])
def test_unmatched_requests_go_to_the_static_service(service, method, path, status, detail):
    r = service.request(method, path)
    assert r.status == status
    assert r.json() == {"detail": detail}


@pytest.mark.parametrize("path", [
    "/../conftest.py",
    "/%2e%2e/%2e%2e/etc/passwd",
    "/..%2fconsole.txt",
    "/index.html%00.txt",
    "/index.html.",
    "/index.html%20",
    "/con",
    "/a%5c..%5cindex.html",
    "/c:/windows",
    "/%0aindex.html",
])
def test_paths_that_would_leave_the_frontend_name_nothing(service, path):
    r = service.get(path)
    assert r.status == 404
    assert r.json() == {"detail": "Not Found"}


def test_a_link_inside_the_frontend_that_points_outside_names_nothing(fresh_service):
    secret = fresh_service.base / "secret.txt"
    secret.write_text("secret")
    (fresh_service.base / "frontend" / "leak.txt").symlink_to(secret)
    (fresh_service.base / "frontend" / "leakdir").symlink_to(fresh_service.base)
    assert fresh_service.get("/leak.txt").status == 404
    assert fresh_service.get("/leakdir/secret.txt").status == 404


def test_a_directory_without_its_slash_is_redirected_then_served(fresh_service):
    sub = fresh_service.base / "frontend" / "docs"
    sub.mkdir()
    (sub / "index.html").write_text("<html>docs</html>")
    (sub / "app.js").write_text("export const x = 1;")
    r = fresh_service.get("/docs?x=1")
    assert r.status == 307
    assert r.header("Location") == "/docs/?x=1"
    r = fresh_service.get("/docs/")
    assert r.status == 200 and r.body == b"<html>docs</html>"
    r = fresh_service.get("/docs/app.js")
    assert r.header("Content-Type").startswith("text/javascript")
    head = fresh_service.request("HEAD", "/docs/app.js")
    assert head.status == 200 and head.body == b""


def test_without_the_frontend_unknown_paths_are_404_and_slashes_redirect():
    base = Path(tempfile.mkdtemp(prefix="norvex-http-"))
    svc = start_service(base, with_frontend=False)
    try:
        assert svc.get("/").json() == {"detail": "Not Found"}
        assert svc.get("/").status == 404
        r = svc.request("POST", "/debug/routes")
        assert r.status == 405 and r.json() == {"detail": "Method Not Allowed"}
        r = svc.get("/debug/routes/")
        assert r.status == 307 and r.header("Location") == "/debug/routes"
        assert "✗ Frontend directory not found" in svc.log_text("errors.log") or \
            "Frontend directory not found" in svc.log_text()
        assert svc.get("/debug/routes").status == 200
    finally:
        svc.stop()
        shutil.rmtree(base, ignore_errors=True)


def origin(service):
    return f"http://127.0.0.1:{service.port}"


def test_preflight_from_the_service_origin_is_answered_by_the_policy(service):
    r = service.request("OPTIONS", "/api/v1/submit", headers={
        "Origin": origin(service), "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "content-type,x-extra"})
    assert r.status == 200
    assert r.header("Access-Control-Allow-Origin") == origin(service)
    assert r.header("Access-Control-Allow-Credentials") == "true"
    assert r.header("Access-Control-Allow-Methods") == "GET, POST, PUT, DELETE, OPTIONS"
    assert r.header("Access-Control-Allow-Headers") == "content-type,x-extra"
    assert "Origin" in r.header("Vary")


@pytest.mark.parametrize("headers", [
    {"Access-Control-Request-Method": "PATCH"},           # a method outside the five
])
def test_preflight_for_other_methods_is_refused(service, headers):
    r = service.request("OPTIONS", "/api/v1/submit", headers={"Origin": origin(service), **headers})
    assert r.status == 400


def test_foreign_origins_are_refused(service):
    r = service.request("OPTIONS", "/api/v1/submit", headers={
        "Origin": "http://evil.example", "Access-Control-Request-Method": "POST"})
    assert r.status == 400
    assert r.header("Access-Control-Allow-Origin") is None
    for o in ("http://evil.example", "null", "http://localhost:9999"):
        r = service.get("/debug/routes", headers={"Origin": o})
        assert r.status == 403 and r.json() == {"detail": "Origin not allowed"}
    r = service.get("/api/v1/healthz", headers={"Sec-Fetch-Site": "cross-site"})
    assert r.status == 403


def test_the_service_origin_gets_credentials_and_its_own_origin(service):
    r = service.get("/debug/routes", headers={"Origin": origin(service), "Cookie": "a=b"})
    assert r.status == 200
    assert r.header("Access-Control-Allow-Origin") == origin(service)
    assert r.header("Access-Control-Allow-Credentials") == "true"
    r = service.get("/debug/routes")  # no Origin: no cross-origin headers
    assert r.header("Access-Control-Allow-Origin") is None


@pytest.mark.parametrize("host", [
    "evil.example", "evil.example:8000", "evil.example:{p}", "localhost:1", "127.0.0.2",
    "localhost.evil.example", "127.0.0.1.evil.example:{p}", "localhost:{p}0", "localhost:",
    "[::1]:", "::1", "[::2]:{p}", "localhost:{p}:{p}", "user@localhost:{p}", "localhost :{p}",
])
def test_requests_for_other_hosts_are_refused(service, host):
    r = service.get("/debug/routes", headers={"Host": host.format(p=service.port)})
    assert r.status == 403
    assert r.json() == {"detail": "Host not allowed"}


@pytest.mark.parametrize("host", [
    "localhost:{p}", "127.0.0.1:{p}", "[::1]:{p}",
    "localhost", "127.0.0.1", "[::1]",                      # no port: the default one
    "LOCALHOST:{p}", "LocalHost", "localHOST:{p}",           # names are not case-sensitive
])
def test_requests_for_the_loopback_names_are_served(service, host):
    assert service.get("/debug/routes", headers={"Host": host.format(p=service.port)}).status == 200


def raw_reply(service, request):
    """Sends raw request bytes and reads the whole answer (the server closes)."""
    with socket.create_connection(("127.0.0.1", service.port), timeout=20) as s:
        s.sendall(request.replace(b"{p}", str(service.port).encode()))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def test_an_http_1_0_request_without_host_is_served(service):
    reply = raw_reply(service, b"GET /api/v1/healthz HTTP/1.0\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 200"), reply[:200]
    assert reply.endswith(b'{"status":"ok"}')


@pytest.mark.parametrize("host_line", [b"", b"Host: \r\n", b"Host:\r\n"])
def test_an_http_1_1_request_without_host_is_a_bad_request(service, host_line):
    reply = raw_reply(service,
                      b"GET /api/v1/healthz HTTP/1.1\r\n" + host_line + b"Connection: close\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 400"), reply[:200]
    assert reply.endswith(b'{"detail":"Missing Host header"}')


@pytest.mark.parametrize("hosts", [
    ["127.0.0.1:{p}", "evil.example"], ["evil.example", "127.0.0.1:{p}"],
    ["127.0.0.1:{p}", "127.0.0.1:{p}"], ["localhost", "LOCALHOST"],
])
def test_a_request_with_more_than_one_host_header_is_refused(service, hosts):
    head = b"GET /debug/routes HTTP/1.1\r\n" + b"".join(
        b"Host: " + h.encode() + b"\r\n" for h in hosts) + b"Connection: close\r\n\r\n"
    reply = raw_reply(service, head)
    assert reply.startswith(b"HTTP/1.1 400"), reply[:200]
    assert reply.endswith(b'{"detail":"More than one Host header"}')


def test_a_second_instance_cannot_share_the_port(service):
    base = Path(tempfile.mkdtemp(prefix="norvex-http-"))
    try:
        proc = subprocess.run([SERVER, str(base), str(service.port)], capture_output=True,
                              timeout=60)
        assert proc.returncode == 1
        assert service.get("/debug/routes").status == 200
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_banner_is_printed_with_the_results_folder(service):
    console = (service.base / "console.txt").read_text("utf-8")
    assert "=" * 60 + "\n🚀 Norvex PDF Validator Starting...\n" + "=" * 60 in console
    assert f"📍 Local:   http://localhost:{service.port}" in console
    assert "🌐 Network: http://" in console
    assert f"📁 Results: {service.base / 'results'}" in console
    assert (service.base / "results").is_dir()


def test_sigterm_stops_the_server_and_runs_the_stop_hook():
    base = Path(tempfile.mkdtemp(prefix="norvex-http-"))
    svc = start_service(base)
    try:
        svc.proc.terminate()
        assert svc.proc.wait(timeout=30) == 0
        assert "HTTP server stopped" in svc.log_text()
    finally:
        svc.stop()
        shutil.rmtree(base, ignore_errors=True)


def test_slow_clients_do_not_stall_the_others(service):
    """200 connections trickle their request heads (more than there are
    workers); health and an upload are still answered at once."""
    trickles = []
    for i in range(200):
        s = socket.create_connection(("127.0.0.1", service.port))
        s.sendall(b"GET /debug/routes HTTP/1.1\r\n" if i % 2 else b"POST /api/v1/upload HTTP/1.1\r\n")
        trickles.append(s)
    try:
        for s in trickles:
            s.sendall(b"X-Slow: 1\r\n")
        started = time.time()
        r = service.get("/api/v1/healthz", timeout=5)
        assert r.status == 200
        r = service.post_multipart("/api/v1/upload", files=[("file", "alpha.pdf", ALPHA)], timeout=5)
        assert r.status == 200, r.text
        assert time.time() - started < 5
    finally:
        for s in trickles:
            s.close()


def test_requests_on_a_kept_alive_connection(service):
    """Several requests on one connection, the last two sent at once."""
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as s:
        health = f"GET /api/v1/healthz HTTP/1.1\r\nHost: 127.0.0.1:{service.port}\r\n\r\n".encode()
        replies = b""
        for sent, expected in ((health, 1), (health + health, 3)):
            s.sendall(sent)
            while replies.count(b'{"status":"ok"}') < expected:
                chunk = s.recv(65536)
                assert chunk, replies
                replies += chunk
        assert replies.count(b"HTTP/1.1 200 OK\r\n") == 3


def test_malformed_requests_get_4xx_and_the_server_keeps_answering(service):
    raw = [
        b"POST /api/v1/upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: multipart/form-data; "
        b"boundary=x\r\nContent-Length: 10\r\n\r\n--x\r\ngarb",
        b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX: " + b"a" * 20000 + b"\r\n\r\n",
        b"BREW /coffee HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n",
    ]
    for payload in raw:
        s = socket.create_connection(("127.0.0.1", service.port), timeout=10)
        try:
            s.sendall(payload.replace(b"%d", str(service.port).encode()))
            data = s.recv(100)
            assert data.startswith(b"HTTP/1.1 4"), data
        except (ConnectionResetError, socket.timeout):
            pass
        finally:
            s.close()
    assert service.get("/debug/routes").status == 200


def raw_exchange(service, head, body=b"", read_timeout=20):
    """Sends a request head (and optional body) and returns the status line."""
    s = socket.create_connection(("127.0.0.1", service.port), timeout=read_timeout)
    try:
        s.sendall(head + body)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data
    finally:
        s.close()


def test_a_single_file_upload_beyond_256_mib_is_refused_before_it_is_read(service):
    head = (f"POST /api/v1/upload HTTP/1.1\r\nHost: 127.0.0.1:{service.port}\r\n"
            "Content-Type: multipart/form-data; boundary=b\r\n"
            f"Content-Length: {300 * 1024 * 1024}\r\n\r\n").encode()
    reply = raw_exchange(service, head)
    assert reply.startswith(b"HTTP/1.1 413"), reply[:100]
    assert service.get("/debug/routes").status == 200


def test_more_than_1024_multipart_parts_are_refused(service):
    parts = [("files", f"f{i}.pdf", b"%PDF-1.4\n") for i in range(1100)]
    r = service.post_multipart("/api/v1/submit", files=parts)
    assert r.status == 413
    assert r.json() == {"detail": "Upload too large"}


def test_without_network_the_banner_shows_localhost():
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not available")
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot make a network namespace here")
    base = Path(tempfile.mkdtemp(prefix="norvex-http-"))
    try:
        port = free_port()
        proc = subprocess.Popen(["unshare", "--net", "sh", "-c",
                                 f"ip link set lo up 2>/dev/null; exec {SERVER} {base} {port}"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        deadline = time.time() + 30
        while time.time() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            lines.append(line)
            if line.startswith("🌐 Network:"):
                break
        proc.terminate()
        proc.wait(timeout=30)
        assert f"🌐 Network: http://localhost:{port}\n" in lines
    finally:
        shutil.rmtree(base, ignore_errors=True)
