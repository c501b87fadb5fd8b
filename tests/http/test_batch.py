"""Batch submission, task status and the three downloads, through the HTTP API
of the real service: answers, refusals, status shapes, result files, archive
edge cases and a 500-file batch."""
import io
import json
import os
import re
import shutil
import tempfile
import time
import uuid
import zipfile
from pathlib import Path

import pytest

from conftest import start_service

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures"
ALPHA = (FIXTURES / "batch" / "alpha.pdf").read_bytes()
TWO_PAGES = (FIXTURES / "batch" / "two_pages.pdf").read_bytes()
RULES = json.dumps({"validations": {"signed": True, "dated": True,
                                    "must_contain": {"text": "total due"},
                                    "page_count": {"operator": ">=", "value": 2}}})
CANONICAL = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def submit(svc, files, rules=None, username=None):
    fields = []
    if rules is not None:
        fields.append(("rules", rules))
    if username is not None:
        fields.append(("username", username))
    return svc.post_multipart("/api/v1/submit", fields=fields,
                              files=[("files", name, data) for name, data in files])


def wait_done(svc, task_id, timeout=300):
    deadline = time.time() + timeout
    while time.time() < deadline:
        state = svc.get(f"/api/v1/tasks/{task_id}").json()
        if state["state"] in ("SUCCESS", "FAILURE"):
            return state
        time.sleep(0.05)
    raise AssertionError(f"task {task_id} did not finish")


def run_batch(svc, files, **kw):
    r = submit(svc, files, **kw)
    assert r.status == 200, r.text
    body = r.json()
    assert list(body) == ["task_id"], body
    return body["task_id"], wait_done(svc, body["task_id"])


def result_dirs(svc):
    root = svc.base / "results"
    return sorted(p.name for p in root.iterdir()) if root.exists() else []


