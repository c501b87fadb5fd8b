"""The memory budget of document work, through the HTTP API of a service whose
budget is small (96 MiB): runaway documents on the single-document routes are
refused with 503 and Retry-After while the service keeps answering, and a
batch holding one waits its turn and finishes."""
import concurrent.futures
import io
import shutil
import tempfile
import time
import zipfile
from pathlib import Path

import pytest

from conftest import start_service
from test_upload import tiny_pdf

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures"
# MuPDF's page loading grows on these 93 bytes until a memory limit stops it.
RUNAWAY = (FIXTURES / "pdf" / "runaway_93_bytes.pdf").read_bytes()
ALPHA = (FIXTURES / "batch" / "alpha.pdf").read_bytes()
BUSY = ("The service is busy: the memory for documents is in use by other work. "
        "Please try again in a moment.")
PLACEHOLDER = "[binary-pdf-content-no-text-extracted]"


@pytest.fixture(scope="module")
def small_budget():
    base = tempfile.mkdtemp(prefix="norvex-http-")
    svc = start_service(base, args=("--document-memory", "96"))
    yield svc
    svc.stop()
    shutil.rmtree(base, ignore_errors=True)


def upload(svc, route, name, data):
    return svc.post_multipart(route, files=[("file", name, data)], timeout=120)


def test_runaway_uploads_past_the_budget_are_refused_while_the_service_answers(small_budget):
    routes = ["/api/v1/upload"] * 4 + ["/api/preview-pdf-text"] * 2 + ["/api/v1/documents"] * 2
    with concurrent.futures.ThreadPoolExecutor(len(routes)) as pool:
        answers = [pool.submit(upload, small_budget, route, "runaway.pdf", RUNAWAY)
                   for route in routes]
        health = []
        while not all(a.done() for a in answers):
            health.append(small_budget.get("/api/v1/healthz").status)
            time.sleep(0.05)
    assert health and set(health) == {200}
    for route, answer in zip(routes, answers):
        r = answer.result()
        assert r.status == 503, (route, r.text)
        assert r.json() == {"detail": BUSY}
        assert r.header("Retry-After") == "10"
    log = small_budget.log_text()
    assert "Upload refused while the memory for documents is in use: runaway.pdf" in log
    assert "Preview refused while the memory for documents is in use: runaway.pdf" in log
    assert "Document refused while the memory for documents is in use: runaway.pdf" in log

    # The refused documents gave their memory back: an ordinary one is served.
    r = upload(small_budget, "/api/v1/upload", "invoice.pdf",
               tiny_pdf("Invoice number 4711 total amount due 1500"))
    assert r.status == 200, r.text
    assert "Invoice number 4711" in r.json()["report"]["pdf_text_preview"]


def test_a_page_picture_past_the_budget_is_refused_with_retry_after(small_budget):
    doc = small_budget.post_multipart(
        "/api/v1/documents",
        files=[("file", "kept.pdf", (FIXTURES / "pdf" / "two_columns.pdf").read_bytes())]).json()
    # The kept file turns into one whose page grows past any budget.
    kept = small_budget.base / "results" / ".documents" / f"{doc['document_id']}.pdf"
    kept.write_bytes(RUNAWAY)
    r = small_budget.get(f"/api/v1/documents/{doc['document_id']}/pages/1", timeout=120)
    assert r.status == 503, r.text
    assert r.json() == {"detail": BUSY}
    assert r.header("Retry-After") == "10"
    assert (f"Page refused while the memory for documents is in use: {doc['document_id']}"
            in small_budget.log_text())
    # The memory came back: an ordinary page is drawn.
    other = small_budget.post_multipart(
        "/api/v1/documents",
        files=[("file", "two.pdf", (FIXTURES / "pdf" / "two_columns.pdf").read_bytes())]).json()
    assert small_budget.get(f"/api/v1/documents/{other['document_id']}/pages/1").status == 200


def test_a_batch_waits_for_room_and_reads_a_runaway_entry_to_its_limit(small_budget):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("runaway.pdf", RUNAWAY)
        z.writestr("alpha.pdf", ALPHA)
    r = small_budget.post_multipart("/api/v1/submit",
                                    files=[("files", "bundle.zip", buf.getvalue())])
    assert r.status == 200, r.text
    task_id = r.json()["task_id"]
    deadline = time.time() + 120
    while True:
        state = small_budget.get(f"/api/v1/tasks/{task_id}").json()
        if state["state"] in ("SUCCESS", "FAILURE") or time.time() > deadline:
            break
        time.sleep(0.1)
    assert state["state"] == "SUCCESS", state
    files = state["info"]["files"]
    assert [f["filename"] for f in files] == ["runaway.pdf", "alpha.pdf"]
    # Read again with room of its own, the runaway fails at its limit as
    # any engine failure does; the other document is untouched.
    assert files[0]["report"]["pdf_text_preview"] == PLACEHOLDER
    assert "MemoryLimitError" in small_budget.log_text()
    assert files[1]["report"]["summary"]["length"] > 20
