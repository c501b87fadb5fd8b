"""The single-file upload: a PDF in, its validation report (without rules) out,
and the refusals of names, empty files and missing parts."""
import http.client
import re

import pytest

UPLOAD = "/api/v1/upload"
PLACEHOLDER = "[binary-pdf-content-no-text-extracted]"


def tiny_pdf(text):
    """A valid one-page PDF showing `text` (ASCII) in Helvetica, with a correct xref."""
    stream = f"BT /F1 12 Tf 72 720 Td ({text}) Tj ET".encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
        b"/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref_at = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref_at)
    return bytes(out)


def logged(svc, message, level="INFO"):
    """Whether norvex.log holds a ValidationRoutes line at `level` with exactly `message`."""
    pattern = rf"^\S+ \[{level}\] ValidationRoutes \S+ - {re.escape(message)} ?$"
    return re.search(pattern, svc.log_text(), re.MULTILINE) is not None


def upload(svc, filename, data):
    return svc.post_multipart(UPLOAD, files=[("file", filename, data)])


def test_a_pdf_gets_its_report_without_rules(service):
    pdf = tiny_pdf("Invoice number 4711 total amount due 1500")
    r = upload(service, "invoice.pdf", pdf)
    assert r.status == 200, r.text
    body = r.json()
    assert list(body) == ["filename", "report"]
    assert body["filename"] == "invoice.pdf"
    report = body["report"]
    assert list(report) == ["summary", "validations", "contains", "not_contains", "extractions",
                            "extraction_log", "pdf_text_preview"]
    assert "Invoice number 4711 total amount due 1500" in report["pdf_text_preview"]
    assert report["summary"] == {"length": len(report["pdf_text_preview"])}
    assert report["validations"] == {}
    assert report["contains"] == [] and report["not_contains"] == []
    assert report["extractions"] == {} and report["extraction_log"] == []

    assert logged(service, "Upload request for file: invoice.pdf")
    assert logged(service, f"Processing file: invoice.pdf, size: {len(pdf)} bytes")
    assert logged(service, "Validation complete for invoice.pdf")


def test_the_name_is_tested_in_lower_case(service):
    r = upload(service, "REPORT.PDF", tiny_pdf("Quarterly report for the board of directors"))
    assert r.status == 200, r.text
    assert r.json()["filename"] == "REPORT.PDF"


@pytest.mark.parametrize("why, filename", [
    ("the name only contains .pdf", "report.pdf.txt"),
    ("another extension", "report.docx"),
    ("no extension", "report"),
    ("the dot is missing", "reportpdf"),
])
def test_names_not_ending_in_pdf_are_refused(service, why, filename):
    r = upload(service, filename, tiny_pdf("Some text that would otherwise be read fine"))
    assert r.status == 400, why
    assert r.json() == {"detail": "Only PDF uploads are accepted"}
    assert logged(service, f"Invalid file type: {filename}", "WARNING")


def test_an_empty_file_is_refused(service):
    r = upload(service, "empty.pdf", b"")
    assert r.status == 400
    assert r.json() == {"detail": "Empty file not allowed"}
    assert logged(service, "Empty file uploaded: empty.pdf", "WARNING")


def test_a_request_without_the_file_part_is_refused_by_validation(service):
    r = service.post_multipart(UPLOAD, fields=[("other", "x")])
    assert r.status == 422
    detail = r.json()["detail"]
    assert len(detail) == 1
    assert detail[0]["type"] == "missing"
    assert detail[0]["loc"] == ["body", "file"]
    assert detail[0]["input"] is None


def test_bytes_that_are_no_pdf_get_a_report_on_the_placeholder(service):
    r = upload(service, "notes.pdf", b"These are plain text notes, not a PDF at all.\n")
    assert r.status == 200, r.text
    report = r.json()["report"]
    assert report["pdf_text_preview"] == PLACEHOLDER
    assert report["summary"] == {"length": len(PLACEHOLDER)}
    assert report["extractions"] == {}


def test_an_upload_declaring_more_than_256_mib_is_refused_before_it_is_read(service):
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
    try:
        conn.putrequest("POST", UPLOAD, skip_host=True)
        conn.putheader("Host", f"127.0.0.1:{service.port}")
        conn.putheader("Content-Type", "multipart/form-data; boundary=x")
        conn.putheader("Content-Length", str((256 << 20) + 1))
        conn.endheaders()
        r = conn.getresponse()
        assert r.status == 413
    finally:
        conn.close()
