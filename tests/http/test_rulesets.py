"""The rule set library, the active mark and the fixed rule list, through the
real service. Tests that depend on ids or on the active mark get a service of
their own."""
import json
import re
import sqlite3
import shutil
import tempfile
import signal
import threading
import time

import pytest

from conftest import start_service

BASE = "/api/v1/rulesets/"


def logged(svc, logger, message, level="INFO"):
    """Whether norvex.log holds a line of `logger` at `level` with exactly `message`."""
    pattern = rf"^\S+ \[{level}\] {logger} \S+ - {re.escape(message)} ?$"
    return re.search(pattern, svc.log_text(), re.MULTILINE) is not None


def create(svc, name, **body):
    r = svc.post_json(BASE, {"name": name, **body})
    assert r.status == 200, r.text
    return r.json()


def test_create_answers_the_stored_rule_set_with_rules_as_received(fresh_service):
    rules = {"fields": {"total": {"label": "Total:", "type": "number"}}, "signed": True,
             "text": "Grüße"}
    r = fresh_service.post_json(BASE, {"name": "Invoices", "rules": rules, "extra": 1})
    assert r.status == 200
    assert r.json() == {"id": 1, "name": "Invoices", "rules": rules, "is_active": False}
    assert list(r.json()) == ["id", "name", "rules", "is_active"]
    assert list(r.json()["rules"]) == ["fields", "signed", "text"], "member order kept"
    assert "Grüße" in r.text, "non-ASCII written as it is"
    assert logged(fresh_service, "RulesetRoutes", "Creating ruleset: Invoices")
    assert logged(fresh_service, "RulesetRoutes", "Ruleset created: 1")


@pytest.mark.parametrize("why, body", [
    ("rules null", {"name": "a", "rules": None}),
    ("rules absent", {"name": "b"}),
    ("rules empty", {"name": "c", "rules": {}}),
])
def test_missing_or_empty_rules_are_stored_as_the_empty_object(service, why, body):
    r = service.post_json(BASE, body)
    assert r.status == 200, why
    assert r.json()["rules"] == {}
    assert service.get(BASE + str(r.json()["id"])).json()["rules"] == {}


@pytest.mark.parametrize("name", ["", "   ", "\t\n", "\u3000"])
def test_blank_name_is_refused(service, name):
    r = service.post_json(BASE, {"name": name})
    assert r.status == 400
    assert r.json() == {"detail": "Ruleset name cannot be empty"}
    assert logged(service, "RulesetRoutes", "Empty ruleset name", "WARNING")


@pytest.mark.parametrize("why, body, loc, kind", [
    ("name missing", {"rules": {}}, ["body", "name"], "missing"),
    ("name not text", {"name": 5}, ["body", "name"], "string_type"),
    ("name null", {"name": None}, ["body", "name"], "string_type"),
    ("name a list of text", {"name": ["x"]}, ["body", "name"], "string_type"),
    ("rules a list", {"name": "x", "rules": [1]}, ["body", "rules"], "dict_type"),
    ("rules a text", {"name": "x", "rules": "{}"}, ["body", "rules"], "dict_type"),
    ("rules a number", {"name": "x", "rules": 0}, ["body", "rules"], "dict_type"),
    ("rules false", {"name": "x", "rules": False}, ["body", "rules"], "dict_type"),
])
@pytest.mark.parametrize("method", ["POST", "PUT"])
def test_wrongly_typed_bodies_are_422(service, why, body, loc, kind, method):
    before = service.get(BASE).json()
    path = BASE if method == "POST" else BASE + "1"
    r = service.request(method, path, body=json.dumps(body).encode(),
                        headers={"Content-Type": "application/json"})
    assert r.status == 422, why
    [entry] = r.json()["detail"]
    assert (entry["type"], entry["loc"]) == (kind, loc)
    assert list(entry) == ["type", "loc", "msg", "input"]
    assert isinstance(entry["msg"], str) and entry["msg"]
    if kind != "missing":
        assert entry["input"] == body[loc[1]], "the value received"
    assert service.get(BASE).json() == before, "nothing stored or changed"


def test_body_that_is_not_an_object_is_422(service):
    r = service.request("POST", BASE, body=b"[1, 2]", headers={"Content-Type": "application/json"})
    assert r.status == 422
    assert r.json()["detail"][0]["loc"] == ["body"]