def zip_bytes(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return buf.getvalue()


def test_a_batch_runs_and_its_files_download_as_attachments(service):
    task_id, status = run_batch(
        service, [("alpha.pdf", ALPHA), ("Report.PDF", TWO_PAGES), ("empty.pdf", b""),
                  ("bundle.zip", (FIXTURES / "zip" / "mixed.zip").read_bytes())],
        rules=RULES, username="ann")
    assert CANONICAL.match(task_id)
    assert status["task_id"] == task_id and status["state"] == "SUCCESS"
    info = status["info"]
    assert list(info) == ["status", "message", "total", "processed", "files_succeeded",
                          "files_skipped", "files", "result_files", "error", "results_path"]
    assert info["status"] == "completed" and info["message"] is None
    assert (info["total"], info["processed"], info["files_succeeded"]) == (5, 5, 4)
    assert [f["filename"] for f in info["files"]] == [
        "alpha.pdf", "Report.PDF", "empty.pdf", "invoices/march/a.pdf", "A.PDF"]
    assert info["files"][2] == {"filename": "empty.pdf", "error": "invalid or corrupted pdf"}
    assert info["result_files"] == {"csv": f"/api/v1/tasks/{task_id}/result.csv",
                                    "zip": f"/api/v1/tasks/{task_id}/results.zip"}
    assert info["error"] is None
    assert info["results_path"] == str(service.base / "results" / task_id)

    csv = service.get(f"/api/v1/tasks/{task_id}/result.csv")
    assert csv.status == 200
    assert csv.header("Content-Type").startswith("text/csv")
    name = re.fullmatch(r'attachment; filename="(norvex_results_\d{8}_\d{6}\.csv)"',
                        csv.header("Content-Disposition")).group(1)
    assert csv.body.startswith(b"\xef\xbb\xbfFilename,Status,Signature Type,Signed,")
    lines = csv.body.decode("utf-8-sig").split("\r\n")
    assert lines[-1] == ""
    # The columns of every row: those the first row lacks follow in the order they appear.
    assert lines[0].endswith(',"Contains ""total due""","Contains ""total due"" - Found",'
                             'Page Count (at least 2),Actual Page Count,Signature Details,'
                             'Date Found,Digital Signature Details,Error Details')

    report = service.get(f"/api/v1/tasks/{task_id}/report.json")
    assert report.status == 200
    assert report.header("Content-Type").startswith("application/json")
    assert report.header("Content-Disposition") == f'attachment; filename="{task_id}-report.json"'
    doc = report.json()
    assert list(doc) == ["generated_at", "total_files", "processed", "results"]
    # Split rows repeat their file; each row keeps its whole validation report.
    names = [row["Filename"] for row in doc["results"]]
    assert [n for i, n in enumerate(names) if i == 0 or names[i - 1] != n] == [
        "alpha.pdf", "Report.PDF", "empty.pdf", "invoices/march/a.pdf", "A.PDF"]
    assert all("validation_report" in row for row in doc["results"])

    pkg = service.get(f"/api/v1/tasks/{task_id}/results.zip")
    assert pkg.status == 200
    assert pkg.header("Content-Type").startswith("application/zip")
    stamp = name[len("norvex_results_"):-len(".csv")]
    assert pkg.header("Content-Disposition") == f'attachment; filename="norvex_results_{stamp}.zip"'
    with zipfile.ZipFile(io.BytesIO(pkg.body)) as z:
        assert z.testzip() is None
        members = z.namelist()
        assert z.read(name) == csv.body
    assert members[0] == name and members[-2:] == ["extraction_log.txt", "report.json"]

    log = service.log_text()
    assert "Submit request with 4 files, username: ann" in log
    assert f"Task {task_id} submitted to local worker" in log
    assert f"CSV download request for {task_id}" in log


def test_a_column_named_by_its_header_is_taken_from_the_labels_table_row(service):
    # Chromium's print of an invoice: an order table, then the items table.
    invoice = (FIXTURES / "pdf" / "chromium_invoice.pdf").read_bytes()
    rules = json.dumps({"fields": [
        {"name": "chair", "lookFor": "Ergonomic office chair", "column": "Amount"},
        {"name": "desk", "lookFor": "Standing desk", "column": "last"},
        {"name": "total", "lookFor": "Total due"}]})
    task_id, status = run_batch(service, [("invoice.pdf", invoice)], rules=rules)
    assert status["state"] == "SUCCESS"
    report = status["info"]["files"][0]["report"]
    assert report["extractions"] == {"Chair": "2,490.00", "Desk": "1,225.00", "Total": "4,074.60"}
    steps = [e.get("column_step") for e in report["extraction_log"]]
    assert steps == ["table row", "table row, last column", None]
    pkg = service.get(f"/api/v1/tasks/{task_id}/results.zip")
    with zipfile.ZipFile(io.BytesIO(pkg.body)) as z:
        log = z.read("extraction_log.txt").decode("utf-8")
    assert "  Extracted Value: '2,490.00'\n  Match Position: 108\n  Column Step: table row\n" in log


@pytest.fixture(scope="module")
def held():
    """A service whose batches wait before they start while `hold` exists:
    a test can tell a queued batch from a running one, and change a batch's
    results folder before it runs, without timing anything."""
    base = Path(tempfile.mkdtemp(prefix="norvex-http-"))
    hold = base / "hold"
    svc = start_service(base, args=("--hold-batches", str(hold)))
    svc.hold = hold
    yield svc
    svc.stop()
    shutil.rmtree(base, ignore_errors=True)


def test_a_just_submitted_task_shows_the_initial_progress(held):
    # While held, every batch keeps its worker: the four workers are taken
    # and the fifth batch waits in the queue.
    held.hold.touch()
    try:
        ids = [submit(held, [(f"d{i}.pdf", TWO_PAGES) for i in range(3)]).json()["task_id"]
               for _ in range(4)]
        queued = submit(held, [("a.pdf", ALPHA)]).json()["task_id"]
        initial = {"processed": 0, "total": 0, "current_file": "", "percent": 0, "error": None}
        for t in ids + [queued]:
            assert held.get(f"/api/v1/tasks/{t}").json() == {
                "task_id": t, "state": "PROGRESS", "info": initial}
    finally:
        held.hold.unlink()
    # A running batch's progress keeps the members and their order.
    while (running := held.get(f"/api/v1/tasks/{ids[0]}").json())["state"] == "PROGRESS":
        assert list(running["info"]) == ["processed", "total", "current_file", "percent", "error"]
    for t in ids + [queued]:
        assert wait_done(held, t)["state"] == "SUCCESS"


def test_a_failed_batch_keeps_its_last_progress_and_the_message(held):
    held.hold.touch()
    try:
        task_id = submit(held, [(f"d{i}.pdf", TWO_PAGES) for i in range(60)]).json()["task_id"]
        # The batch writes report.json last but one; a folder in its way fails it.
        (held.base / "results" / task_id / "report.json").mkdir()
    finally:
        held.hold.unlink()
    status = wait_done(held, task_id)
    assert status["state"] == "FAILURE"
    info = status["info"]
    assert list(info) == ["processed", "total", "current_file", "percent", "error"]
    assert (info["processed"], info["total"], info["percent"]) == (60, 60, 100)
    assert "report.json" in info["error"]
    assert f"Task {task_id} failed: " in held.log_text()
    # The service goes on.
    assert run_batch(held, [("a.pdf", ALPHA)])[1]["state"] == "SUCCESS"


@pytest.mark.parametrize("task_id,answer", [
    ("not-a-uuid", (400, {"detail": "Invalid task ID format"})),
    ("0123456789abcdef0123456789abcdeg", (400, {"detail": "Invalid task ID format"})),
])
def test_status_of_a_malformed_id_is_refused(service, task_id, answer):
    r = service.get(f"/api/v1/tasks/{task_id}")
    assert (r.status, r.json()) == answer
    assert f"Invalid task_id format: {task_id}" in service.log_text()


def test_status_of_an_unknown_or_differently_written_id_is_unknown(service):
    unknown = str(uuid.uuid4())
    assert service.get(f"/api/v1/tasks/{unknown}").json() == {
        "task_id": unknown, "state": "UNKNOWN", "info": None}
    task_id, _ = run_batch(service, [("a.pdf", ALPHA)])
    upper = task_id.upper()
    assert service.get(f"/api/v1/tasks/{upper}").json() == {
        "task_id": upper, "state": "UNKNOWN", "info": None}


def test_every_uuid_form_downloads_from_the_same_folder(service):
    task_id, _ = run_batch(service, [("a.pdf", ALPHA)])
    bare = task_id.replace("-", "")
    for written in (task_id.upper(), "{" + task_id + "}", "urn:uuid:" + task_id,
                    bare[:5] + "-" + bare[5:]):
        r = service.get(f"/api/v1/tasks/{written}/report.json")
        assert r.status == 200, written
        assert r.header("Content-Disposition") == f'attachment; filename="{task_id}-report.json"'
        assert service.get(f"/api/v1/tasks/{written}/results.zip").status == 200


@pytest.mark.parametrize("suffix,detail", [
    ("result.csv", "CSV result not found"),
    ("report.json", "Report not found"),
    ("results.zip", "ZIP result not found"),
])
def test_downloads_answer_400_for_no_uuid_and_404_for_no_file(service, suffix, detail):
    r = service.get(f"/api/v1/tasks/not-a-uuid/{suffix}")
    assert (r.status, r.json()) == (400, {"detail": "Invalid task ID"})
    r = service.get(f"/api/v1/tasks/{uuid.uuid4()}/{suffix}")
    assert (r.status, r.json()) == (404, {"detail": detail})


def test_a_result_folder_that_is_a_link_is_refused(service, tmp_path):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "report.json").write_text("{}")
    (outside / "norvex_results_20240101_000000.zip").write_bytes(b"PK\x05\x06" + bytes(18))
    linked = str(uuid.uuid4())
    os.symlink(outside, service.base / "results" / linked)
    for suffix in ("result.csv", "report.json", "results.zip"):
        r = service.get(f"/api/v1/tasks/{linked}/{suffix}")
        assert (r.status, r.json()) == (403, {"detail": "Access denied"}), suffix
    assert f"Path traversal attempt: {service.base / 'results' / linked}" in service.log_text()


