"""Watch folders that run unattended, through the real service: only new or
changed files, files still being written left for the next run, subfolders,
duplicates by content and by business key, "check everything again", and a
folder without these settings running as it always did."""
import csv
import fcntl
import io
import json
import os
import re
import sqlite3
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "zip"))
from make_zip_fixtures import pdf  # noqa: E402  (the fixtures' own PDF writer)

BASE = "/api/v1/watch-folders/"
RUN_MEMBERS = ["id", "watch_folder_id", "started_at", "completed_at", "status", "pc_name",
               "output_path", "files_found", "files_processed", "files_succeeded", "files_failed",
               "error_message", "details"]
HOUR_AGO = time.time() - 3600


def doc(*lines):
    return pdf([list(lines)])


def put(path, data, mtime=HOUR_AGO):
    """Writes a file as a scanner would have finished it an hour ago."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (mtime, mtime))


def logged(svc, logger, message, level="INFO"):
    pattern = rf"^\S+ \[{level}\] {logger} \S+ - {re.escape(message)} ?$"
    return re.search(pattern, svc.log_text(), re.MULTILINE) is not None


def make_folder(svc, tmp, rules=None, **settings):
    inp, out = tmp / "in", tmp / "out"
    inp.mkdir(parents=True, exist_ok=True)
    r = svc.post_json("/api/v1/rulesets/", {"name": f"rules-{tmp.name}-{time.time_ns()}",
                                            "rules": rules or {"validations": {}}})
    assert r.status == 200, r.text
    r = svc.post_json(BASE, {"name": "Inbox", "input_path": str(inp), "output_path": str(out),
                             "ruleset_id": r.json()["id"]})
    assert r.status == 200, r.text
    folder = r.json()
    if settings:
        r = svc.put_json(f"{BASE}{folder['id']}/intake", settings)
        assert r.status == 200, r.text
    return folder, inp, out


def wait_task(svc, task_id, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        view = svc.get(f"{BASE}tasks/{task_id}").json()
        if view["status"] in ("SUCCESS", "FAILURE"):
            return view
        time.sleep(0.05)
    raise AssertionError(f"task {task_id} did not finish")


def run_to_end(svc, folder_id):
    """Runs the folder and waits for its batch; (the run's answer, its record)."""
    r = svc.request("POST", f"{BASE}{folder_id}/run")
    assert r.status == 200, r.text
    answer = r.json()
    if answer["task_id"] is not None:
        assert wait_task(svc, answer["task_id"])["status"] == "SUCCESS"
    return answer, run_record(svc, folder_id, answer["job_run_id"])


def run_record(svc, folder_id, run_id):
    runs = svc.get(f"{BASE}{folder_id}/runs?limit=-1").json()
    return next(r for r in runs if r["id"] == run_id)


def counts(record):
    return {k: record.get(k) for k in ("status", "files_found", "files_processed",
                                        "files_succeeded", "files_failed", "files_skipped",
                                        "files_not_ready", "files_duplicate")}


def result_rows(out, before=()):
    """The CSV rows of the one result folder made since `before` (folder names)."""
    [folder] = [p for p in out.iterdir() if p.name not in before]
    [table] = list(folder.glob("norvex_results_*.csv"))
    return list(csv.DictReader(io.StringIO(table.read_text("utf-8-sig"))))


def names(out):
    return {p.name for p in out.iterdir()} if out.exists() else set()


# ---- the run three times: new files, nothing new, one changed and one duplicate ----

def test_a_folder_run_three_times_checks_only_what_is_new(fresh_service, tmp_path):
    svc = fresh_service
    folder, inp, out = make_folder(svc, tmp_path, only_new_files=True, report_duplicates=True,
                                   wait_for_writes=True)
    fid = folder["id"]
    put(inp / "a.pdf", doc("Invoice A", "Total due: 10.00"))
    put(inp / "b.pdf", doc("Invoice B", "Total due: 20.00"))
    put(inp / "c.pdf", doc("Invoice C", "Total due: 30.00"))

    first, rec1 = run_to_end(svc, fid)
    assert first["files_count"] == 3 and first["message"] == "Processing 3 PDF files"
    assert (first["files_skipped"], first["files_not_ready"]) == (0, 0)
    assert counts(rec1) == {"status": "success", "files_found": 3, "files_processed": 3,
                            "files_succeeded": 3, "files_failed": 0, "files_skipped": 0,
                            "files_not_ready": 0, "files_duplicate": 0}
    rows = result_rows(out)
    assert [(r["Filename"], r["Duplicate Of"]) for r in rows] == [
        ("a.pdf", ""), ("b.pdf", ""), ("c.pdf", "")]
    assert list(rows[0])[-1] == "Duplicate Of"

    seen = names(out)
    second, rec2 = run_to_end(svc, fid)
    assert second == {"task_id": None, "watch_folder_id": fid, "job_run_id": rec2["id"],
                      "files_count": 0, "message": "No new PDF files to check",
                      "files_skipped": 3, "files_not_ready": 0, "files_failed": 0}
    assert counts(rec2) == {"status": "success", "files_found": 3, "files_processed": 0,
                            "files_succeeded": 0, "files_failed": 0, "files_skipped": 3,
                            "files_not_ready": 0, "files_duplicate": 0}
    assert rec2["completed_at"] is not None
    assert names(out) == seen, "nothing checked: no result folder"
    assert logged(svc, "WatchFolderRoutes",
                  f"Nothing new to check in {inp}: 3 already checked, 0 not ready")

    put(inp / "b.pdf", doc("Invoice B, corrected", "Total due: 25.00"))  # changed
    put(inp / "d.pdf", (inp / "a.pdf").read_bytes())                    # sent twice
    (inp / "c.pdf").rename(inp / "c-renamed.pdf")                       # only renamed
    third, rec3 = run_to_end(svc, fid)
    assert third["files_count"] == 2
    assert counts(rec3) == {"status": "success", "files_found": 4, "files_processed": 2,
                            "files_succeeded": 2, "files_failed": 0, "files_skipped": 2,
                            "files_not_ready": 0, "files_duplicate": 1}
    rows = result_rows(out, seen)
    assert [(r["Filename"], r["Duplicate Of"]) for r in rows] == [
        ("b.pdf", ""), ("d.pdf", f"a.pdf (run {rec1['id']})")]

    history = svc.get(f"{BASE}{fid}/runs").json()
    assert [r["id"] for r in history] == [rec3["id"], rec2["id"], rec1["id"]]
    assert list(history[0]) == RUN_MEMBERS + ["files_skipped", "files_not_ready",
                                              "files_duplicate"]
    assert svc.get(f"{BASE}{fid}/intake").json()["remembered_contents"] == 4
    # The folder's history: who started each run, and only batches have results.
    entries = svc.get(f"{BASE}{fid}/history").json()
    assert [e["run"]["id"] for e in entries] == [rec3["id"], rec2["id"], rec1["id"]]
    assert [(e["trigger"], e["result_available"]) for e in entries] == [
        ("manual", True), ("manual", False), ("manual", True)]
    assert (entries[1]["result_id"], entries[1]["run"]["files_skipped"]) == (None, 3)
    assert entries[0]["run"]["files_duplicate"] == 1


def test_check_everything_again_forgets_what_the_folder_checked(fresh_service, tmp_path):
    svc = fresh_service
    folder, inp, _ = make_folder(svc, tmp_path, only_new_files=True)
    fid = folder["id"]
    for name in ("a", "b"):
        put(inp / f"{name}.pdf", doc(f"Document {name}"))
    run_to_end(svc, fid)
    assert run_to_end(svc, fid)[0]["files_count"] == 0

    r = svc.request("DELETE", f"{BASE}{fid}/memory")
    assert (r.status, r.json()) == (200, {"forgotten_contents": 2})
    assert logged(svc, "WatchFolderRoutes",
                  f"Watch folder {fid} forgot 2 checked files: its next run checks every file again")
    again, rec = run_to_end(svc, fid)
    assert (again["files_count"], rec["files_skipped"]) == (2, 0)

    r = svc.request("DELETE", f"{BASE}987654/memory")
    assert (r.status, r.json()) == (404, {"detail": "Watch folder not found"})


# ---- files still being written ----

def test_files_still_being_written_wait_for_the_next_run(fresh_service, tmp_path):
    svc = fresh_service
    folder, inp, _ = make_folder(svc, tmp_path, wait_for_writes=True)
    fid = folder["id"]
    put(inp / "done.pdf", doc("Finished"))
    put(inp / "scanning.pdf", doc("Half"), mtime=time.time())
    put(inp / "held.pdf", doc("Held"))
    holder = open(inp / "held.pdf", "r+b")
    fcntl.lockf(holder, fcntl.LOCK_EX)  # a program still writing it
    try:
        first, rec = run_to_end(svc, fid)
    finally:
        holder.close()
    assert first["files_count"] == 1
    assert counts(rec) == {"status": "success", "files_found": 3, "files_processed": 1,
                           "files_succeeded": 1, "files_failed": 0, "files_skipped": 0,
                           "files_not_ready": 2, "files_duplicate": 0}
    assert logged(svc, "WatchFolderRoutes",
                  f"Left for the next run: {inp / 'scanning.pdf'} (changed in the last 10 seconds)")
    assert logged(svc, "WatchFolderRoutes",
                  f"Left for the next run: {inp / 'held.pdf'} (Held open by another program (locked))")

    os.utime(inp / "scanning.pdf", (HOUR_AGO, HOUR_AGO))
    second, rec = run_to_end(svc, fid)
    assert second["files_count"] == 3, "the folder remembers nothing: every ready file"
    assert rec["files_not_ready"] == 0


def test_a_run_with_every_file_not_ready_records_that_and_checks_nothing(fresh_service, tmp_path):
    svc = fresh_service
    folder, inp, out = make_folder(svc, tmp_path, wait_for_writes=True)
    put(inp / "a.pdf", doc("Arriving"), mtime=time.time())
    answer, rec = run_to_end(svc, folder["id"])
    assert (answer["task_id"], answer["files_not_ready"]) == (None, 1)
    assert (rec["status"], rec["files_not_ready"], rec["files_processed"]) == ("success", 1, 0)
    assert not out.exists()


# ---- subfolders and links ----

def test_subfolders_down_to_the_depth_set_and_links_kept_inside(fresh_service, tmp_path):
    svc = fresh_service
    folder, inp, out = make_folder(svc, tmp_path, include_subfolders=True, subfolder_depth=1)
    put(inp / "top.pdf", doc("Top"))
    put(inp / "2024" / "march.pdf", doc("March"))
    put(inp / "2024" / "archive" / "old.pdf", doc("Too deep"))
    put(tmp_path / "private" / "secret.pdf", doc("Not in the folder"))
    os.symlink(tmp_path / "private", inp / "private")
    os.symlink(inp / "2024", inp / "current")  # the same folder again: taken once
    answer, rec = run_to_end(svc, folder["id"])
    assert answer["files_count"] == 2
    assert counts(rec) == {"status": "partial", "files_found": 3, "files_processed": 2,
                           "files_succeeded": 2, "files_failed": 1, "files_skipped": 0,
                           "files_not_ready": 0, "files_duplicate": 0}
    assert sorted(r["Filename"] for r in result_rows(out)) == ["2024/march.pdf", "top.pdf"]
    assert logged(svc, "WatchFolderRoutes",
                  f"Failed to read {inp / 'private'}: "
                  "Not followed: the link leads out of the input folder", "ERROR")


def test_an_input_folder_replaced_by_a_file_or_a_link_out_is_a_true_failure(fresh_service,
                                                                              tmp_path):
    svc = fresh_service
    folder, inp, _ = make_folder(svc, tmp_path, include_subfolders=True)
    put(inp / "sub" / "a.pdf", doc("A"))
    # The subfolder becomes a file: nothing to take there, nothing failed.
    (inp / "sub" / "a.pdf").unlink()
    (inp / "sub").rmdir()
    put(inp / "sub", b"now a file")
    r = svc.request("POST", f"{BASE}{folder['id']}/run")
    assert (r.status, r.json()) == (400, {"detail": "No PDF files found in input folder"})
    [refused] = svc.get(f"{BASE}{folder['id']}/history").json()
    assert (refused["kind"], refused["reason"]) == ("refused", "No PDF files found in input folder")
    # The input folder itself becomes a file.
    (inp / "sub").unlink()
    inp.rmdir()
    put(inp, b"not a folder")
    r = svc.request("POST", f"{BASE}{folder['id']}/run")
    assert r.status == 500
    assert svc.get(f"{BASE}{folder['id']}/runs").json() == [], "no run was recorded"


def test_nothing_new_beside_a_file_that_never_reads_is_no_failed_run(fresh_service, tmp_path):
    """A link that leads nowhere stays in the folder for months: the days with
    nothing new say so, and count it, without a failed run."""
    svc = fresh_service
    folder, inp, _ = make_folder(svc, tmp_path, only_new_files=True)
    fid = folder["id"]
    put(inp / "a.pdf", doc("Invoice A"))
    os.symlink(tmp_path / "gone.pdf", inp / "dangling.pdf")
    _, rec1 = run_to_end(svc, fid)
    assert (rec1["status"], rec1["files_succeeded"], rec1["files_failed"]) == ("partial", 1, 1)
    answer, rec2 = run_to_end(svc, fid)
    assert answer == {"task_id": None, "watch_folder_id": fid, "job_run_id": rec2["id"],
                      "files_count": 0, "message": "No new PDF files to check",
                      "files_skipped": 1, "files_not_ready": 0, "files_failed": 1}
    assert counts(rec2) == {"status": "partial", "files_found": 2, "files_processed": 0,
                            "files_succeeded": 0, "files_failed": 1, "files_skipped": 1,
                            "files_not_ready": 0, "files_duplicate": 0}
    assert rec2["error_message"] is None and rec2["completed_at"] is not None
    # With nothing else in the folder, nothing could be read: that run failed.
    (inp / "a.pdf").unlink()
    r = svc.request("POST", f"{BASE}{fid}/run")
    assert (r.status, r.json()) == (500, {"detail": "Failed to read PDF files"})
    [rec3] = svc.get(f"{BASE}{fid}/runs?limit=1").json()
    assert (rec3["status"], rec3["error_message"]) == ("failed", "Failed to read any PDF files")


def test_the_input_folder_check_counts_the_files_of_the_subfolders_a_run_takes(fresh_service,
                                                                                tmp_path):
    svc = fresh_service
    folder, inp, _ = make_folder(svc, tmp_path, include_subfolders=True, subfolder_depth=1)
    put(inp / "2025" / "a.pdf", doc("A"))
    put(inp / "2025" / "deep" / "b.pdf", doc("Too deep"))
    checked = svc.get(f"{BASE}{folder['id']}/status").json()["input_folder"]
    assert (checked["pdf_files"], checked["warning"]) == (1, None)
    r = svc.post_json(f"{BASE}check-input", {"path": str(inp), "subfolder_depth": 2})
    assert (r.status, r.json()["pdf_files"], r.json()["warning"]) == (200, 2, None)
    # Without subfolders, as before: nothing directly in the folder.
    r = svc.post_json(f"{BASE}check-input", {"path": str(inp)})
    assert (r.json()["pdf_files"], r.json()["warning"]) == (
        0, "The folder holds no PDF files yet: a run now would be refused")
    assert svc.post_json(f"{BASE}check-input", {"path": str(inp), "subfolder_depth": "2"}).status == 422


# ---- duplicates by business key ----

def test_duplicates_by_business_key_within_a_run_and_across_runs(fresh_service, tmp_path):
    svc = fresh_service
    rules = {"fields": [{"name": "invoice_number", "lookFor": "Invoice number:"},
                        {"name": "supplier", "lookFor": "Supplier:"}],
             "duplicate_key": ["invoice_number", "supplier"]}
    folder, inp, out = make_folder(svc, tmp_path, rules=rules, only_new_files=True,
                                   report_duplicates=True)
    fid = folder["id"]
    put(inp / "first.pdf", doc("Invoice number: INV-7", "Supplier: ACME Ltd", "Total: 5"))
    put(inp / "scan.pdf", doc("Invoice number: inv-7", "Supplier:  acme ltd", "Scanned copy"))
    put(inp / "other.pdf", doc("Invoice number: INV-8", "Supplier: ACME Ltd"))
    put(inp / "no-key.pdf", doc("A letter without an invoice number"))
    _, rec1 = run_to_end(svc, fid)
    assert rec1["files_duplicate"] == 1
    rows = {r["Filename"]: r["Duplicate Of"] for r in result_rows(out)}
    assert rows == {"first.pdf": "", "no-key.pdf": "", "other.pdf": "",
                    "scan.pdf": f"first.pdf (run {rec1['id']}), same Invoice Number and Supplier"}

    seen = names(out)
    put(inp / "resent.pdf", doc("Invoice number: INV-8", "Supplier: ACME Ltd", "Reminder"))
    _, rec2 = run_to_end(svc, fid)
    assert (rec2["files_processed"], rec2["files_skipped"], rec2["files_duplicate"]) == (1, 4, 1)
    [row] = result_rows(out, seen)
    assert row["Duplicate Of"] == f"other.pdf (run {rec1['id']}), same Invoice Number and Supplier"


# ---- the settings ----

def test_the_settings_of_a_folder(fresh_service, tmp_path):
    svc = fresh_service
    folder, _, _ = make_folder(svc, tmp_path)
    fid = folder["id"]
    defaults = {"watch_folder_id": fid, "only_new_files": False, "wait_for_writes": False,
                "include_subfolders": False, "subfolder_depth": 1, "report_duplicates": False,
                "quiet_seconds": 10, "max_subfolder_depth": 20, "remembered_contents": 0}
    assert svc.get(f"{BASE}{fid}/intake").json() == defaults
    r = svc.put_json(f"{BASE}{fid}/intake", {"only_new_files": True, "include_subfolders": True,
                                             "subfolder_depth": 3})
    assert r.status == 200, r.text
    stored = {**defaults, "only_new_files": True, "include_subfolders": True, "subfolder_depth": 3}
    assert r.json() == stored and svc.get(f"{BASE}{fid}/intake").json() == stored
    assert svc.get(f"{BASE}{fid}").json() == folder, "the folder's own record is unchanged"

    for depth in (0, 21):
        r = svc.put_json(f"{BASE}{fid}/intake", {"subfolder_depth": depth})
        assert (r.status, r.json()) == (400, {"detail": "Subfolder depth must be from 1 to 20"})
    r = svc.put_json(f"{BASE}{fid}/intake", {"only_new_files": "yes"})
    assert r.status == 422 and r.json()["detail"][0]["loc"] == ["body", "only_new_files"]
    for method in ("GET", "PUT"):
        r = svc.request(method, f"{BASE}987654/intake", body=b"{}",
                        headers={"Content-Type": "application/json"})
        assert (r.status, r.json()) == (404, {"detail": "Watch folder not found"}), method
        r = svc.request(method, f"{BASE}0/intake", body=b"{}",
                        headers={"Content-Type": "application/json"})
        assert (r.status, r.json()) == (400, {"detail": "Invalid watch folder ID"}), method

    assert svc.request("DELETE", f"{BASE}{fid}").status == 200
    named = svc.post_json(BASE, {**{k: folder[k] for k in ("name", "input_path", "output_path",
                                                           "ruleset_id")}, "id": fid}).json()
    assert svc.get(f"{BASE}{named['id']}/intake").json() == defaults, "settings went with it"


# ---- a folder without the settings ----

def test_a_folder_without_settings_runs_exactly_as_before(fresh_service, tmp_path):
    svc = fresh_service
    plain, inp, out = make_folder(svc, tmp_path / "plain")
    put(inp / "a.pdf", doc("Invoice A", "Total due: 10.00"))
    put(inp / "b.pdf", doc("Invoice B", "Total due: 20.00"))
    (inp / "sub").mkdir()
    put(inp / "sub" / "c.pdf", doc("Not taken: no subfolders"))
    runs = [run_to_end(svc, plain["id"]) for _ in range(2)]
    for answer, rec in runs:
        assert list(answer) == ["task_id", "watch_folder_id", "job_run_id", "files_count",
                                "message"]
        assert answer["files_count"] == 2, "every file, every run"
        assert list(rec) == RUN_MEMBERS
        assert (rec["status"], rec["files_found"], rec["files_processed"]) == ("success", 2, 2)
    with sqlite3.connect(svc.base / "data" / "norvex.db") as db:
        tables = sorted(t for (t,) in db.execute("SELECT name FROM sqlite_master "
                                                 "WHERE type = 'table'"))
    assert tables == ["jobrun", "ruleset", "user", "watchfolder"]
    # Settings all off read as no settings: the same result files.
    off, inp2, out2 = make_folder(svc, tmp_path / "off", only_new_files=False)
    for name in ("a.pdf", "b.pdf"):
        put(inp2 / name, (inp / name).read_bytes())
    run_to_end(svc, off["id"])
    [plain_folder] = [p for p in out.iterdir()][:1]
    [off_folder] = list(out2.iterdir())
    for pattern in ("norvex_results_*.csv", "extraction_log.txt", "report.json"):
        [x] = list(plain_folder.glob(pattern))
        [y] = list(off_folder.glob(pattern))
        strip = (lambda t: re.sub(rb"(Generated: |\"generated_at\": )\S+", b"", t))
        assert strip(x.read_bytes()) == strip(y.read_bytes()), pattern


# ---- a database locked while the batch runs ----

def test_a_database_locked_at_the_batch_end_is_waited_for_and_nothing_is_lost(fresh_service,
                                                                              tmp_path):
    svc = fresh_service
    folder, inp, _ = make_folder(svc, tmp_path, only_new_files=True)
    fid = folder["id"]
    for n in range(40):
        put(inp / f"doc{n:02}.pdf", doc(f"Document {n}", "Total due: 1.00"))
    r = svc.request("POST", f"{BASE}{fid}/run")
    assert r.status == 200, r.text
    answer = r.json()
    # Another program holds the write lock for longer than a writer waits.
    holder = sqlite3.connect(svc.base / "data" / "norvex.db", timeout=30,
                             isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    held = threading.Timer(7.0, lambda: holder.execute("COMMIT"))
    held.start()
    try:
        assert wait_task(svc, answer["task_id"], timeout=120)["status"] == "SUCCESS"
        deadline = time.time() + 60
        while run_record(svc, fid, answer["job_run_id"])["status"] == "running":
            assert time.time() < deadline, "the run's end never landed"
            time.sleep(0.2)
    finally:
        held.join()
        holder.close()
    rec = run_record(svc, fid, answer["job_run_id"])
    assert (rec["status"], rec["files_succeeded"]) == ("success", 40)
    assert logged(svc, "worker_tasks", f"JobRun {rec['id']} not updated yet (database is locked): "
                  "retry 1 in 1 s", "WARNING"), "the lock was met"
    again, rec2 = run_to_end(svc, fid)
    assert (again["files_count"], rec2["files_skipped"]) == (0, 40), "every file was remembered"
