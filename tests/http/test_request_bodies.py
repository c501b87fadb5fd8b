"""Request bodies that are cut off or malformed: every route that reads a
multipart upload or a JSON body refuses them with 400 before it validates,
batches or stores anything."""
import json
import socket
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
ALPHA = (ROOT / "tests" / "fixtures" / "batch" / "alpha.pdf").read_bytes()
BOUNDARY = "norvexcut"
INCOMPLETE = {"detail": "Incomplete or malformed multipart body"}


def part(field, filename, data):
    head = f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{field}"'
    if filename is not None:
        head += f'; filename="{filename}"\r\nContent-Type: application/pdf'
    return head.encode() + b"\r\n\r\n" + data + b"\r\n"


def complete(*parts):
    return b"".join(parts) + f"--{BOUNDARY}--\r\n".encode()


def post_raw(svc, path, body, content_type=f"multipart/form-data; boundary={BOUNDARY}"):
    return svc.request("POST", path, body=body, headers={"Content-Type": content_type})


def bodies(field):
    """The ways a multipart body with one PDF in `field` goes wrong."""
    whole = complete(part(field, "alpha.pdf", ALPHA))
    return {
        # A client that died mid-file: the first half of the PDF, no boundary after it.
        "cut in the file": whole[:len(whole) // 2],
        # The file ends, its closing boundary never comes.
        "no closing boundary": part(field, "alpha.pdf", ALPHA),
        "cut in the closing boundary": whole[:-6],
        "no boundary at all": b"just some bytes\r\n" + ALPHA,
        "a part without its head": f"--{BOUNDARY}\r\n".encode() + ALPHA,
    }


ROUTES = [("/api/v1/upload", "file"), ("/api/v1/submit", "files"),
          ("/api/preview-pdf-text", "file")]


@pytest.mark.parametrize("path,field", ROUTES)
@pytest.mark.parametrize("case", list(bodies("file")))
def test_an_incomplete_or_malformed_multipart_body_is_refused(service, path, field, case):
    before = sorted(p.name for p in (service.base / "results").iterdir())
    r = post_raw(service, path, bodies(field)[case])
    assert (r.status, r.json()) == (400, INCOMPLETE), r.text
    assert sorted(p.name for p in (service.base / "results").iterdir()) == before, \
        "nothing is batched"


@pytest.mark.parametrize("path,field", ROUTES)
def test_the_same_body_with_its_closing_boundary_is_answered(service, path, field):
    r = post_raw(service, path, complete(part(field, "alpha.pdf", ALPHA)))
    assert r.status == 200, r.text


def test_a_batch_cut_off_in_its_second_file_starts_no_task(fresh_service):
    body = complete(part("rules", None, b"{}"), part("files", "a.pdf", ALPHA),
                    part("files", "b.pdf", ALPHA))
    r = post_raw(fresh_service, "/api/v1/submit", body[:-len(ALPHA) // 2])
    assert (r.status, r.json()) == (400, INCOMPLETE)
    assert "Submit request with" not in fresh_service.log_text(), "the handler never ran"
    assert list((fresh_service.base / "results").iterdir()) == []


def send_cut_body(svc, path, head_extra, body, declared):
    """Declares `declared` bytes, sends `body` (fewer) and closes the sending side."""
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=20)
    try:
        s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{svc.port}\r\n{head_extra}"
                   f"Content-Length: {declared}\r\n\r\n").encode() + body)
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data
    finally:
        s.close()


def test_a_multipart_body_shorter_than_declared_is_refused(service):
    body = complete(part("file", "alpha.pdf", ALPHA))
    reply = send_cut_body(service, "/api/v1/upload",
                          f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n",
                          body[:len(body) // 2], len(body))
    assert reply.startswith(b"HTTP/1.1 400"), reply[:200]
    assert json.loads(reply.split(b"\r\n\r\n", 1)[1]) == INCOMPLETE


def test_a_json_body_shorter_than_declared_is_refused_and_nothing_is_stored(fresh_service):
    body = json.dumps({"name": "Cut off", "rules_json": {}}).encode()
    reply = send_cut_body(fresh_service, "/api/v1/rulesets/",
                          "Content-Type: application/json\r\n", body[:12], len(body))
    assert reply.startswith(b"HTTP/1.1 400"), reply[:200]
    assert json.loads(reply.split(b"\r\n\r\n", 1)[1]) == {"detail": "Incomplete request body"}
    assert fresh_service.get("/api/v1/rulesets/").json() == []


def test_a_post_without_length_or_body_is_answered_at_once(fresh_service):
    # Without Content-Length and Transfer-Encoding a request has no body
    # (curl -X POST sends such a request and keeps its side open).
    created = fresh_service.post_json("/api/v1/rulesets/", {"name": "Any", "rules_json": {}})
    assert created.status == 200, created.text
    path = f"/api/v1/rulesets/{created.json()['id']}/activate"
    with socket.create_connection(("127.0.0.1", fresh_service.port), timeout=30) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{fresh_service.port}\r\n"
                  "Connection: close\r\n\r\n".encode())
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 200"), reply[:200]
    assert fresh_service.get("/api/v1/rulesets/active").json()["id"] == created.json()["id"]