def test_duplicate_name_is_refused_only_on_an_exact_match(fresh_service):
    create(fresh_service, "Invoices")
    r = fresh_service.post_json(BASE, {"name": "Invoices"})
    assert r.status == 409
    assert r.json() == {"detail": "ruleset with this name already exists"}
    assert logged(fresh_service, "RulesetRoutes", "Duplicate ruleset name: Invoices", "WARNING")
    assert create(fresh_service, "invoices")["name"] == "invoices"
    assert create(fresh_service, "Invoices ")["name"] == "Invoices ", "stored untrimmed"
    assert [r["name"] for r in fresh_service.get(BASE).json()] == ["Invoices", "invoices",
                                                                  "Invoices "]


def test_list_answers_every_rule_set_in_ascending_id(fresh_service):
    for name in ["c", "a", "b"]:
        create(fresh_service, name)
    r = fresh_service.get(BASE)
    assert r.status == 200
    assert [(x["id"], x["name"]) for x in r.json()] == [(1, "c"), (2, "a"), (3, "b")]
    assert logged(fresh_service, "RulesetRoutes", "Listing rulesets")
    assert logged(fresh_service, "RulesetRoutes", "Found 3 rulesets")


def test_get_refuses_bad_ids_with_the_right_status(service):
    cases = [
        ("zero", "0", 400, {"detail": "Invalid ruleset ID"}),
        ("negative", "-4", 400, {"detail": "Invalid ruleset ID"}),
        ("absent", "987654", 404, {"detail": "ruleset not found"}),
    ]
    for why, rid, status, body in cases:
        r = service.get(BASE + rid)
        assert (r.status, r.json()) == (status, body), why
    r = service.get(BASE + "abc")
    assert r.status == 422
    assert r.json()["detail"][0]["loc"] == ["path", "ruleset_id"]
    assert logged(service, "RulesetRoutes", "Getting ruleset: 0")
    assert logged(service, "RulesetRoutes", "Invalid ruleset ID: 0", "WARNING")
    assert logged(service, "RulesetRoutes", "Invalid ruleset ID: -4", "WARNING")
    assert logged(service, "RulesetRoutes", "Getting ruleset: 987654")
    assert logged(service, "RulesetRoutes", "Ruleset not found: 987654", "WARNING")


def test_update_changes_name_and_rules_but_not_the_mark(fresh_service):
    first = create(fresh_service, "Invoices", rules={"signed": True})
    create(fresh_service, "Receipts")
    assert fresh_service.post_json(BASE + "1/activate", None).status == 200
    r = fresh_service.put_json(BASE + "1", {"name": "Receipts", "rules": None})
    assert r.status == 200
    assert r.json() == {"id": first["id"], "name": "Receipts", "rules": {}, "is_active": True}
    names = [x["name"] for x in fresh_service.get(BASE).json()]
    assert names == ["Receipts", "Receipts"], "renaming onto another name is allowed"
    assert logged(fresh_service, "RulesetRoutes", "Ruleset updated: 1")


def test_update_refusals_come_in_order(service):
    cases = [
        ("bad id wins over blank name", "0", {"name": " "}, 400, "Invalid ruleset ID"),
        ("blank name wins over missing record", "987654", {"name": " "}, 400,
         "Ruleset name cannot be empty"),
        ("missing record", "987654", {"name": "x"}, 404, "ruleset not found"),
    ]
    for why, rid, body, status, detail in cases:
        r = service.put_json(BASE + rid, body)
        assert (r.status, r.json()) == (status, {"detail": detail}), why
    assert service.put_json(BASE + "abc", {"name": "x"}).status == 422
    assert service.put_json(BASE + "1", {}).status == 422
    assert logged(service, "RulesetRoutes", "Updating ruleset: 987654")
    assert logged(service, "RulesetRoutes", "Empty ruleset name in update", "WARNING")
    assert logged(service, "RulesetRoutes", "Ruleset not found for update: 987654", "WARNING")


def test_delete_then_create_gives_the_highest_id_again(fresh_service):
    for name in ["a", "b", "c"]:
        create(fresh_service, name)
    r = fresh_service.request("DELETE", BASE + "3")
    assert (r.status, r.json()) == (200, {"deleted": True})
    assert fresh_service.get(BASE + "3").status == 404
    assert create(fresh_service, "d")["id"] == 3
    assert logged(fresh_service, "RulesetRoutes", "Deleting ruleset: 3")
    assert logged(fresh_service, "RulesetRoutes", "Ruleset deleted: 3")


