"""Watch folders through the real service: the registry and its schedule calls,
runs of an input folder with unreadable files, the task status view and cancel
mark, and the run history (which never passes to a new folder and never shows
a run of an earlier process as running)."""
import json
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time
import uuid
from datetime import datetime, timedelta
from pathlib import Path

import pytest

from conftest import ROOT, SERVER, start_service

BASE = "/api/v1/watch-folders/"
PDF = (ROOT / "tests" / "fixtures" / "batch" / "alpha.pdf").read_bytes()
MEMBERS = ["id", "name", "input_path", "output_path", "ruleset_id", "schedule_times",
           "move_processed", "processed_path", "delete_after", "enabled", "last_run",
           "files_processed_total", "created_at"]
RUN_MEMBERS = ["id", "watch_folder_id", "started_at", "completed_at", "status", "pc_name",
               "output_path", "files_found", "files_processed", "files_succeeded", "files_failed",
               "error_message", "details"]


def logged(svc, logger, message, level="INFO"):
    """Whether norvex.log holds a line of `logger` at `level` with exactly `message`."""
    pattern = rf"^\S+ \[{level}\] {logger} \S+ - {re.escape(message)} ?$"
    return re.search(pattern, svc.log_text(), re.MULTILINE) is not None


def log_count(svc, logger, message, level="INFO"):
    pattern = rf"^\S+ \[{level}\] {logger} \S+ - {re.escape(message)} ?$"
    return len(re.findall(pattern, svc.log_text(), re.MULTILINE))


def ruleset(svc, name=None):
    r = svc.post_json("/api/v1/rulesets/", {"name": name or "rules-" + uuid.uuid4().hex,
                                            "rules": {"text_contains": ["Alpha"]}})
    assert r.status == 200, r.text
    return r.json()["id"]


def folders(tmp):
    tmp = Path(tmp)
    (tmp / "in").mkdir(parents=True, exist_ok=True)
    return tmp / "in", tmp / "out"


def create(svc, input_path, output_path, ruleset_id, **extra):
    body = {"name": "Inbox", "input_path": str(input_path), "output_path": str(output_path),
            "ruleset_id": ruleset_id, **extra}
    r = svc.post_json(BASE, body)
    assert r.status == 200, r.text
    return r.json()


def run(svc, folder_id):
    return svc.request("POST", f"{BASE}{folder_id}/run")


def runs(svc, folder_id, query=""):
    r = svc.get(f"{BASE}{folder_id}/runs{query}")
    assert r.status == 200, r.text
    return r.json()


def wait_task(svc, task_id, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        view = svc.get(f"{BASE}tasks/{task_id}").json()
        if view["status"] in ("SUCCESS", "FAILURE"):
            return view
        time.sleep(0.05)
    raise AssertionError(f"task {task_id} did not finish")


def run_record(svc, folder_id, run_id):
    return next(r for r in runs(svc, folder_id, "?limit=-1") if r["id"] == run_id)


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


# ---- the registry ----

def test_create_answers_the_stored_folder_with_its_defaults(fresh_service, tmp):
    rid = ruleset(fresh_service)
    r = fresh_service.post_json(BASE, {"name": "Invoices", "input_path": "/data/in",
                                       "output_path": "/data/out", "ruleset_id": rid})
    assert r.status == 200, r.text
    w = r.json()
    assert list(w) == MEMBERS
    assert {k: w[k] for k in MEMBERS if k != "created_at"} == {
        "id": 1, "name": "Invoices", "input_path": "/data/in", "output_path": "/data/out",
        "ruleset_id": rid, "schedule_times": None, "move_processed": True,
        "processed_path": None, "delete_after": False, "enabled": True, "last_run": None,
        "files_processed_total": 0}
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,6})?", w["created_at"])
    assert fresh_service.get(BASE + "1").json() == w
    assert fresh_service.get(BASE).json() == [w]
    assert logged(fresh_service, "WatchFolderRoutes", "Creating watch folder: Invoices")
    assert logged(fresh_service, "WatchFolderRoutes", "Watch folder created: 1")
    assert logged(fresh_service, "WatchFolderRoutes", "Found 1 watch folders")