def test_csv_download_takes_the_latest_and_falls_back_to_results_csv(service):
    folder_id = str(uuid.uuid4())
    folder = service.base / "results" / folder_id
    folder.mkdir()
    (folder / "results.csv").write_bytes(b"old,form\r\n")
    r = service.get(f"/api/v1/tasks/{folder_id}/result.csv")
    assert r.status == 200 and r.body == b"old,form\r\n"
    assert r.header("Content-Disposition") == f'attachment; filename="{folder_id}-results.csv"'
    (folder / "norvex_results_20240101_000000.csv").write_bytes(b"first")
    time.sleep(0.02)
    (folder / "norvex_results_20230101_000000.csv").write_bytes(b"created last")
    r = service.get(f"/api/v1/tasks/{folder_id}/result.csv")
    assert r.body == b"created last"
    assert r.header("Content-Disposition") == \
        'attachment; filename="norvex_results_20230101_000000.csv"'


def test_submission_refusals_create_no_result_folder(service):
    before = result_dirs(service)
    too_many = [(f"{i}.pdf", b"x") for i in range(500)] + [("data.tar.gz", b"x")]
    cases = [
        (too_many, None, 400,
         "Maximum 500 files allowed per batch. Please split your upload into smaller batches."),
        ([("a.pdf", ALPHA), ("data.tar.gz", b"x")], None, 400,
         "Only PDF and ZIP files allowed: data.tar.gz"),
        ([("a.pdf", ALPHA)], "   ", 400, "Invalid rules JSON format"),
    ]
    for files, rules, status, detail in cases:
        r = submit(service, files, rules=rules)
        assert (r.status, r.json()) == (status, {"detail": detail}), detail
    assert result_dirs(service) == before
    assert "Too many files: 501" in service.log_text()
    assert "Invalid file type: data.tar.gz" in service.log_text()

    r = service.post_multipart("/api/v1/submit", fields=[("rules", "{}")])
    assert r.status == 422
    assert r.json()["detail"][0]["loc"] == ["body", "files"]