def test_delete_refuses_bad_and_missing_ids(service):
    assert service.request("DELETE", BASE + "0").json() == {"detail": "Invalid ruleset ID"}
    r = service.request("DELETE", BASE + "987654")
    assert (r.status, r.json()) == (404, {"detail": "ruleset not found"})
    assert logged(service, "RulesetRoutes", "Ruleset not found for delete: 987654", "WARNING")


def test_activation_leaves_exactly_one_active(fresh_service):
    for name in ["a", "b", "c"]:
        create(fresh_service, name)
    r = fresh_service.get(BASE + "active")
    assert (r.status, r.body) == (200, b"null")
    assert fresh_service.post_json(BASE + "2/activate", None).json() == {"activated": 2}
    assert fresh_service.post_json(BASE + "3/activate", None).json() == {"activated": 3}
    assert fresh_service.post_json(BASE + "3/activate", None).json() == {"activated": 3}
    assert [x["is_active"] for x in fresh_service.get(BASE).json()] == [False, False, True]
    assert fresh_service.get(BASE + "active").json() == {"id": 3, "name": "c", "rules": {},
                                                         "is_active": True}
    fresh_service.request("DELETE", BASE + "3")
    assert fresh_service.get(BASE + "active").body == b"null", "deleting the active one"
    assert create(fresh_service, "e")["is_active"] is False


def test_activate_answers_404_for_ids_that_name_nothing(service):
    for rid in ["0", "-1", "987654"]:
        r = service.post_json(BASE + rid + "/activate", None)
        assert (r.status, r.json()) == (404, {"detail": "ruleset not found"}), rid
    assert "Invalid ruleset ID: -1" not in service.log_text(), "activation tests no sign"
    assert service.post_json(BASE + "abc/activate", None).status == 422


def test_activation_and_the_active_rule_set_log_nothing(fresh_service):
    create(fresh_service, "a")
    before = fresh_service.log_text()
    assert fresh_service.post_json(BASE + "1/activate", None).status == 200
    assert fresh_service.post_json(BASE + "2/activate", None).status == 404
    assert fresh_service.get(BASE + "active").status == 200
    assert fresh_service.get("/api/v1/rules/").status == 200
    assert fresh_service.log_text() == before


def test_rule_list_is_always_empty(service):
    create(service, "listed")
    r = service.get("/api/v1/rules/")
    assert (r.status, r.json()) == (200, {"rules": []})


def test_start_up_prints_the_storage_lines(service):
    db_path = f"{service.base}/data/norvex.db"
    console = (service.base / "console.txt").read_text("utf-8").splitlines()
    storage = [line for line in console if "atabase" in line]
    created = rf"✓ Database file created: {re.escape(db_path)} \(\d+ bytes\)"
    assert storage[0] == f"🔧 Auto-initializing database on import: sqlite:///{db_path}"
    assert storage[0].startswith("🔧 Auto-initializing database on import: sqlite:////"), \
        "an absolute POSIX path gives four slashes"
    assert re.fullmatch(created, storage[1])
    assert storage[2] == "✓ Database tables created successfully on import"
    assert [line for line in storage[3:] if re.fullmatch(created, line)], \
        "the start hook creates the tables again and prints the line again"
    assert logged(service, "NorvexMain", f"Database URL: sqlite:///{db_path}")


def _unopenable_database(base):
    (base / "agent").mkdir()
    (base / "agent" / "agent_config.json").write_text(
        json.dumps({"database_url": f"sqlite:///{base}/missing-folder/norvex.db"}))


def test_an_unopenable_database_fails_the_endpoints_but_not_the_service():
    base = tempfile.mkdtemp(prefix="norvex-http-")
    svc = start_service(base, extra_setup=_unopenable_database)
    try:
        console = (svc.base / "console.txt").read_text("utf-8")
        assert "✗ Failed to auto-initialize database: unable to open database file" in console
        assert "Startup error: " in svc.log_text()
        r = svc.post_json(BASE, {"name": "Invoices"})
        assert r.status == 500
        assert r.json() == {"detail": "Failed to create ruleset: unable to open database file"}
        assert logged(svc, "RulesetRoutes", "Error creating ruleset: unable to open database file",
                      "ERROR")
        for method, path in [("GET", BASE), ("GET", BASE + "1"), ("GET", BASE + "active"),
                             ("PUT", BASE + "1"), ("DELETE", BASE + "1"),
                             ("POST", BASE + "1/activate")]:
            body = json.dumps({"name": "x"}).encode() if method == "PUT" else None
            r = svc.request(method, path, body=body, headers={"Content-Type": "application/json"})
            assert (r.status, r.text) == (500, "Internal Server Error"), (method, path)
        assert svc.get("/api/v1/rules/").json() == {"rules": []}
    finally:
        svc.stop()
        shutil.rmtree(base, ignore_errors=True)


