"""The plain list of users, through the real service."""
import json
import re
import shutil
import tempfile

import pytest

from conftest import start_service

BASE = "/api/v1/users/"


def logged(svc, logger, message, level="INFO"):
    """Whether norvex.log holds a line of `logger` at `level` with exactly `message`."""
    pattern = rf"^\S+ \[{level}\] {logger} \S+ - {re.escape(message)} ?$"
    return re.search(pattern, svc.log_text(), re.MULTILINE) is not None


def test_create_list_and_get(fresh_service):
    r = fresh_service.post_json(BASE, {"username": "ann", "role": "ignored"})
    assert (r.status, r.json()) == (200, {"id": 1, "username": "ann"})
    assert fresh_service.post_json(BASE, {"username": " Bob "}).json() == {"id": 2,
                                                                           "username": " Bob "}
    assert fresh_service.get(BASE).json() == [{"id": 1, "username": "ann"},
                                              {"id": 2, "username": " Bob "}]
    assert fresh_service.get(BASE + "2").json() == {"id": 2, "username": " Bob "}
    for message in ["Creating user: ann", "User created: 1", "Listing users", "Found 2 users",
                    "Getting user: 2"]:
        assert logged(fresh_service, "UserRoutes", message), message


def test_same_username_twice_is_refused_the_second_time(fresh_service):
    assert fresh_service.post_json(BASE, {"username": "ann"}).status == 200
    r = fresh_service.post_json(BASE, {"username": "ann"})
    assert (r.status, r.json()) == (409, {"detail": "user already exists"})
    assert logged(fresh_service, "UserRoutes", "Duplicate username: ann", "WARNING")
    assert fresh_service.post_json(BASE, {"username": "Ann"}).status == 200, "case-sensitive"
    assert len(fresh_service.get(BASE).json()) == 2


@pytest.mark.parametrize("username", ["", "  ", "\n"])
def test_blank_username_is_refused(service, username):
    r = service.post_json(BASE, {"username": username})
    assert (r.status, r.json()) == (400, {"detail": "Username cannot be empty"})
    assert logged(service, "UserRoutes", "Empty username", "WARNING")


@pytest.mark.parametrize("why, body, kind", [
    ("username missing", {"name": "ann"}, "missing"),
    ("username a number", {"username": 7}, "string_type"),
    ("username null", {"username": None}, "string_type"),
    ("username an object", {"username": {"first": "ann"}}, "string_type"),
])
def test_wrongly_typed_bodies_are_422(service, why, body, kind):
    before = service.get(BASE).json()
    r = service.post_json(BASE, body)
    assert r.status == 422, why
    [entry] = r.json()["detail"]
    assert (entry["type"], entry["loc"]) == (kind, ["body", "username"])
    assert list(entry) == ["type", "loc", "msg", "input"]
    if kind != "missing":
        assert entry["input"] == body["username"], "the value received"
    assert service.get(BASE).json() == before


def test_get_refuses_bad_ids(service):
    cases = [("0", 400, "Invalid user ID"), ("-2", 400, "Invalid user ID"),
             ("987654", 404, "user not found")]
    for uid, status, detail in cases:
        r = service.get(BASE + uid)
        assert (r.status, r.json()) == (status, {"detail": detail}), uid
    assert service.get(BASE + "abc").status == 422
    assert logged(service, "UserRoutes", "Getting user: 0")
    assert logged(service, "UserRoutes", "Invalid user ID: 0", "WARNING")
    assert logged(service, "UserRoutes", "Invalid user ID: -2", "WARNING")
    assert logged(service, "UserRoutes", "User not found: 987654", "WARNING")


def test_there_is_no_change_or_deletion_of_a_user(service):
    service.post_json(BASE, {"username": "kept"})
    assert service.put_json(BASE + "1", {"username": "x"}).status == 405
    assert service.request("DELETE", BASE + "1").status == 405


def test_a_database_failure_is_the_generic_internal_error():
    base = tempfile.mkdtemp(prefix="norvex-http-")

    def unopenable(b):
        (b / "agent").mkdir()
        (b / "agent" / "agent_config.json").write_text(
            json.dumps({"database_url": f"sqlite:///{b}/missing-folder/norvex.db"}))

    svc = start_service(base, extra_setup=unopenable)
    try:
        for method, path in [("POST", BASE), ("GET", BASE), ("GET", BASE + "1")]:
            body = json.dumps({"username": "ann"}).encode() if method == "POST" else None
            r = svc.request(method, path, body=body, headers={"Content-Type": "application/json"})
            assert (r.status, r.text) == (500, "Internal Server Error"), (method, path)
    finally:
        svc.stop()
        shutil.rmtree(base, ignore_errors=True)
