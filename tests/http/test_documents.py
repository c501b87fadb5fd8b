"""Documents kept for their pages: the report with where each value came
from, the page pictures, and the refusals of bad pages, widths, documents and
ids."""
import json
import os
import struct
import time
from pathlib import Path

from conftest import start_service
from test_upload import tiny_pdf

FIXTURES = Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "pdf"
DOCUMENTS = "/api/v1/documents"


def keep(svc, filename, data, rules=None):
    fields = [("rules", json.dumps(rules))] if rules is not None else []
    return svc.post_multipart(DOCUMENTS, fields=fields, files=[("file", filename, data)])


def png_size(body):
    assert body[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", body[16:24])


def test_a_document_answers_its_report_and_where_its_values_stand(service):
    pdf = (FIXTURES / "invoice_table.pdf").read_bytes()
    rules = {"fields": [{"name": "invoice", "lookFor": "Invoice"},
                        {"name": "po_number", "lookFor": "PO Number"}],
             "must_contain": ["Pen"]}
    r = keep(service, "invoice.pdf", pdf, rules)
    assert r.status == 200, r.text
    body = r.json()
    assert list(body) == ["filename", "document_id", "expires_in", "text", "text_length",
                          "report", "sources"]
    assert body["report"]["extractions"] == {"Invoice": "42", "Po Number": ""}
    sources = body["sources"]
    assert sources["positions_known"] is True
    assert sources["pages"] == [{"page": 1, "width": 612, "height": 792, "text_begin": 0,
                                 "text_end": body["text_length"]}]
    invoice, po = sources["fields"]
    assert invoice["value_area"]["page"] == 1
    x0, y0, x1, y1 = invoice["value_area"]["boxes"][0]
    assert 120 < x0 < x1 < 160 and 55 < y0 < y1 < 80  # "42" after "Invoice " at 14 pt
    assert po["problem"] is True
    assert "does not occur in the text" in po["reason"]
    assert sources["checks"][0]["check"] == "contains" and sources["checks"][0]["area"]
    assert len(sources["tables"]) == 1 and len(sources["tables"][0]["cells"]) == 4


def test_the_same_report_as_the_batch_gets_without_the_new_members(service):
    pdf = tiny_pdf("Invoice number 4711 total amount due 1500")
    kept = keep(service, "a.pdf", pdf).json()
    uploaded = service.post_multipart("/api/v1/upload", files=[("file", "a.pdf", pdf)]).json()
    assert kept["report"] == uploaded["report"]


def test_pages_are_drawn_at_the_width_asked_for(service):
    doc = keep(service, "two.pdf", (FIXTURES / "two_columns.pdf").read_bytes()).json()
    page = f"{DOCUMENTS}/{doc['document_id']}/pages/1"
    r = service.get(page + "?width=1000")
    assert r.status == 200
    assert r.header("Content-Type") == "image/png"
    width, height = png_size(r.body)
    assert width == 1000 and abs(height - 1294) <= 1  # 792 / 612 of the width
    thumb = service.get(page + "?width=120")
    assert png_size(thumb.body)[0] == 120
    assert png_size(service.get(page).body)[0] == 1000  # the default width


def test_bad_pages_widths_and_ids_are_refused_clearly(service):
    doc = keep(service, "two.pdf", (FIXTURES / "two_columns.pdf").read_bytes()).json()
    base = f"{DOCUMENTS}/{doc['document_id']}/pages"
    cases = [
        (f"{base}/2", 404, "No such page: the document has 1 page, no page 2"),
        (f"{base}/0", 404, "No page 0"),
        (f"{base}/1?width=0", 400, "The width must be between 16 and 2400 pixels"),
        (f"{base}/1?width=100000", 400, "The width must be between 16 and 2400 pixels"),
        (f"{DOCUMENTS}/00000000-0000-4000-8000-000000000000/pages/1", 404,
         "No such document: it may have expired; upload it again"),
        (f"{DOCUMENTS}/..%5C..%5Cdata%5Cnorvex.db/pages/1", 404,
         "No such document: it may have expired; upload it again"),
    ]
    for path, status, detail in cases:
        r = service.get(path)
        assert (r.status, r.json()["detail"]) == (status, detail), path
    assert service.get(f"{base}/one").status == 422
    # Slashes in the id make a path no route holds.
    assert service.get(f"{DOCUMENTS}/..%2F..%2Fdata%2Fnorvex.db/pages/1").status == 404


def test_a_document_without_pages_is_not_kept(service):
    doc = keep(service, "loop.pdf", (FIXTURES / "page_tree_loop.pdf").read_bytes()).json()
    assert doc["document_id"] is None  # no page to show
    assert doc["report"]["pdf_text_preview"] == "[binary-pdf-content-no-text-extracted]"


def test_a_kept_document_that_cannot_be_drawn_is_refused(service):
    # A kept file that no longer opens as a PDF (damaged on disk).
    doc = keep(service, "two.pdf", (FIXTURES / "two_columns.pdf").read_bytes()).json()
    kept = service.base / "results" / ".documents" / f"{doc['document_id']}.pdf"
    kept.write_bytes(b"%PDF-1.4\nnothing of a document here\n")
    r = service.get(f"{DOCUMENTS}/{doc['document_id']}/pages/1")
    assert r.status == 422
    assert r.json()["detail"].startswith("The page cannot be drawn: ")


def test_expired_documents_are_gone(fresh_service):
    doc = keep(fresh_service, "two.pdf", (FIXTURES / "two_columns.pdf").read_bytes()).json()
    kept = fresh_service.base / "results" / ".documents" / f"{doc['document_id']}.pdf"
    assert kept.is_file()
    old = time.time() - 2 * 3600
    os.utime(kept, (old, old))
    r = fresh_service.get(f"{DOCUMENTS}/{doc['document_id']}/pages/1")
    assert r.status == 404
    assert not kept.exists()


def test_an_idle_service_removes_expired_documents(tmp_path):
    # A minute's lifetime, swept every 50 ms; the test ages the file itself.
    svc = start_service(tmp_path / "svc", args=["--document-lifetime", "60",
                                                 "--document-sweep-ms", "50"])
    try:
        pdf = (FIXTURES / "two_columns.pdf").read_bytes()
        old_doc, new_doc = (keep(svc, "two.pdf", pdf).json() for _ in range(2))
        assert old_doc["expires_in"] == 60
        folder = svc.base / "results" / ".documents"
        old, new = (folder / f"{d['document_id']}.pdf" for d in (old_doc, new_doc))
        aged = time.time() - 61  # expired under this lifetime, not under the hour
        os.utime(old, (aged, aged))
        deadline = time.time() + 10
        while old.exists() and time.time() < deadline:
            time.sleep(0.02)
        assert not old.exists(), "no request came, yet the sweep removed it"
        assert new.is_file()
        assert "Removed 1 expired kept documents" in svc.log_text()
    finally:
        svc.stop()
    assert svc.proc.returncode == 0
    assert "Job scheduler stopped" in svc.log_text()


def test_refusals_of_the_upload(service):
    assert keep(service, "a.txt", b"%PDF-1.4").json()["detail"] == "Only PDF uploads are accepted"
    assert keep(service, "a.pdf", b"").json()["detail"] == "Empty file not allowed"
    r = service.post_multipart(DOCUMENTS, fields=[("rules", "{not json")],
                               files=[("file", "a.pdf", tiny_pdf("Total 15 and more words"))])
    assert (r.status, r.json()["detail"]) == (400, "Invalid rules JSON format")
