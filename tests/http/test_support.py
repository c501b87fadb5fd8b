"""Health, diagnostics, the diagnostic package, network addresses, the results
path and the agent downloads."""
import io
import json
import re
import shutil
import sqlite3
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest

from conftest import start_service


def logged(svc, logger, message, level="INFO"):
    """How many lines of norvex.log are of `logger` at `level` with exactly `message`."""
    pattern = rf"^\S+ \[{level}\] {logger} \S+ - {re.escape(message)} ?$"
    return len(re.findall(pattern, svc.log_text(), re.MULTILINE))


def test_healthz_answers_ok(service):
    r = service.get("/api/v1/healthz")
    assert r.status == 200 and r.json() == {"status": "ok"}


def test_diagnostics_summary_has_its_sections_in_order(service):
    (service.base / "results" / "some-task").mkdir(parents=True, exist_ok=True)
    r = service.get("/api/v1/diagnostics")
    assert r.status == 200
    d = r.json()
    assert list(d.keys()) == ["system", "database", "application", "timestamp"]
    assert list(d["system"].keys()) == ["platform", "runtime_version", "cpu_count",
                                        "memory_total", "memory_available", "disk_free"]
    assert d["system"]["platform"].startswith("Linux-")
    assert isinstance(d["system"]["cpu_count"], int) and d["system"]["cpu_count"] >= 1
    assert d["database"] == {"users_count": 0, "rulesets_count": 0, "watch_folders_count": 0}
    app = d["application"]
    assert app["results_dir_exists"] is True
    assert app["results_files_count"] >= 1
    assert app["uptime"] == "N/A"
    assert isinstance(d["timestamp"], float)
    assert logged(service, "DiagnosticsRoutes", "Diagnostics request")


def test_results_files_count_counts_folders_and_packages(fresh_service):
    before = fresh_service.get("/api/v1/diagnostics").json()["application"]["results_files_count"]
    (fresh_service.base / "results" / "a-folder").mkdir()
    assert fresh_service.get("/api/v1/diagnostics/export").status == 200
    after = fresh_service.get("/api/v1/diagnostics").json()["application"]["results_files_count"]
    assert after == before + 2


def test_network_info_and_results_path(service):
    r = service.get("/api/v1/network-info").json()
    assert list(r.keys()) == ["localhost", "network"]
    assert r["localhost"] == "http://localhost:8000"
    assert r["network"].startswith("http://") and r["network"].endswith(":8000")
    r = service.get("/api/v1/results-path").json()
    assert r == {"results_directory": str(service.base / "results"), "exists": True}


def read_package(reply):
    return zipfile.ZipFile(io.BytesIO(reply.body))