def test_the_database_named_by_the_agent_configuration_is_created_and_used():
    base = tempfile.mkdtemp(prefix="norvex-http-")
    shared = tempfile.mkdtemp(prefix="norvex-shared-")
    db_path = f"{shared}/agent.db"

    def configure(b):
        (b / "agent").mkdir()
        (b / "agent" / "agent_config.json").write_text(
            json.dumps({"agent_name": "desk-1", "database_url": f"sqlite:///{db_path}"}))

    svc = start_service(base, extra_setup=configure)
    try:
        assert f"Database URL: sqlite:///{db_path}" in svc.log_text()
        create(svc, "Shared", rules={"signed": True})
        assert not (svc.base / "data").exists()
        with sqlite3.connect(db_path) as db:
            rows = db.execute("SELECT id, name, rules, is_active FROM ruleset").fetchall()
        assert rows == [(1, "Shared", '{"signed":true}', 0)]
    finally:
        svc.stop()
        shutil.rmtree(base, ignore_errors=True)
        shutil.rmtree(shared, ignore_errors=True)


def test_a_killed_service_keeps_every_answered_creation_and_a_sound_file():
    base = tempfile.mkdtemp(prefix="norvex-http-")
    svc = start_service(base)
    answered = []
    lock = threading.Lock()

    def writer(n):
        for i in range(200):
            try:
                r = svc.post_json(BASE, {"name": f"w{n}-{i}", "rules": {"n": i}}, timeout=10)
            except OSError:
                return  # the service is gone
            if r.status == 200:
                with lock:
                    answered.append((r.json()["id"], f"w{n}-{i}"))

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(8)]
    try:
        for t in threads:
            t.start()
        deadline = time.time() + 60
        while len(answered) < 100 and time.time() < deadline:
            time.sleep(0.01)
        assert len(answered) >= 100, "the writers made no progress"
        svc.proc.send_signal(signal.SIGKILL)
        for t in threads:
            t.join()
        svc.proc.wait()
        with sqlite3.connect(svc.base / "data" / "norvex.db") as db:
            assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
            stored = dict(db.execute("SELECT id, name FROM ruleset").fetchall())
        for rid, name in answered:
            assert stored.get(rid) == name, f"answered creation {rid} is missing"
    finally:
        svc.stop()
        shutil.rmtree(base, ignore_errors=True)


def test_the_collection_without_its_slash_goes_to_the_frontend(fresh_service):
    assert fresh_service.post_json(BASE, {"name": "kept"}).status == 200
    r = fresh_service.get("/api/v1/rulesets")
    assert (r.status, r.json()) == (404, {"detail": "Not Found"})
    r = fresh_service.post_json("/api/v1/rulesets", {"name": "x"})
    assert (r.status, r.json()) == (405, {"detail": "Method Not Allowed"})
    page = fresh_service.base / "frontend" / "api" / "v1" / "rulesets"
    page.parent.mkdir(parents=True)
    page.write_text("a frontend file")
    r = fresh_service.get("/api/v1/rulesets")
    assert (r.status, r.body) == (200, b"a frontend file")
    assert [x["name"] for x in fresh_service.get(BASE).json()] == ["kept"]


def test_the_change_time_of_each_rule_set_is_kept_apart_from_its_record(fresh_service):
    svc = fresh_service
    assert svc.get("/api/v1/ruleset-changes").json() == {}
    first = svc.post_json("/api/v1/rulesets/", {"name": "A", "rules": {}}).json()
    second = svc.post_json("/api/v1/rulesets/", {"name": "B", "rules": {}}).json()
    assert set(first) == {"id", "name", "rules", "is_active"}, "the record holds no time"
    times = svc.get("/api/v1/ruleset-changes").json()
    assert sorted(times) == sorted([str(first["id"]), str(second["id"])])
    assert svc.put_json(f"/api/v1/rulesets/{first['id']}", {"name": "A2", "rules": {}}).status == 200
    later = svc.get("/api/v1/ruleset-changes").json()
    assert later[str(first["id"])] >= times[str(first["id"])]
    assert later[str(second["id"])] == times[str(second["id"])]
    assert svc.request("DELETE", f"/api/v1/rulesets/{second['id']}").status == 200
    assert list(svc.get("/api/v1/ruleset-changes").json()) == [str(first["id"])]
