"""A watch folder's history through the real service: runs it refused, with
their reasons, beside the runs that began (who started each, and a link to
its results); its status with the next scheduled time; and the check of an
input folder the form makes as it is typed."""
import shutil
import tempfile
from pathlib import Path

import pytest

from conftest import start_service
from test_watch_folders import BASE, PDF, create, folders, ruleset, run, runs, wait_task


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


def folder_history(svc, folder_id, query=""):
    r = svc.get(f"{BASE}{folder_id}/history{query}")
    assert r.status == 200, r.text
    return r.json()


def status(svc, folder_id):
    r = svc.get(f"{BASE}{folder_id}/status")
    assert r.status == 200, r.text
    return r.json()


def test_refused_runs_are_kept_with_their_reasons_but_make_no_run_record(service, tmp):
    inp, out = folders(tmp)
    rid = ruleset(service)
    w = create(service, inp, out, rid)
    assert run(service, w["id"]).status == 400  # an empty folder
    shutil.rmtree(inp)
    assert service.request("POST", f"{BASE}{w['id']}/run",
                           headers={"X-Norvex-Trigger": "schedule"}).status == 400
    inp.write_text("a file, not a folder")
    assert run(service, w["id"]).status == 500
    inp.unlink()
    inp.mkdir()
    (inp / "a.pdf").write_bytes(PDF)
    assert service.request("DELETE", f"/api/v1/rulesets/{rid}").status == 200
    assert run(service, w["id"]).status == 404

    assert runs(service, w["id"]) == [], "a refused run makes no run record"
    entries = folder_history(service, w["id"])
    assert [(e["kind"], e["trigger"], e["status"], e["reason"]) for e in entries] == [
        ("refused", "manual", 404, "Ruleset not found"),
        ("refused", "manual", 500, "Input folder cannot be read: Not a directory"),
        ("refused", "schedule", 400, "Input folder does not exist"),
        ("refused", "manual", 400, "No PDF files found in input folder"),
    ]
    assert entries[0]["at"] >= entries[-1]["at"]
    assert folder_history(service, w["id"], "?limit=2") == entries[:2]
    assert status(service, w["id"])["latest"] == entries[0]


def test_runs_say_who_started_them_and_lead_to_their_results(service, tmp):
    inp, out = folders(tmp)
    (inp / "a.pdf").write_bytes(PDF)
    w = create(service, inp, out, ruleset(service), name="Invoices in")
    by_hand = run(service, w["id"]).json()
    wait_task(service, by_hand["task_id"])
    scheduled = service.request("POST", f"{BASE}{w['id']}/run",
                                headers={"X-Norvex-Trigger": "schedule"}).json()
    wait_task(service, scheduled["task_id"])

    entries = folder_history(service, w["id"])
    assert [(e["kind"], e["trigger"], e["run"]["id"]) for e in entries] == [
        ("run", "schedule", scheduled["job_run_id"]), ("run", "manual", by_hand["job_run_id"])]
    assert entries[0]["run"]["status"] == "success"
    for e in entries:
        assert e["result_available"] is True
        assert (out / e["result_id"]).is_dir()
        result = service.get(f"/api/v1/results/{e['result_id']}").json()
        assert result["origin"]["watch_folder_name"] == "Invoices in"
        assert result["origin"]["trigger"] == e["trigger"]
        assert result["documents"] == 1
        csv = service.get(f"/api/v1/results/{e['result_id']}/files/csv")
        assert csv.status == 200 and b"a.pdf" in csv.body
    assert status(service, w["id"])["latest"] == entries[0]

    shutil.rmtree(out / entries[1]["result_id"])
    assert folder_history(service, w["id"])[1]["result_available"] is False


def test_the_history_and_its_refusals_outlast_a_restart(tmp):
    base = Path(tempfile.mkdtemp(prefix="norvex-wf-history-"))
    try:
        svc = start_service(base)
        try:
            inp, out = folders(tmp)
            w = create(svc, inp, out, ruleset(svc))
            assert run(svc, w["id"]).status == 400
            before = folder_history(svc, w["id"])
        finally:
            svc.stop()
        svc = start_service(base)
        try:
            assert folder_history(svc, w["id"]) == before
            assert before[0]["reason"] == "No PDF files found in input folder"
        finally:
            svc.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_status_shows_the_next_scheduled_time(fresh_service, tmp):
    svc = fresh_service
    inp, out = folders(tmp)
    w = create(svc, inp, out, ruleset(svc), schedule_times="23:59, 00:01")
    s = status(svc, w["id"])
    assert s["enabled"] is True and sorted(s["scheduled_times"]) == ["00:01", "23:59"]
    assert s["next_run"] and len(s["next_run"]) >= 19
    assert s["latest"] is None
    assert s["input_folder"]["is_folder"] is True and s["input_folder"]["pdf_files"] == 0
    assert svc.request("POST", f"{BASE}{w['id']}/toggle").status == 200
    s = status(svc, w["id"])
    assert (s["enabled"], s["scheduled_times"], s["next_run"]) == (False, [], None)


def test_history_and_status_of_missing_folders(service):
    for path in ("history", "status"):
        assert service.get(f"{BASE}999999/{path}").status == 404
        assert service.get(f"{BASE}0/{path}").status == 400


@pytest.mark.parametrize("why, make, problem, warning, pdf_files", [
    ("relative", lambda t: "in", "Enter the full path of the folder, such as /home/anna/invoices",
     None, None),
    ("empty", lambda t: "", "Enter the full path of the folder, such as /home/anna/invoices",
     None, None),
    ("missing", lambda t: str(t / "nowhere"), "The folder does not exist", None, None),
    ("a file", lambda t: (t / "f.pdf").write_bytes(b"x") and str(t / "f.pdf"),
     "This is a file, not a folder", None, None),
    ("no PDF yet", lambda t: (t / "e").mkdir() or str(t / "e"), None,
     "The folder holds no PDF files yet: a run now would be refused", 0),
    ("two PDFs", lambda t: ((t / "p").mkdir(), (t / "p" / "A.PDF").write_bytes(PDF),
                            (t / "p" / "b.pdf").write_bytes(PDF), (t / "p" / "c.txt").write_text("x"))
     and str(t / "p"), None, None, 2),
])
def test_an_input_folder_is_checked_as_a_run_would_find_it(service, tmp, why, make, problem,
                                                           warning, pdf_files):
    path = make(tmp)
    r = service.post_json(f"{BASE}check-input", {"path": path})
    assert r.status == 200, r.text
    got = r.json()
    assert (got["problem"], got["warning"], got["pdf_files"]) == (problem, warning, pdf_files), why
    assert got["readable"] is (problem is None)


def test_the_input_check_wants_a_path(service):
    assert service.post_json(f"{BASE}check-input", {}).status == 422
    assert service.post_json(f"{BASE}check-input", {"path": 3}).status == 422
