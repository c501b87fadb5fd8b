"""The result history: batches found again from their folders (after a
restart too), their folded tables, documents and file downloads, search and
paging, watch-folder runs under their output paths, ids that lead nowhere,
and removal."""
import json
import shutil
import tempfile
import time
from pathlib import Path

import pytest

from conftest import start_service
from test_batch import ALPHA, TWO_PAGES, run_batch, submit, wait_done

ROOT = Path(__file__).resolve().parents[2]
LETTER_RULES = json.dumps({"validations": {"signed": True},
                           "fields": [{"name": "Total", "lookFor": "Total due:"}]})


@pytest.fixture
def base():
    path = tempfile.mkdtemp(prefix="norvex-history-")
    yield Path(path)
    shutil.rmtree(path, ignore_errors=True)


def history(svc, query=""):
    r = svc.get("/api/v1/results/" + query)
    assert r.status == 200, r.text
    return r.json()


def test_a_batch_is_found_again_after_a_restart(base):
    svc = start_service(base)
    try:
        task_id, status = run_batch(svc, [("alpha.pdf", ALPHA), ("two.pdf", TWO_PAGES),
                                          ("broken.pdf", b"no pdf")], rules=LETTER_RULES)
        assert status["state"] == "SUCCESS"
        listed = history(svc)
    finally:
        svc.stop()
    assert listed["total"] == 1
    item = listed["results"][0]
    assert item["id"] == task_id
    assert item["origin"] == {"kind": "batch"}
    assert item["state"] == "finished"
    assert item["documents"] == 3
    assert item["outcomes"] == {"Success": 2, "Error": 1}
    assert item["input_files"] == ["alpha.pdf", "two.pdf", "broken.pdf"]
    assert [f["kind"] for f in item["files"]] == ["csv", "xlsx", "pdf", "json", "log", "zip"]

    svc = start_service(base)
    try:
        again = history(svc)["results"][0]
        assert again["id"] == task_id and again["state"] == "finished"
        assert again["outcomes"] == item["outcomes"]

        table = svc.get(f"/api/v1/results/{task_id}/table").json()
        assert table["columns"][:2] == ["Filename", "Status"]
        names = [d[0] for d in table["documents"]]
        assert names == ["alpha.pdf", "two.pdf", "broken.pdf"]
        total = table["columns"].index("Total")
        assert table["documents"][0][total] == "42.00"

        doc = svc.get(f"/api/v1/results/{task_id}/documents/1").json()
        assert doc["Filename"] == "two.pdf" and "validation_report" in doc
        assert svc.get(f"/api/v1/results/{task_id}/documents/3").status == 404

        folder = base / "results" / task_id
        for f in again["files"]:
            r = svc.get(f"/api/v1/results/{task_id}/files/{f['kind']}")
            assert r.status == 200, f
            assert f'filename="{f["download_name"]}"' in r.header("Content-Disposition")
            assert r.body == (folder / f["name"]).read_bytes()
        stamp = again["files"][0]["name"][len("norvex_results_"):-len(".csv")]
        names = {f["kind"]: f["download_name"] for f in again["files"]}
        assert names["json"] == f"norvex_report_{stamp}.json"
        assert names["log"] == f"norvex_extraction_log_{stamp}.txt"
    finally:
        svc.stop()


def test_a_folder_without_its_record_is_read_from_its_files(service):
    task_id, _ = run_batch(service, [("alpha.pdf", ALPHA), ("x.pdf", b"broken")])
    (service.base / "data" / "history" / f"{task_id}.json").unlink()
    item = service.get(f"/api/v1/results/{task_id}").json()
    assert item["state"] == "finished"
    assert item["documents"] == 2
    assert item["outcomes"] == {"Success": 1, "Error": 1}
    assert item["origin"] == {"kind": "batch"}