def test_create_keeps_every_member_as_received(fresh_service):
    rid = ruleset(fresh_service)
    body = {"id": 7, "name": "Kept", "input_path": "/i", "output_path": "/o", "ruleset_id": rid,
            "schedule_times": None, "move_processed": False, "processed_path": "/p",
            "delete_after": True, "enabled": False, "last_run": "2024-05-01T10:20:30",
            "files_processed_total": 12, "created_at": "2024-01-02 03:04:05.5"}
    w = fresh_service.post_json(BASE, body).json()
    assert w == {**body, "created_at": "2024-01-02T03:04:05.500000"}
    r = fresh_service.post_json(BASE, body)
    assert (r.status, r.text) == (500, "Internal Server Error"), "an id already in use"


@pytest.mark.parametrize("why, paths, detail", [
    ("both relative: input is tested first", ("in", "out"), "Input path must be absolute"),
    ("relative output", ("/in", "out"), "Output path must be absolute"),
    ("a Windows drive is not absolute here", ("C:\\in", "/out"), "Input path must be absolute"),
])
def test_create_refuses_relative_paths(service, why, paths, detail):
    rid = ruleset(service)
    r = service.post_json(BASE, {"name": "R", "input_path": paths[0], "output_path": paths[1],
                                 "ruleset_id": rid})
    assert (r.status, r.json()) == (400, {"detail": detail}), why


def test_create_with_an_unknown_rule_set_stores_nothing(fresh_service):
    r = fresh_service.post_json(BASE, {"name": "R", "input_path": "/i", "output_path": "/o",
                                       "ruleset_id": 99})
    assert (r.status, r.json()) == (404, {"detail": "Ruleset not found"})
    assert logged(fresh_service, "WatchFolderRoutes", "Ruleset not found: 99", "WARNING")
    assert fresh_service.get(BASE).json() == []


@pytest.mark.parametrize("why, body, loc", [
    ("name missing", {"input_path": "/i", "output_path": "/o", "ruleset_id": 1}, "name"),
    ("ruleset_id not a number", {"name": "n", "input_path": "/i", "output_path": "/o",
                                 "ruleset_id": "one"}, "ruleset_id"),
    ("enabled not a boolean", {"name": "n", "input_path": "/i", "output_path": "/o",
                               "ruleset_id": 1, "enabled": "yes"}, "enabled"),
    ("last_run no date-time", {"name": "n", "input_path": "/i", "output_path": "/o",
                               "ruleset_id": 1, "last_run": "yesterday"}, "last_run"),
])
def test_mistyped_bodies_are_refused_by_validation(service, why, body, loc):
    r = service.post_json(BASE, body)
    assert r.status == 422, why
    assert [e["loc"] for e in r.json()["detail"]] == [["body", loc]]


def test_ids_of_zero_or_less_and_missing_folders_are_refused(service):
    for method, suffix in [("GET", ""), ("DELETE", ""), ("POST", "/toggle"),
                           ("POST", "/update-stats?files_processed=1"), ("POST", "/run"),
                           ("GET", "/runs")]:
        r = service.request(method, f"{BASE}0{suffix}")
        assert (r.status, r.json()) == (400, {"detail": "Invalid watch folder ID"}), suffix
        r = service.request(method, f"{BASE}987654{suffix}")
        assert (r.status, r.json()) == (404, {"detail": "Watch folder not found"}), suffix
    assert service.get(BASE + "abc").status == 422
    assert logged(service, "WatchFolderRoutes", "Invalid watch folder ID: 0", "WARNING")
    assert logged(service, "WatchFolderRoutes", "Watch folder not found for toggle: 987654",
                  "WARNING")


def test_update_copies_the_settings_and_ignores_the_rest(fresh_service):
    rid = ruleset(fresh_service)
    w = create(fresh_service, "/i", "/o", rid, files_processed_total=3)
    body = {"id": 50, "name": "Renamed", "input_path": "/i2", "output_path": "/o2",
            "ruleset_id": 999, "schedule_times": None, "move_processed": False,
            "processed_path": "/done", "delete_after": True, "enabled": False,
            "last_run": "2020-01-01T00:00:00", "files_processed_total": 100,
            "created_at": "2020-01-01T00:00:00"}
    r = fresh_service.put_json(f"{BASE}{w['id']}", body)
    assert r.status == 200, r.text
    assert r.json() == {**w, "name": "Renamed", "input_path": "/i2", "output_path": "/o2",
                        "ruleset_id": 999, "move_processed": False, "processed_path": "/done",
                        "delete_after": True, "enabled": False}
    assert logged(fresh_service, "WatchFolderRoutes", f"Watch folder updated: {w['id']}")