def test_an_empty_rules_field_means_no_rules_and_names_are_never_paths(service):
    task_id, status = run_batch(service, [("../../x.pdf", ALPHA), ("e.pdf", b"")], rules="")
    assert status["state"] == "SUCCESS"
    assert [f["filename"] for f in status["info"]["files"]] == ["../../x.pdf", "e.pdf"]
    assert "Filename,Status,Error Details\r\n" in service.get(
        f"/api/v1/tasks/{task_id}/result.csv").text
    assert not (service.base / "x.pdf").exists() and not (service.base.parent / "x.pdf").exists()


def test_archive_edge_cases_become_report_entries(service):
    # 300 MiB of zeros in one entry: past the 256 MiB entry limit.
    bomb = zip_bytes([("first.pdf", ALPHA), ("zeros.pdf", bytes(300 << 20))])
    files = [("bomb.zip", bomb)] + [
        (name, (FIXTURES / "zip" / name).read_bytes())
        for name in ("overlap.zip", "encrypted.zip", "third_damaged.zip", "not_a_zip.zip",
                     "pdf_named.zip", "zip_named.pdf", "names.zip", "flagged_not_utf8.zip",
                     "no_pdf.zip")]
    _, status = run_batch(service, files)
    info = status["info"]
    failed = [f["filename"] for f in info["files"] if f.get("error") == "failed to extract zip"]
    assert failed == ["bomb.zip", "overlap.zip", "encrypted.zip", "third_damaged.zip",
                      "not_a_zip.zip", "pdf_named.zip"]
    assert [f["filename"] for f in info["files"][len(failed):]] == [
        "first.pdf", "plain.pdf", "one.pdf", "two.pdf", "inside.pdf",
        "rückseite.pdf", "utf8noflag├⌐.pdf", "счёт.pdf",
        "first.pdf", "rückseite.pdf", "last.pdf"]
    assert info["total"] == 11
    log = service.log_text()
    assert "Failed to extract zip bomb.zip: zeros.pdf: entry of 314572800 bytes" in log
    assert "Failed to extract zip overlap.zip: entries share overlapping data" in log


def test_a_500_file_batch_completes_with_every_result_file(fresh_service):
    files = [(f"doc_{i:03}.pdf", TWO_PAGES if i % 2 else ALPHA) for i in range(500)]
    task_id, status = run_batch(fresh_service, files, rules=RULES)
    assert status["state"] == "SUCCESS"
    assert status["info"]["total"] == 500 and status["info"]["files_succeeded"] == 500
    folder = fresh_service.base / "results" / task_id
    names = sorted(p.name for p in folder.iterdir())
    stamp = next(n for n in names if n.endswith(".csv"))[len("norvex_results_"):-4]
    assert names == sorted(["extraction_log.txt", "report.json",
                            f"norvex_results_{stamp}.csv", f"norvex_results_{stamp}.xlsx",
                            f"norvex_summary_{stamp}.pdf", f"norvex_results_{stamp}.zip"])
    csv = fresh_service.get(f"/api/v1/tasks/{task_id}/result.csv").body.decode("utf-8-sig")
    rows = csv.split("\r\n")[1:-1]
    # One row per document: a snippet over several lines is one value, written on one line.
    assert len(rows) == 500
    with zipfile.ZipFile(io.BytesIO(
            fresh_service.get(f"/api/v1/tasks/{task_id}/results.zip").body)) as z:
        assert z.namelist() == [f"norvex_results_{stamp}.csv", f"norvex_results_{stamp}.xlsx",
                                f"norvex_summary_{stamp}.pdf", "extraction_log.txt",
                                "report.json"]