def test_the_diagnostic_package_holds_its_members_in_order(fresh_service):
    logs = fresh_service.base / "logs"
    (logs / "extra.log").write_text("".join(f"line {i}\n" for i in range(1500)))
    (logs / "short.log").write_text("".join(f"s{i}\n" for i in range(10)))
    (logs / "latin1.log").write_bytes(b"caf\xe9 ok\n")
    (logs / "norvex.log.1").write_text("rotated copy\n")
    (logs / "folder.log").mkdir()  # not a file: left out
    (logs / "gone.log").symlink_to(logs / "no-such-file")  # unreadable: left out
    db = sqlite3.connect(fresh_service.base / "data" / "norvex.db")
    db.execute("INSERT INTO watchfolder (name, input_path, output_path, ruleset_id, move_processed,"
               " delete_after, enabled, files_processed_total, created_at) VALUES "
               "('Invoices', '/in/ж', '/out', 1, 1, 0, 0, 0, '2026-01-01 00:00:00.000000')")
    db.execute("INSERT INTO user (username) VALUES ('anna')")
    db.execute("INSERT INTO ruleset (name, rules, is_active) VALUES ('Smile 😀', '{}', 0)")
    db.commit()
    db.close()

    r = fresh_service.get("/api/v1/diagnostics/export")
    assert r.status == 200
    assert r.header("Content-Type") == "application/zip"
    disposition = r.header("Content-Disposition")
    assert disposition.startswith("attachment; filename=norvex_diagnostics_")
    name = disposition.split("filename=")[1]
    assert re.fullmatch(r"norvex_diagnostics_\d{8}_\d{6}\.zip", name)
    assert [p.name for p in (fresh_service.base / "results").iterdir()] == [name], \
        "the package stays in the results folder, and nothing else appears there"
    assert logged(fresh_service, "DiagnosticsRoutes", "Diagnostic export request")
    assert logged(fresh_service, "DiagnosticsRoutes", "Diagnostics request"), \
        "system_info.json is made as the summary is, log line included"

    z = read_package(r)
    assert z.testzip() is None
    names = z.namelist()
    assert names[0] == "system_info.json"
    assert names[1] == "database_info.json"
    assert names[-1] == "environment.json"
    log_members = names[2:-1]
    assert all(n.startswith("logs/") and n.endswith(".log") for n in log_members)
    assert {"logs/extra.log", "logs/short.log", "logs/latin1.log", "logs/norvex.log"} <= \
        set(log_members)
    assert "logs/folder.log" not in names and "logs/gone.log" not in names
    assert z.read("logs/latin1.log") == b"caf ok\n", "undecodable bytes are dropped"
    assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())

    extra = z.read("logs/extra.log").decode()
    assert extra.splitlines()[0] == "line 500" and extra.splitlines()[-1] == "line 1499"
    assert extra.endswith("line 1499\n")
    assert z.read("logs/short.log").decode() == "".join(f"s{i}\n" for i in range(10))

    info_text = z.read("database_info.json").decode()
    assert "\\u0436" in info_text and info_text.isascii()  # non-ASCII written as escapes
    assert "\\ud83d\\ude00" in info_text, "a character beyond the BMP as a surrogate pair"
    assert info_text.startswith('{\n  "users": [\n    {\n      "username": "anna",'), \
        "two spaces per level"
    info = json.loads(info_text)
    assert list(info) == ["users", "rulesets", "watch_folders"]
    assert list(info["users"][0]) == ["username", "total_processed"]
    assert info["users"][0]["username"] == "anna"
    assert info["watch_folders"] == [{"id": 1, "path": "/in/ж", "active": False}]
    assert info["rulesets"] == [{"id": 1, "name": "Smile 😀"}]

    system = json.loads(z.read("system_info.json"))
    assert list(system.keys()) == ["system", "database", "application", "timestamp"]
    env = json.loads(z.read("environment.json"))
    assert list(env.keys()) == ["executable_path", "runtime_version", "component_path",
                                "installed_packages"]
    assert env["executable_path"].endswith("norvex_test_server")
    assert z.read("environment.json").decode().startswith('{\n  "executable_path": ')
    packages = dict(p.split("==") for p in env["installed_packages"])
    assert all(re.fullmatch(r"[a-z0-9+-]+", n) and v for n, v in packages.items()), packages
    assert {"mupdf", "sqlite", "pcre2", "icu", "libzip", "libxlsxwriter", "cpp-httplib"} <= \
        set(packages)
    assert packages["sqlite"] == sqlite3.sqlite_version, "the same Debian library as Python's"


def test_an_export_into_a_vanished_results_folder_fails_with_its_own_error(fresh_service):
    shutil.rmtree(fresh_service.base / "results")
    r = fresh_service.get("/api/v1/results-path")
    assert r.json() == {"results_directory": str(fresh_service.base / "results"), "exists": False}
    r = fresh_service.get("/api/v1/diagnostics/export")
    assert r.status == 500
    assert list(r.json()) == ["error"]
    assert r.json()["error"].startswith("Failed to create diagnostic package: ")
    assert re.search(r"\[ERROR\] DiagnosticsRoutes \S+ - Diagnostic export error: ",
                     fresh_service.log_text())


@pytest.fixture
def broken_database_service():
    base = Path(tempfile.mkdtemp(prefix="norvex-http-"))

    def setup(b):
        (b / "agent").mkdir()
        (b / "agent" / "agent_config.json").write_text(
            json.dumps({"database_url": f"sqlite:///{b}/no/such/folder/x.db"}))

    svc = start_service(base, extra_setup=setup)
    yield svc
    svc.stop()
    shutil.rmtree(base, ignore_errors=True)


def test_a_database_that_cannot_be_created_leaves_the_service_answering(broken_database_service):
    svc = broken_database_service
    log = svc.log_text()
    assert "Startup error: " in log
    assert "Startup complete" not in log
    assert not (svc.base / "data").exists()  # a configured database_url: no data/ folder
    assert svc.get("/api/v1/healthz").json() == {"status": "ok"}
    r = svc.get("/api/v1/diagnostics")
    assert (r.status, r.json()) == (200, {"error": "unable to open database file"})
    assert logged(svc, "DiagnosticsRoutes", "Diagnostics error: unable to open database file",
                  "ERROR") == 1
    r = svc.get("/api/v1/diagnostics/export")
    assert r.status == 200
    z = read_package(r)
    names = z.namelist()
    assert names[:2] == ["system_info.json", "database_error.txt"]
    assert "logs/norvex.log" in names and names[-1] == "environment.json", "the rest as usual"
    assert z.read("database_error.txt") == b"Error reading database: unable to open database file"
    assert json.loads(z.read("system_info.json")) == {"error": "unable to open database file"}
    assert logged(svc, "DiagnosticsRoutes", "Diagnostics error: unable to open database file",
                  "ERROR") == 2, "the package's summary fails and is logged as the summary is"