def test_update_refusals_come_in_order(service):
    body = {"name": "n", "input_path": "rel", "output_path": "/o", "ruleset_id": 1}
    r = service.put_json(BASE + "0", body)
    assert r.json() == {"detail": "Invalid watch folder ID"}, "the id before the paths"
    r = service.put_json(BASE + "987654", body)
    assert (r.status, r.json()) == (400, {"detail": "Input path must be absolute"})
    r = service.put_json(BASE + "987654", {**body, "input_path": "/i"})
    assert (r.status, r.json()) == (404, {"detail": "Watch folder not found"})


def test_schedule_follows_create_update_toggle_and_delete(fresh_service):
    svc = fresh_service
    rid = ruleset(svc)
    w = create(svc, "/i", "/o", rid, schedule_times="08:00, 17:30")
    i = w["id"]
    assert logged(svc, "Scheduler", f"Scheduled watch folder {i} at 08:00 (job ID: watch_folder_{i}_0800)")
    assert logged(svc, "Scheduler", f"Scheduled watch folder {i} at 17:30 (job ID: watch_folder_{i}_1730)")
    assert logged(svc, "WatchFolderRoutes", f"Scheduled watch folder {i}")

    quiet = create(svc, "/i", "/o", rid, schedule_times="09:00", enabled=False)
    bare = create(svc, "/i", "/o", rid)
    empty = create(svc, "/i", "/o", rid, schedule_times="")
    for other in (quiet["id"], bare["id"], empty["id"]):
        assert not logged(svc, "WatchFolderRoutes", f"Scheduled watch folder {other}")
        assert f"watch_folder_{other}_" not in svc.log_text()
        # Not called at all: a call without times would say so.
        assert not logged(svc, "Scheduler", f"No schedule times provided for watch folder {other}",
                          "WARNING")

    body = {"name": "n", "input_path": "/i", "output_path": "/o", "ruleset_id": rid}
    svc.put_json(f"{BASE}{i}", {**body, "schedule_times": "10:15"})
    assert logged(svc, "Scheduler", f"Removed scheduled job: watch_folder_{i}_0800")
    assert logged(svc, "Scheduler", f"Removed scheduled job: watch_folder_{i}_1730")
    assert logged(svc, "Scheduler", f"Scheduled watch folder {i} at 10:15 (job ID: watch_folder_{i}_1015)")
    assert logged(svc, "WatchFolderRoutes", f"Updated schedule for watch folder {i}")

    svc.put_json(f"{BASE}{i}", {**body, "schedule_times": None})
    assert logged(svc, "Scheduler", f"Removed scheduled job: watch_folder_{i}_1015")
    assert logged(svc, "WatchFolderRoutes", f"Removed schedule for watch folder {i}")

    svc.put_json(f"{BASE}{i}", {**body, "schedule_times": "06:00"})
    first = svc.request("POST", f"{BASE}{i}/toggle").json()
    assert first["enabled"] is False
    assert logged(svc, "WatchFolderRoutes", f"Watch folder {i} enabled: False")
    assert logged(svc, "WatchFolderRoutes", f"Disabled schedule for watch folder {i}")
    assert log_count(svc, "Scheduler", f"Removed scheduled job: watch_folder_{i}_0600") == 1
    second = svc.request("POST", f"{BASE}{i}/toggle").json()
    assert second == {**first, "enabled": True}
    assert logged(svc, "WatchFolderRoutes", f"Watch folder {i} enabled: True")
    assert logged(svc, "WatchFolderRoutes", f"Enabled schedule for watch folder {i}")
    assert log_count(svc, "Scheduler",
                     f"Scheduled watch folder {i} at 06:00 (job ID: watch_folder_{i}_0600)") == 2

    r = svc.request("DELETE", f"{BASE}{i}")
    assert (r.status, r.json()) == (200, {"ok": True})
    assert log_count(svc, "Scheduler", f"Removed scheduled job: watch_folder_{i}_0600") == 2
    assert logged(svc, "WatchFolderRoutes", f"Watch folder deleted: {i}")
    assert logged(svc, "WatchFolderRoutes", f"Removed schedule for deleted watch folder {i}")
    r = svc.get(f"{BASE}{i}")
    assert (r.status, r.json()) == (404, {"detail": "Watch folder not found"})


