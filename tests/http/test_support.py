"""Health, diagnostics, the diagnostic package, network addresses, the results
path and the agent downloads."""
import io
import json
import shutil
import sqlite3
import tempfile
import zipfile
from pathlib import Path

import pytest

from conftest import start_service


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
    assert "Diagnostics request" in service.log_text()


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
    (logs / "norvex.log.1").write_text("rotated copy\n")
    db = sqlite3.connect(fresh_service.base / "data" / "norvex.db")
    db.execute("INSERT INTO watchfolder (name, input_path, output_path, ruleset_id, move_processed,"
               " delete_after, enabled, files_processed_total, created_at) VALUES "
               "('Invoices', '/in/ж', '/out', 1, 1, 0, 0, 0, '2026-01-01 00:00:00.000000')")
    db.execute("INSERT INTO user (username) VALUES ('anna')")
    db.commit()
    db.close()

    r = fresh_service.get("/api/v1/diagnostics/export")
    assert r.status == 200
    assert r.header("Content-Type") == "application/zip"
    disposition = r.header("Content-Disposition")
    assert disposition.startswith("attachment; filename=norvex_diagnostics_")
    name = disposition.split("filename=")[1]
    assert (fresh_service.base / "results" / name).is_file()

    z = read_package(r)
    assert z.testzip() is None
    names = z.namelist()
    assert names[0] == "system_info.json"
    assert names[1] == "database_info.json"
    assert names[-1] == "environment.json"
    log_members = names[2:-1]
    assert all(n.startswith("logs/") and n.endswith(".log") for n in log_members)
    assert {"logs/extra.log", "logs/short.log", "logs/norvex.log"} <= set(log_members)
    assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())

    extra = z.read("logs/extra.log").decode()
    assert extra.splitlines()[0] == "line 500" and extra.splitlines()[-1] == "line 1499"
    assert extra.endswith("line 1499\n")
    assert z.read("logs/short.log").decode() == "".join(f"s{i}\n" for i in range(10))

    info_text = z.read("database_info.json").decode()
    assert "\\u0436" in info_text and info_text.isascii()  # non-ASCII written as escapes
    assert '\n  "users": [' in info_text  # two-space indent
    info = json.loads(info_text)
    assert info["users"][0]["username"] == "anna"
    assert info["watch_folders"] == [{"id": 1, "path": "/in/ж", "active": False}]
    assert info["rulesets"] == []

    system = json.loads(z.read("system_info.json"))
    assert list(system.keys()) == ["system", "database", "application", "timestamp"]
    env = json.loads(z.read("environment.json"))
    assert list(env.keys()) == ["executable_path", "runtime_version", "component_path",
                                "installed_packages"]
    assert env["executable_path"].endswith("norvex_test_server")
    assert any(p.startswith("sqlite==") for p in env["installed_packages"])
    assert any(p.startswith("mupdf==") for p in env["installed_packages"])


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
    assert r.status == 200 and list(r.json().keys()) == ["error"]
    r = svc.get("/api/v1/diagnostics/export")
    assert r.status == 200
    z = read_package(r)
    assert "database_error.txt" in z.namelist() and "database_info.json" not in z.namelist()
    assert z.read("database_error.txt").decode().startswith("Error reading database: ")
    assert list(json.loads(z.read("system_info.json")).keys()) == ["error"]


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


def test_agent_builds_are_looked_up_under_the_working_directory(fresh_service):
    dist = fresh_service.base / "agent" / "dist"  # the test server runs in its base folder
    dist.mkdir(parents=True)
    (dist / "norvex-agent.exe").write_bytes(b"MZ\x90\x00agent")
    r = fresh_service.get("/api/v1/agent/download/windows")
    assert r.status == 200
    assert r.body == b"MZ\x90\x00agent"
    assert r.header("Content-Type") == "application/octet-stream"
    assert r.header("Content-Disposition") == 'attachment; filename="norvex-agent.exe"'
    assert fresh_service.get("/api/v1/agent/download/mac").status == 404
    info = fresh_service.get("/api/v1/agent/info").json()
    assert info["windows"] == {"available": True, "size": 9}
    assert info["mac"] == {"available": False, "size": 0}
