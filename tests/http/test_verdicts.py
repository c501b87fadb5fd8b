"""Verdicts through the real service: a batch of invoices where some totals
add up, one does not, one lacks its total and one passes the approval limit
comes out with the right verdict and reasons in every result file; the rule
editor's expression check; the verdict counts of a watch folder's runs."""
import copy
import csv
import io
import json
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest

from test_batch import run_batch
from test_watch_folders import BASE, RUN_MEMBERS, create, folders, runs, wait_task

RULES = {
    "fields": [
        {"name": "Invoice Number", "required": True},
        {"name": "Subtotal", "type": "number"},
        {"name": "VAT", "type": "number"},
        {"name": "Total Due", "type": "number", "required": True},
    ],
    "assertions": [
        {"name": "Totals add up", "expression": "Subtotal + VAT == Total Due", "tolerance": 0.01},
        {"name": "Limit", "expression": "Total Due <= 10000", "severity": "warning",
         "message": "over the approval limit of 10,000"},
    ],
}


def letter_pdf(lines):
    """A one-page PDF in Helvetica, one line of text per element."""
    content = "BT /F1 12 Tf 14 TL 72 720 Td\n" + "".join(f"({l}) Tj T*\n" for l in lines) + "ET"
    objects = [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
        "/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        f"<< /Length {len(content)} >>\nstream\n{content}\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for i, o in enumerate(objects):
        offsets.append(len(out))
        out += f"{i + 1} 0 obj\n{o}\nendobj\n".encode("latin-1")
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for off in offsets:
        out += f"{off:010d} 00000 n \n".encode()
    out += (f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\n"
            f"startxref\n{xref}\n%%EOF\n").encode()
    return out


def invoice(number, subtotal, vat, total):
    lines = ["INVOICE", f"Invoice Number: {number}"]
    for label, value in (("Subtotal", subtotal), ("VAT", vat), ("Total Due", total)):
        if value is not None:
            lines.append(f"{label}: {value}")
    return letter_pdf(lines)


INVOICES = [
    ("good.pdf", invoice("INV-1", "100.00", "19.00", "119.00")),
    ("rounded.pdf", invoice("INV-2", "100.00", "19.00", "119.01")),
    ("off.pdf", invoice("INV-3", "100.00", "19.00", "120.00")),
    ("missing.pdf", invoice("INV-4", "100.00", "19.00", None)),
    ("big.pdf", invoice("INV-5", "11000.00", "1000.00", "12000.00")),
]
EXPECTED = {
    "good.pdf": ("Pass", ""),
    "rounded.pdf": ("Pass", ""),
    "off.pdf": ("Fail", "Totals add up: Subtotal + VAT == Total Due is false: 119.0 against "
                        "120.0 (tolerance 0.01)"),
    "missing.pdf": ("Fail", "Total Due not found; Totals add up: not evaluated: Total Due was "
                            "not found; Limit: not evaluated: Total Due was not found (warning)"),
    "big.pdf": ("Warn", "Limit: over the approval limit of 10,000 (warning)"),
}


def test_a_batch_of_invoices_gets_its_verdicts_in_every_result_file(service):
    task_id, state = run_batch(service, INVOICES, rules=json.dumps(RULES))
    assert state["state"] == "SUCCESS", state

    csv_text = service.get(f"/api/v1/tasks/{task_id}/result.csv").body.decode("utf-8-sig")
    lines = csv_text.split("\r\n")
    assert lines[0] == "Filename,Status,Verdict,Failed Rules,Invoice Number,Subtotal,Vat,Total Due"
    rows = list(csv.DictReader(io.StringIO(csv_text)))
    assert {r["Filename"]: (r["Verdict"], r["Failed Rules"]) for r in rows} == EXPECTED

    report = service.get(f"/api/v1/tasks/{task_id}/report.json").json()
    for row in report["results"]:
        assert list(row)[:5] == ["Filename", "Status", "Verdict", "Failed Rules",
                                 "validation_report"]
        assert (row["Verdict"], row["Failed Rules"]) == EXPECTED[row["Filename"]]
    off = next(r for r in report["results"] if r["Filename"] == "off.pdf")
    assert off["validation_report"]["assertions"][0]["values"] == {
        "Subtotal": 100.0, "VAT": 19.0, "Total Due": 120.0}

    package = zipfile.ZipFile(io.BytesIO(service.get(f"/api/v1/tasks/{task_id}/results.zip").body))
    names = package.namelist()
    assert any(n.endswith(".xlsx") for n in names)
    log = package.read("extraction_log.txt").decode()
    assert "FILE: big.pdf\nSTATUS: Success\nVERDICT: Warn\nFAILED RULES: Limit: over" in log
    summary = next(n for n in names if n.startswith("norvex_summary_"))
    with tempfile.TemporaryDirectory() as tmp:
        pdf = Path(tmp) / "summary.pdf"
        pdf.write_bytes(package.read(summary))
        text = subprocess.run(["pdftotext", "-enc", "UTF-8", str(pdf), "-"], check=True,
                              capture_output=True, text=True).stdout
    text = " ".join(text.split())
    assert "Verdicts" in text
    assert "Pass 2 40.0%" in text and "Warn 1 20.0%" in text and "Fail 2 40.0%" in text
    listed = text[text.index("Documents That Did Not Pass"):]
    assert listed.index("Fail: off.pdf") < listed.index("Fail: missing.pdf") \
        < listed.index("Warn: big.pdf")


def test_rules_without_the_new_members_give_no_verdict(service):
    plain = {"fields": copy.deepcopy(RULES["fields"][1:])}
    for field in plain["fields"]:
        field.pop("required", None)
    task_id, state = run_batch(service, INVOICES[:2], rules=json.dumps(plain))
    assert state["state"] == "SUCCESS"
    header = service.get(f"/api/v1/tasks/{task_id}/result.csv").body.decode("utf-8-sig")
    assert header.split("\r\n")[0] == "Filename,Status,Subtotal,Vat,Total Due"
    for entry in state["info"]["files"]:
        assert "assertions" not in entry["report"]


CHECK = "/api/v1/rules/check-expression"


@pytest.mark.parametrize("body, expected", [
    ({"expression": "Subtotal + VAT == Total Due"},
     {"valid": True, "message": None, "position": None, "length": None,
      "names": ["Subtotal", "VAT", "Total Due"]}),
    ({"expression": "subtotal + vat == total due", "tolerance": "1%"},
     {"valid": True, "message": None, "position": None, "length": None,
      "names": ["Subtotal", "VAT", "Total Due"]}),
    ({"expression": "Subtotal + VAT == Totl Due"},
     {"valid": False, "message": "unknown name 'Totl Due' (did you mean 'Total Due'?) at "
                                 "character 19", "position": 18, "length": 8, "names": []}),
    ({"expression": "Subtotal + VAT = Total Due"},
     {"valid": False, "message": "write == to compare, not = at character 16", "position": 15,
      "length": 1, "names": []}),
    ({"expression": "(Subtotal + VAT == Total Due"},
     {"valid": False, "message": "the '(' here is never closed at character 1", "position": 0,
      "length": 1, "names": []}),
    ({"expression": "median(VAT) > 0"},
     {"valid": False, "message": "unknown function 'median' (the functions are abs, ceil, cos, "
                                 "exp, floor, log, log10, max, min, pow, round, sin, sqrt and "
                                 "tan) at character 1", "position": 0, "length": 6, "names": []}),
    ({"expression": "VAT > 0", "tolerance": -1},
     {"valid": False, "message": "the tolerance -1 is not a number such as 0.01 or a percentage "
                                 "such as 1%", "position": None, "length": None,
      "names": ["VAT"]}),
])
def test_the_expression_check_names_the_problem_and_its_place(service, body, expected):
    r = service.post_json(CHECK, {**body, "rules": RULES})
    assert r.status == 200, r.text
    assert r.json() == expected


def test_the_expression_check_refuses_a_body_without_an_expression(service):
    assert service.post_json(CHECK, {"rules": RULES}).status == 422
    assert service.post_json(CHECK, {"expression": 5}).status == 422
    deep = "(" * 10000 + "VAT > 0" + ")" * 10000
    r = service.post_json(CHECK, {"expression": deep, "rules": RULES})
    assert r.status == 200
    assert r.json()["message"].startswith("the expression is nested too deeply")


def test_a_watch_folder_run_records_its_verdict_counts(fresh_service, tmp_path):
    svc = fresh_service
    r = svc.post_json("/api/v1/rulesets/", {"name": "Invoices", "rules": RULES})
    assert r.status == 200, r.text
    with_verdicts = r.json()["id"]
    r = svc.post_json("/api/v1/rulesets/", {"name": "Plain", "rules": {"fields": ["VAT"]}})
    plain = r.json()["id"]

    inbox, out = folders(tmp_path / "a")
    for name, data in INVOICES:
        (inbox / name).write_bytes(data)
    folder = create(svc, inbox, out, with_verdicts)
    answer = svc.request("POST", f"{BASE}{folder['id']}/run").json()
    assert wait_task(svc, answer["task_id"])["status"] == "SUCCESS"

    plain_inbox, plain_out = folders(tmp_path / "b")
    (plain_inbox / "good.pdf").write_bytes(INVOICES[0][1])
    other = create(svc, plain_inbox, plain_out, plain)
    answer = svc.request("POST", f"{BASE}{other['id']}/run").json()
    assert wait_task(svc, answer["task_id"])["status"] == "SUCCESS"

    [run] = runs(svc, folder["id"])
    assert list(run) == RUN_MEMBERS + ["verdicts"]
    assert run["status"] == "success"
    assert run["verdicts"] == {"pass": 2, "warn": 1, "fail": 2}
    [plain_run] = runs(svc, other["id"])
    assert list(plain_run) == RUN_MEMBERS
