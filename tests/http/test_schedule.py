"""The daily schedule through the real service: the jobs a watch folder gets,
their rebuilding from the table at start, and one real minute in which a job
fires once and its run appears in the history."""
import re
import shutil
import tempfile
import time
from pathlib import Path

from conftest import ROOT, start_service

BASE = "/api/v1/watch-folders/"
PDF = (ROOT / "tests" / "fixtures" / "batch" / "alpha.pdf").read_bytes()


def logged(svc, message, level="INFO", logger="Scheduler"):
    pattern = rf"^\S+ \[{level}\] {logger} \S+ - {re.escape(message)} ?$"
    return re.search(pattern, svc.log_text(), re.MULTILINE) is not None


def log_count(svc, message, level="INFO", logger="Scheduler"):
    pattern = rf"^\S+ \[{level}\] {logger} \S+ - {re.escape(message)} ?$"
    return len(re.findall(pattern, svc.log_text(), re.MULTILINE))


def ruleset(svc):
    r = svc.post_json("/api/v1/rulesets/", {"name": "Scheduled rules", "rules": {}})
    assert r.status == 200, r.text
    return r.json()["id"]


def create(svc, rid, input_path="/i", output_path="/o", **extra):
    r = svc.post_json(BASE, {"name": "Nightly", "input_path": str(input_path),
                             "output_path": str(output_path), "ruleset_id": rid, **extra})
    assert r.status == 200, r.text
    return r.json()["id"]


def test_entries_become_jobs_and_bad_entries_cost_only_themselves(fresh_service):
    svc = fresh_service
    rid = ruleset(svc)
    i = create(svc, rid, schedule_times="8:00,08:00, 25:00 ,0800,08:00:30, 13:00,13:00")
    assert logged(svc, f"Scheduled watch folder {i} at 8:00 (job ID: watch_folder_{i}_800)")
    assert logged(svc, f"Scheduled watch folder {i} at 08:00 (job ID: watch_folder_{i}_0800)")
    assert log_count(svc, f"Scheduled watch folder {i} at 13:00 (job ID: watch_folder_{i}_1300)") == 2
    text = svc.log_text()
    for bad in ("25:00", "0800", "08:00:30"):
        assert re.search(rf"\[ERROR\] Scheduler \S+ - Failed to schedule time {bad} for watch "
                         rf"folder {i}: .+", text), bad
    # Blank entries leave the folder's jobs in place.
    body = {"name": "Nightly", "input_path": "/i", "output_path": "/o", "ruleset_id": rid}
    assert svc.put_json(f"{BASE}{i}", {**body, "schedule_times": " , "}).status == 200
    assert logged(svc, f"Empty schedule times for watch folder {i}", "WARNING")
    assert not logged(svc, f"Removed scheduled job: watch_folder_{i}_0800")


def test_the_schedule_is_rebuilt_from_the_table_at_start():
    base = tempfile.mkdtemp(prefix="norvex-http-")
    svc = start_service(base)
    try:
        rid = ruleset(svc)
        on = create(svc, rid, schedule_times="06:15")
        off = create(svc, rid, schedule_times="06:30", enabled=False)
        create(svc, rid)  # enabled, without times: counted, not scheduled
        svc.stop()
        svc = start_service(base)
        assert logged(svc, "Job scheduler started")
        assert logged(svc, "Reloading schedules for 2 active watch folders")
        assert logged(svc, f"Scheduled watch folder {on} at 06:15 (job ID: watch_folder_{on}_0615)")
        assert f"watch_folder_{off}_" not in svc.log_text()
        assert logged(svc, "Job scheduler initialized and schedules loaded", logger="NorvexMain")
        svc.stop()
        assert logged(svc, "Shutting down job scheduler")
    finally:
        svc.stop()
        shutil.rmtree(base, ignore_errors=True)


def test_a_job_set_for_the_next_minute_fires_once(fresh_service, tmp_path):
    """Real time: waits for the next full minute of the local clock (up to a minute)."""
    svc = fresh_service
    inp = tmp_path / "in"
    inp.mkdir()
    (inp / "a.pdf").write_bytes(PDF)
    rid = ruleset(svc)
    now = time.time()
    # Leave a few seconds for setting the job up before it is due.
    due = (int(now // 60) + (1 if now % 60 < 55 else 2)) * 60
    hhmm = time.strftime("%H:%M", time.localtime(due))
    i = create(svc, rid, inp, tmp_path / "out", schedule_times=hhmm)
    assert logged(svc, f"Scheduled watch folder {i} at {hhmm} (job ID: watch_folder_{i}_{hhmm.replace(':', '')})")

    deadline = due + 30
    found = []
    while time.time() < deadline and not found:
        found = svc.get(f"{BASE}{i}/runs").json()
        time.sleep(0.2)
    assert len(found) == 1, "the job did not fire"
    assert time.time() >= due
    time.sleep(3)  # a second firing would come right after the first
    assert len(svc.get(f"{BASE}{i}/runs").json()) == 1
    assert log_count(svc, f"⏰ Scheduled execution triggered for watch folder {i}") == 1
    assert logged(svc, "✓ Scheduled job started successfully: Processing 1 PDF files")
    started = found[0]["started_at"]
    assert started[11:16] == hhmm, "recorded on the local clock, in the due minute"