def test_search_paging_and_origins(fresh_service):
    svc = fresh_service
    ids = []
    for name, origin in [("march.pdf", "batch"), ("april.pdf", "single"), ("may.pdf", "sample")]:
        r = svc.post_multipart("/api/v1/submit", fields=[("origin", origin)],
                               files=[("files", name, ALPHA)])
        ids.append(r.json()["task_id"])
        wait_done(svc, ids[-1])
        time.sleep(1.1)  # time stamps a second apart: newest first is well defined
    listed = history(svc)
    assert listed["total"] == 2, "rule samples stay out unless asked for"
    assert [r["id"] for r in listed["results"]] == [ids[1], ids[0]]
    assert [r["origin"]["kind"] for r in listed["results"]] == ["single", "batch"]
    assert history(svc, "?origin=all")["total"] == 3
    assert [r["id"] for r in history(svc, "?origin=sample")["results"]] == [ids[2]]
    assert [r["id"] for r in history(svc, "?q=MARCH")["results"]] == [ids[0]]
    page = history(svc, "?limit=1&offset=1")
    assert page["total"] == 2 and [r["id"] for r in page["results"]] == [ids[0]]


def test_a_watch_folder_run_is_listed_from_its_output_path(service, tmp_path):
    inbox = tmp_path / "in"
    inbox.mkdir()
    (inbox / "a.pdf").write_bytes(ALPHA)
    out = tmp_path / "out"
    rs = service.post_json("/api/v1/rulesets/", {"name": "History rules", "rules": {}}).json()
    wf = service.post_json("/api/v1/watch-folders/", {
        "name": "Inbox", "input_path": str(inbox), "output_path": str(out),
        "ruleset_id": rs["id"]}).json()
    run = service.request("POST", f"/api/v1/watch-folders/{wf['id']}/run").json()
    deadline = time.time() + 60
    while service.get(f"/api/v1/watch-folders/tasks/{run['task_id']}").json()["status"] != "SUCCESS":
        assert time.time() < deadline
        time.sleep(0.05)
    (out / "0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c").mkdir()  # a UUID folder of someone else's
    runs = [r for r in history(service, "?origin=watch_folder")["results"]]
    assert len(runs) == 1
    assert runs[0]["origin"]["watch_folder_id"] == wf["id"]
    assert runs[0]["origin"]["watch_folder_name"] == "Inbox"
    assert runs[0]["documents"] == 1
    assert Path(runs[0]["path"]).parent == out
    r = service.get(f"/api/v1/results/{runs[0]['id']}/files/csv")
    assert r.status == 200 and r.body.startswith(b"\xef\xbb\xbfFilename,Status")


@pytest.mark.parametrize("path", [
    "/api/v1/results/..%2F..%2Fdata",
    "/api/v1/results/not-a-uuid",
    "/api/v1/results/0B7E9A2C-1D3F-4E5A-8B6C-7D8E9F0A1B2C",
    "/api/v1/results/0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c",
    "/api/v1/results/0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c/table",
    "/api/v1/results/0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c/files/csv",
])
def test_ids_that_name_no_result_answer_404(service, path):
    r = service.get(path)
    assert r.status == 404, r.text


def test_a_file_kind_outside_the_list_names_nothing(service):
    task_id, _ = run_batch(service, [("alpha.pdf", ALPHA)])
    for kind in ["..%2Freport.json", "report.json", "CSV", "txt"]:
        assert service.get(f"/api/v1/results/{task_id}/files/{kind}").status == 404, kind


def test_delete_removes_only_a_folder_of_result_files(service):
    task_id, _ = run_batch(service, [("alpha.pdf", ALPHA)])
    folder = service.base / "results" / task_id
    (folder / "mine.txt").write_text("keep me")
    r = service.request("DELETE", f"/api/v1/results/{task_id}")
    assert r.status == 409
    assert "mine.txt" in r.json()["detail"]
    assert (folder / "report.json").exists()
    (folder / "mine.txt").unlink()
    r = service.request("DELETE", f"/api/v1/results/{task_id}")
    assert r.status == 200 and r.json() == {"deleted": task_id}
    assert not folder.exists()
    assert service.get(f"/api/v1/results/{task_id}").status == 404