def test_agent_info_and_downloads_without_builds(service):
    r = service.get("/api/v1/agent/info")
    assert r.json() == {"windows": {"available": False, "size": 0},
                        "mac": {"available": False, "size": 0}}
    r = service.get("/api/v1/agent/download/windows")
    assert r.status == 404
    assert r.json() == {"detail": "Windows agent not built yet. Please build the agent first "
                                  "using: cd agent && build.ps1"}
    r = service.get("/api/v1/agent/download/mac")
    assert r.status == 404
    assert r.json() == {"detail": "macOS agent not built yet. Please build the agent first."}
    for level, message in [("INFO", "Getting agent info"),
                           ("INFO", "Agent info: {'windows': {'available': False, 'size': 0}, "
                                    "'mac': {'available': False, 'size': 0}}"),
                           ("INFO", "Downloading Windows agent"),
                           ("WARNING", "Windows agent not built yet"),
                           ("INFO", "Downloading macOS agent"),
                           ("WARNING", "macOS agent not built yet")]:
        assert logged(service, "app.routes.agent_routes", message, level), message


def test_agent_builds_are_looked_up_under_the_working_directory(fresh_service):
    dist = fresh_service.base / "agent" / "dist"  # the test server runs in its base folder
    dist.mkdir(parents=True)
    (dist / "norvex-agent.exe").write_bytes(b"MZ\x90\x00agent")
    r = fresh_service.get("/api/v1/agent/download/windows")
    assert r.status == 200
    assert r.body == b"MZ\x90\x00agent"
    assert r.header("Content-Type") == "application/octet-stream"
    assert r.header("Content-Disposition") == 'attachment; filename="norvex-agent.exe"'
    assert logged(fresh_service, "app.routes.agent_routes",
                  f"Serving Windows agent: {dist / 'norvex-agent.exe'}")
    r = fresh_service.get("/api/v1/agent/download/mac")
    assert (r.status, r.json()) == (404, {"detail": "macOS agent not built yet. Please build "
                                                    "the agent first."})
    info = fresh_service.get("/api/v1/agent/info").json()
    assert info == {"windows": {"available": True, "size": 9}, "mac": {"available": False,
                                                                       "size": 0}}


def test_agent_builds_follow_the_working_directory_not_the_base_folder(monkeypatch):
    base = Path(tempfile.mkdtemp(prefix="norvex-http-"))
    elsewhere = Path(tempfile.mkdtemp(prefix="norvex-cwd-"))
    (base / "agent" / "dist").mkdir(parents=True)
    (base / "agent" / "dist" / "norvex-agent.exe").write_bytes(b"beside the executable")
    (elsewhere / "agent" / "dist").mkdir(parents=True)
    (elsewhere / "agent" / "dist" / "norvex-agent").write_bytes(b"\xcf\xfa\xed\xfemac")
    real_popen = subprocess.Popen
    monkeypatch.setattr(subprocess, "Popen",
                        lambda *a, **kw: real_popen(*a, **{**kw, "cwd": str(elsewhere)}))
    svc = start_service(base)
    monkeypatch.undo()
    try:
        assert svc.get("/api/v1/agent/download/windows").status == 404
        r = svc.get("/api/v1/agent/download/mac")
        assert (r.status, r.body) == (200, b"\xcf\xfa\xed\xfemac")
        assert r.header("Content-Disposition") == 'attachment; filename="norvex-agent"'
        assert r.header("Content-Type") == "application/octet-stream"
        assert svc.get("/api/v1/agent/info").json() == {
            "windows": {"available": False, "size": 0}, "mac": {"available": True, "size": 7}}
        assert logged(svc, "app.routes.agent_routes",
                      f"Serving macOS agent: {elsewhere / 'agent' / 'dist' / 'norvex-agent'}")
    finally:
        svc.stop()
        shutil.rmtree(base, ignore_errors=True)
        shutil.rmtree(elsewhere, ignore_errors=True)
