"""Scanned pages read by OCR: the rules' member "ocr" in a batch and in a
stored rule set, and the preview's OCR option."""
import json
from pathlib import Path

from test_batch import run_batch, submit

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "pdf"
MISSING = ("OCR language 'xyz' is not installed: its model comes with the Debian package "
           "tesseract-ocr-xyz")


def preview(service, data, fields=()):
    return service.post_multipart("/api/preview-pdf-text", fields=list(fields),
                                  files=[("file", "scan.pdf", data)])


def test_a_batch_with_ocr_reads_its_scans_and_names_the_pages(service):
    rules = {"ocr": {"languages": ["eng"]},
             "fields": [{"name": "number", "lookFor": "Invoice No:"}]}
    # The scan lies on its side: OCR turns it upright.
    scan = (FIXTURES / "ocr_batch" / "invoice_4_scan.pdf").read_bytes()
    task_id, state = run_batch(service, [("scan.pdf", scan)], rules=json.dumps(rules))
    assert state["state"] == "SUCCESS"
    report = state["info"]["files"][0]["report"]
    assert report["extractions"] == {"Number": "INV-30554"}
    log = report["extraction_log"][0]
    assert 50 < log["ocr_confidence"] <= 100
    assert report["ocr"]["pages"][0]["page"] == 1
    csv = service.get(f"/api/v1/tasks/{task_id}/result.csv").text
    header, row = csv.lstrip("\ufeff").splitlines()[:2]
    assert header == "Filename,Status,OCR Pages,Number"
    assert row.startswith("scan.pdf,Success,1 (") and row.endswith("%),INV-30554")
    assert "OCR read 1 of 1 low-text pages" in service.log_text()


def test_rules_naming_a_language_that_is_not_installed_are_refused(service):
    rules = json.dumps({"ocr": {"languages": ["eng", "xyz"]}})
    r = submit(service, [("a.pdf", (FIXTURES / "invoice_table.pdf").read_bytes())], rules=rules)
    assert r.status == 400
    assert r.json() == {"detail": MISSING}
    r = service.post_json("/api/v1/rulesets/", {"name": "scans", "rules": json.loads(rules)})
    assert r.status == 400
    assert r.json() == {"detail": MISSING}
    r = service.post_json("/api/v1/rulesets/", {"name": "bad dpi", "rules": {"ocr": {"dpi": 9}}})
    assert r.status == 400
    assert r.json() == {"detail": "OCR dpi must be a whole number from 70 to 600, not 9"}
    r = service.post_json("/api/v1/rulesets/", {"name": "scans", "rules": {"ocr": {"dpi": 200}}})
    assert r.status == 200, r.text


def test_the_preview_reads_a_scan_when_asked(service):
    scan = (FIXTURES / "scanned_invoice.pdf").read_bytes()
    r = preview(service, scan)
    assert r.status == 200
    assert r.json()["success"] is False
    r = preview(service, scan, [("ocr", "eng"), ("ocr_dpi", "200")])
    assert r.status == 200
    body = r.json()
    assert list(body) == ["success", "text", "length", "filename", "ocr_pages"]
    assert body["success"] is True
    assert "Invoice No: INV-20417" in body["text"]
    [page] = body["ocr_pages"]
    assert page["page"] == 1 and page["words"] > 20 and 80 < page["mean_confidence"] <= 100
    r = preview(service, scan, [("ocr", "xyz")])
    assert r.status == 400
    assert r.json() == {"detail": MISSING}
