"""Request bodies that are cut off or malformed: every route that reads a
multipart upload or a JSON body refuses them with 400 before it validates,
batches or stores anything."""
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