def test_update_stats_adds_and_sets_last_run(fresh_service):
    rid = ruleset(fresh_service)
    w = create(fresh_service, "/i", "/o", rid)
    r = fresh_service.request("POST", f"{BASE}{w['id']}/update-stats?files_processed=0")
    assert r.status == 200
    assert r.json()["files_processed_total"] == 0 and r.json()["last_run"] is not None
    r = fresh_service.request("POST", f"{BASE}{w['id']}/update-stats?files_processed=5")
    assert r.json()["files_processed_total"] == 5
    r = fresh_service.request("POST", f"{BASE}{w['id']}/update-stats?files_processed=-1")
    assert (r.status, r.json()) == (400, {"detail": "Files processed cannot be negative"})
    r = fresh_service.request("POST", f"{BASE}{w['id']}/update-stats")
    assert r.status == 422
    assert r.json()["detail"][0]["loc"] == ["query", "files_processed"]
    assert logged(fresh_service, "WatchFolderRoutes",
                  f"Updating stats for watch folder {w['id']}: +5 files")
    assert logged(fresh_service, "WatchFolderRoutes", "Negative files_processed: -1", "WARNING")


def test_overlapping_stats_updates_lose_no_increment(fresh_service):
    rid = ruleset(fresh_service)
    w = create(fresh_service, "/i", "/o", rid)

    def report():
        for _ in range(5):
            r = fresh_service.request("POST", f"{BASE}{w['id']}/update-stats?files_processed=1")
            assert r.status == 200

    threads = [threading.Thread(target=report) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert fresh_service.get(f"{BASE}{w['id']}").json()["files_processed_total"] == 40


# ---- runs ----

def test_a_run_takes_the_pdf_files_in_any_case(fresh_service, tmp):
    svc = fresh_service
    inp, out = folders(tmp)
    (inp / "A.PDF").write_bytes(PDF)
    (inp / "b.pdf").write_bytes(PDF)
    (inp / "c.txt").write_text("not a pdf")
    w = create(svc, inp, out, ruleset(svc, "Alpha rules"))
    r = run(svc, w["id"])
    assert r.status == 200, r.text
    a = r.json()
    assert list(a) == ["task_id", "watch_folder_id", "job_run_id", "files_count", "message"]
    assert a["watch_folder_id"] == w["id"] and a["files_count"] == 2
    assert a["message"] == "Processing 2 PDF files"
    assert svc.get(f"{BASE}{w['id']}").json()["last_run"] is not None
    assert svc.get(f"{BASE}{w['id']}").json()["files_processed_total"] == 0

    view = wait_task(svc, a["task_id"])
    assert list(view) == ["id", "type", "status", "error", "created_at", "updated_at", "result"]
    assert view["type"] == "process_pdfs" and view["status"] == "SUCCESS"
    assert view["error"] is None
    assert view["result"] == {"processed": 2, "total": 2, "current_file": "", "percent": 0}

    rec = run_record(svc, w["id"], a["job_run_id"])
    assert list(rec) == RUN_MEMBERS
    assert rec["status"] == "success"
    assert (rec["files_found"], rec["files_processed"], rec["files_succeeded"],
            rec["files_failed"]) == (2, 2, 2, 0)
    assert rec["output_path"] == str(out) and rec["pc_name"] and rec["details"] is None
    assert rec["completed_at"] >= rec["started_at"]
    assert logged(svc, "WatchFolderRoutes", f"Created job run {a['job_run_id']} for watch folder {w['id']}")
    assert logged(svc, "WatchFolderRoutes",
                  f"Submitted watch folder {w['id']} as task {a['task_id']} with 2 files")


@pytest.mark.parametrize("why, setup, detail", [
    ("no PDF file", lambda inp: (inp / "a.txt").write_text("x"), "No PDF files found in input folder"),
    ("missing folder", lambda inp: shutil.rmtree(inp), "Input folder does not exist"),
])
def test_runs_refused_before_recording_anything(service, tmp, why, setup, detail):
    inp, out = folders(tmp)
    setup(inp)
    w = create(service, inp, out, ruleset(service))
    r = run(service, w["id"])
    assert (r.status, r.json()) == (400, {"detail": detail}), why
    assert runs(service, w["id"]) == []


def test_an_input_path_that_is_a_file_fails_the_listing(service, tmp):
    (tmp / "file").write_text("x")
    w = create(service, tmp / "file", tmp / "out", ruleset(service))
    r = run(service, w["id"])
    assert (r.status, r.text) == (500, "Internal Server Error")
    assert runs(service, w["id"]) == []


def test_a_run_of_a_folder_whose_rule_set_is_gone_is_refused(service, tmp):
    inp, out = folders(tmp)
    (inp / "a.pdf").write_bytes(PDF)
    rid = ruleset(service)
    w = create(service, inp, out, rid)
    assert service.request("DELETE", f"/api/v1/rulesets/{rid}").status == 200
    r = run(service, w["id"])
    assert (r.status, r.json()) == (404, {"detail": "Ruleset not found"})


def test_one_unreadable_file_of_three_ends_the_run_partial(fresh_service, tmp):
    svc = fresh_service
    inp, out = folders(tmp)
    (inp / "a.pdf").write_bytes(PDF)
    (inp / "b.pdf").write_bytes(PDF)
    os.mkfifo(inp / "x.pdf")  # no writer: reading it would block for ever
    w = create(svc, inp, out, ruleset(svc))
    r = run(svc, w["id"])
    assert r.status == 200, r.text
    a = r.json()
    assert a["files_count"] == 2
    # As the request answers (the batch's end writes the same three counts).
    answered = run_record(svc, w["id"], a["job_run_id"])
    assert (answered["files_found"], answered["files_processed"],
            answered["files_failed"]) == (3, 2, 1)
    assert logged(svc, "WatchFolderRoutes", f"Failed to read {inp / 'x.pdf'}: Not a regular file",
                  "ERROR")
    wait_task(svc, a["task_id"])
    rec = run_record(svc, w["id"], a["job_run_id"])
    assert rec["status"] == "partial", "the unreadable file still counts at the end"
    assert (rec["files_found"], rec["files_processed"], rec["files_succeeded"],
            rec["files_failed"]) == (3, 2, 2, 1)


def test_a_subfolder_named_like_a_pdf_counts_as_failed(fresh_service, tmp):
    svc = fresh_service
    inp, out = folders(tmp)
    (inp / "a.pdf").write_bytes(PDF)
    (inp / "sub.pdf").mkdir()
    w = create(svc, inp, out, ruleset(svc))
    a = run(svc, w["id"]).json()
    assert a["files_count"] == 1
    wait_task(svc, a["task_id"])
    rec = run_record(svc, w["id"], a["job_run_id"])
    assert (rec["status"], rec["files_found"], rec["files_succeeded"], rec["files_failed"]) == (
        "partial", 2, 1, 1)
    assert logged(svc, "WatchFolderRoutes", f"Failed to read {inp / 'sub.pdf'}: Is a directory",
                  "ERROR")


def test_a_run_with_no_readable_file_fails_and_says_so(fresh_service, tmp):
    svc = fresh_service
    inp, out = folders(tmp)
    (inp / "dir.pdf").mkdir()
    os.symlink(tmp / "nowhere.pdf", inp / "dangling.pdf")
    w = create(svc, inp, out, ruleset(svc))
    r = run(svc, w["id"])
    assert (r.status, r.json()) == (500, {"detail": "Failed to read PDF files"})
    [rec] = runs(svc, w["id"])
    assert rec["status"] == "failed"
    assert rec["error_message"] == "Failed to read any PDF files"
    assert (rec["files_found"], rec["files_failed"], rec["files_processed"]) == (2, 2, 0)
    started = datetime.fromisoformat(rec["started_at"])
    completed = datetime.fromisoformat(rec["completed_at"])
    assert timedelta(0) <= completed - started < timedelta(minutes=1), "one local clock"
    assert logged(svc, "WatchFolderRoutes", f"Failed to read any PDF files from {inp}", "ERROR")
    assert not out.exists(), "no result folder"


def test_a_result_folder_that_cannot_be_made_closes_the_run_as_failed(fresh_service, tmp):
    svc = fresh_service
    inp, _ = folders(tmp)
    (inp / "a.pdf").write_bytes(PDF)
    blocker = tmp / "blocker"
    blocker.write_text("a file where the output folder should be")
    w = create(svc, inp, blocker, ruleset(svc))
    r = run(svc, w["id"])
    assert (r.status, r.text) == (500, "Internal Server Error")
    [rec] = runs(svc, w["id"])
    assert rec["status"] == "failed", "not left running"
    assert rec["completed_at"] is not None and rec["error_message"]
    assert (rec["files_found"], rec["files_processed"], rec["files_failed"]) == (1, 1, 0)
    assert svc.get(f"{BASE}{w['id']}").json()["last_run"] is None, "no run was started"


def test_two_runs_make_two_result_folders_named_by_fresh_uuids(fresh_service, tmp):
    svc = fresh_service
    inp, out = folders(tmp)
    (inp / "a.pdf").write_bytes(PDF)
    w = create(svc, inp, out, ruleset(svc))
    tasks = [run(svc, w["id"]).json()["task_id"] for _ in range(2)]
    for t in tasks:
        wait_task(svc, t)
    names = sorted(p.name for p in out.iterdir())
    assert len(names) == 2
    for name in names:
        assert str(uuid.UUID(name)) == name and uuid.UUID(name).version == 4
        assert name not in tasks
        assert any(p.name.startswith("norvex_results_") for p in (out / name).iterdir())


@pytest.mark.skipif(shutil.which("pdftotext") is None, reason="needs pdftotext")
@pytest.mark.parametrize("times, shown", [(None, "Not scheduled"), ("", "Not scheduled"),
                                          ("07:45", "07:45")])
def test_the_run_description_names_the_schedule(service, tmp, times, shown):
    inp, out = folders(tmp)
    (inp / "a.pdf").write_bytes(PDF)
    w = create(service, inp, out, ruleset(service), schedule_times=times, enabled=False)
    a = run(service, w["id"]).json()
    wait_task(service, a["task_id"])
    [summary] = list(out.glob("*/norvex_summary_*.pdf"))
    text = subprocess.run(["pdftotext", str(summary), "-"], capture_output=True,
                          text=True, check=True).stdout
    assert shown in text
    assert "Manual Trigger" in text


# ---- task control ----

def test_status_and_cancel_of_an_unknown_task(service):
    r = service.get(f"{BASE}tasks/no-such-task")
    assert (r.status, r.json()) == (404, {"detail": "Task not found"})
    r = service.request("POST", f"{BASE}tasks/no-such-task/cancel")
    assert (r.status, r.json()) == (404, {"detail": "Task not found"})
    assert logged(service, "WatchFolderRoutes", "Task not found: no-such-task", "WARNING")


def test_cancelling_a_finished_task_changes_nothing(service, tmp):
    inp, out = folders(tmp)
    (inp / "a.pdf").write_bytes(PDF)
    w = create(service, inp, out, ruleset(service))
    a = run(service, w["id"]).json()
    before = wait_task(service, a["task_id"])
    r = service.request("POST", f"{BASE}tasks/{a['task_id']}/cancel")
    assert (r.status, r.json()) == (200, {"message": "Task already finished", "status": "SUCCESS"})
    assert service.get(f"{BASE}tasks/{a['task_id']}").json() == before


def test_cancelling_a_running_batch_marks_it_and_the_run_still_completes(fresh_service, tmp):
    svc = fresh_service
    inp, out = folders(tmp)
    for n in range(150):
        (inp / f"doc{n:03}.pdf").write_bytes(PDF)
    w = create(svc, inp, out, ruleset(svc))
    a = run(svc, w["id"]).json()
    r = svc.request("POST", f"{BASE}tasks/{a['task_id']}/cancel")
    assert (r.status, r.json()) == (200, {"message": "Task cancelled", "task_id": a["task_id"]})
    assert logged(svc, "WatchFolderRoutes", f"Task {a['task_id']} marked as REVOKED")
    view = wait_task(svc, a["task_id"], timeout=120)
    assert view["status"] == "SUCCESS"
    rec = run_record(svc, w["id"], a["job_run_id"])
    assert (rec["status"], rec["files_succeeded"]) == ("success", 150)


# ---- run history ----

def add_runs(svc, folder_id, count, status="success"):
    with sqlite3.connect(svc.base / "data" / "norvex.db", timeout=10) as db:
        for n in range(count):
            db.execute("INSERT INTO jobrun (watch_folder_id, started_at, status, files_found, "
                       "files_processed, files_succeeded, files_failed) "
                       "VALUES (?, ?, ?, 0, 0, 0, 0)",
                       (folder_id, f"2024-01-01 00:00:{n:02}.000000", status))


def test_runs_limit_newest_first(fresh_service):
    svc = fresh_service
    w = create(svc, "/i", "/o", ruleset(svc))
    add_runs(svc, w["id"], 22)
    assert runs(svc, w["id"], "?limit=0") == []
    default = runs(svc, w["id"])
    assert len(default) == 20
    assert [r["started_at"] for r in default[:2]] == ["2024-01-01T00:00:21", "2024-01-01T00:00:20"]
    assert len(runs(svc, w["id"], "?limit=-1")) == 22, "a negative limit gives every run"
    assert len(runs(svc, w["id"], "?limit=3")) == 3
    assert svc.get(f"{BASE}{w['id']}/runs?limit=x").status == 422
    assert logged(svc, "WatchFolderRoutes", f"Found 20 job runs for watch folder {w['id']}")


def test_a_new_folder_never_inherits_the_runs_of_a_deleted_one(fresh_service):
    svc = fresh_service
    rid = ruleset(svc)
    create(svc, "/i", "/o", rid)
    newest = create(svc, "/i", "/o", rid)
    add_runs(svc, newest["id"], 3)
    assert svc.request("DELETE", f"{BASE}{newest['id']}").status == 200
    fresh = create(svc, "/i", "/o", rid)
    assert fresh["id"] == newest["id"] + 1, "the id of the deleted folder's runs is not given again"
    assert runs(svc, fresh["id"]) == []
    # A body that names its own id gets it, runs and all.
    named = create(svc, "/i", "/o", rid, id=newest["id"])
    assert named["id"] == newest["id"] and len(runs(svc, named["id"])) == 3


def test_runs_left_running_by_an_earlier_process_are_closed_at_start():
    base = tempfile.mkdtemp(prefix="norvex-http-")
    svc = start_service(base)
    try:
        w = create(svc, "/i", "/o", ruleset(svc))
        add_runs(svc, w["id"], 1, status="running")
        add_runs(svc, w["id"], 1, status="success")
        svc.stop()
        svc = start_service(base)
        by_status = sorted((r["status"], r["error_message"]) for r in runs(svc, w["id"]))
        assert by_status == [("failed", "Interrupted before completion"), ("success", None)]
        [closed] = [r for r in runs(svc, w["id"]) if r["status"] == "failed"]
        assert closed["completed_at"] is not None
    finally:
        svc.stop()
        shutil.rmtree(base, ignore_errors=True)


def test_a_second_instance_that_cannot_bind_leaves_the_first_ones_runs_alone():
    base = tempfile.mkdtemp(prefix="norvex-http-")
    svc = start_service(base)
    try:
        w = create(svc, "/i", "/o", ruleset(svc))
        add_runs(svc, w["id"], 1, status="running")
        second = subprocess.run([SERVER, base, str(svc.port)], capture_output=True, timeout=60)
        assert second.returncode == 1
        [run] = runs(svc, w["id"])
        assert (run["status"], run["error_message"], run["completed_at"]) == ("running", None, None)
    finally:
        svc.stop()
        shutil.rmtree(base, ignore_errors=True)


def test_files_an_interrupted_write_left_are_removed_at_start():
    base = tempfile.mkdtemp(prefix="norvex-http-")
    output = Path(tempfile.mkdtemp(prefix="norvex-out-"))
    svc = start_service(base)
    try:
        create(svc, "/i", output, ruleset(svc))
        svc.stop()
        # What a process killed while writing its result files leaves.
        batch = svc.base / "results" / str(uuid.uuid4())
        run_folder = output / str(uuid.uuid4())
        stamp = "20240301_120000"
        for folder, names in (
                (batch, [f"norvex_results_{stamp}.csv", f".norvex_results_{stamp}.xlsx.part",
                         ".report.json.part"]),
                (run_folder, [f"norvex_results_{stamp}.csv", f".norvex_summary_{stamp}.pdf.part"]),
                (output / "my-notes", [".draft.part"])):
            folder.mkdir(parents=True)
            for name in names:
                (folder / name).write_bytes(b"PK\x03\x04 cut off")
        svc = start_service(base)
        assert svc.get("/api/v1/healthz").status == 200
        assert sorted(p.name for p in batch.iterdir()) == [f"norvex_results_{stamp}.csv"]
        assert sorted(p.name for p in run_folder.iterdir()) == [f"norvex_results_{stamp}.csv"]
        assert (output / "my-notes" / ".draft.part").exists(), "not a result folder"
        assert logged(svc, "app.tasks.cleanup",
                      f"Removed unfinished file: {run_folder / f'.norvex_summary_{stamp}.pdf.part'}")
    finally:
        svc.stop()
        shutil.rmtree(base, ignore_errors=True)
        shutil.rmtree(output, ignore_errors=True)
